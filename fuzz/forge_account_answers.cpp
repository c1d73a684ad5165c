// The provider answers the account commands read themselves, from any text (the first byte picks
// the reading): Bitbucket's user and projects page, GitLab's token information, Taiga's users/me
// and projects, and the scope headers of GitHub and Bitbucket. A reading either succeeds or fails
// with the forge error of its own text; scopes are never empty pieces nor padded, and a header
// that is unreadable as text decides nothing.

#include <algorithm>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "accounts/account_tokens.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace at = accounts::account_tokens;

namespace {

void check_scopes(const at::ForgeTokenCapabilities& caps, const std::string& header) {
  for (const auto& s : caps.scopes) {
    FUZZ_CHECK(!s.empty(), header);
    FUZZ_CHECK(s.front() != ' ' && s.back() != ' ' && s.front() != '\t' && s.back() != '\t', header);
    FUZZ_CHECK(s.find(',') == std::string::npos, header);
  }
}

void expect_forge_error(const Error& e, std::string_view prefix, const std::string& text) {
  FUZZ_CHECK(e.code() == Error::Code::Forge, text);
  FUZZ_CHECK(e.message().rfind(prefix, 0) == 0 || prefix.empty(), e.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      try {
        at::bitbucket_username_from_user(text);
      } catch (const Error& e) {
        expect_forge_error(e, "Failed to parse Bitbucket user response: ", text);
      }
      break;
    case 1:
      try {
        for (const auto& p : at::bitbucket_projects_from_page(text)) (void)p;
      } catch (const Error& e) {
        expect_forge_error(e, "Failed to parse Bitbucket projects: ", text);
      }
      break;
    case 2:
      try {
        auto caps = at::gitlab_scopes_from_token_info(text);
        FUZZ_CHECK(caps.can_create_repos == (std::find(caps.scopes.begin(), caps.scopes.end(), "api") != caps.scopes.end()),
                   text);
      } catch (const Error& e) {
        expect_forge_error(e, "Failed to parse GitLab token info: ", text);
      }
      break;
    case 3:
      try {
        at::taiga_user_id_from_me(text);
      } catch (const Error& e) {
        FUZZ_CHECK(e.message() == "Could not read user ID from Taiga" ||
                       e.message().rfind("Taiga users/me parse failed: ", 0) == 0,
                   e.message());
      }
      break;
    case 4:
      try {
        for (const auto& p : at::taiga_projects_from_list(text)) FUZZ_CHECK(!p.id.empty(), text);
      } catch (const Error& e) {
        expect_forge_error(e, "Taiga projects parse failed: ", text);
      }
      break;
    case 5: {
      auto caps = at::github_scopes_from_header(text);
      check_scopes(caps, text);
      if (!caps.can_create_repos) FUZZ_CHECK(caps.scopes.empty(), text);
      break;
    }
    default: {
      auto caps = at::bitbucket_scopes_from_header(text);
      check_scopes(caps, text);
      for (const auto& s : caps.scopes) FUZZ_CHECK(s.find(' ') == std::string::npos, text);
      FUZZ_CHECK(caps.can_create_repos.has_value(), text);
      break;
    }
  }
  return 0;
}
