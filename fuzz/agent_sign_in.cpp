// What becomes of a sandboxed session's change to its copy of an agent's sign-in file (the copy is
// the agent's to write, the user's file what the agent programs wrote, the answer a token
// endpoint's): any bytes never crash the judgement, the answer's reading or its binding; the
// program renews only with the copy's own refresh token, and what it writes over the user's file
// is a sign-in the agent program reads, holding the answer's tokens.
// The first byte picks the format; the rest is the user's file, a NUL, the copy, a NUL, the answer.

#include <chrono>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "session_services/sign_in_files.hpp"

using vornelith::session_services::sign_in::Format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr Format kFormats[] = {Format::claude_credentials, Format::codex_auth, Format::google_oauth,
                                 Format::google_accounts, Format::opencode_auth};
  const Format format = kFormats[data[0] % std::size(kFormats)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto part = [&rest] {
    const size_t nul = rest.find('\0');
    const std::string_view out = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return out;
  };
  const std::string_view user = part(), copy = part(), body = rest;
  namespace sign_in = vornelith::session_services::sign_in;
  const sign_in::Judgement judged = sign_in::judge(format, user, copy);
  const auto answer = sign_in::read_answer(body);
  if (answer) FUZZ_CHECK(!answer->access_token.empty(), std::string(body));
  if (!judged.renewal) return 0;
  FUZZ_CHECK(format == Format::codex_auth || format == Format::opencode_auth, std::string(copy));
  FUZZ_CHECK(copy.find(judged.renewal->refresh_token) != std::string_view::npos || copy.find('\\') != std::string_view::npos,
             std::string(copy));
  if (!answer) return 0;
  const auto bound = sign_in::bind(format, user, copy, *judged.renewal, *answer, std::chrono::system_clock::now());
  FUZZ_CHECK(bound.has_value(), std::string(copy));
  if (!bound->user) return 0;
  const auto written = vornelith::codec::Json::parse(*bound->user);
  const std::string refresh = answer->refresh_token.value_or(judged.renewal->refresh_token);
  if (format == Format::codex_auth) {
    FUZZ_CHECK(sign_in::well_formed(format, *bound->user), *bound->user);
    FUZZ_CHECK(written["tokens"]["refresh_token"] == refresh, *bound->user);
    FUZZ_CHECK(written["tokens"]["access_token"] == answer->access_token, *bound->user);
  } else {
    const auto& entry = written[judged.renewal->provider];
    FUZZ_CHECK(entry["refresh"] == refresh && entry["access"] == answer->access_token, *bound->user);
  }
  return 0;
}
