#pragma once
// The agent programs' sign-in files as each program writes them, and what becomes of a change a
// sandboxed session makes in its copy of one. Both texts are outside input: the copy is the
// sandboxed agent's, and it may hold the user's own tokens and claims beside a refresh token of
// another account, so nothing in it proves whose a token is. A copy's sign-in reaches the user's
// file only through the program's own renewal with the copy's refresh token, bound to the user's
// account by the provider's answer (which comes straight from the provider's token endpoint):
// where refresh tokens are good once (OpenAI's: Codex's file, OpenCode's OpenAI sign-in) the
// agent's renewal spent the user's, and the program's renewal keeps the user signed in. Where they
// stay good (Google's: Gemini CLI) the user's file keeps working and nothing goes back; where
// neither is known (Claude Code, OpenCode's other providers) a renewal stays the session's and
// the user is told.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::session_services::sign_in {

enum class Format {
  claude_credentials,  // Claude Code's .credentials.json
  codex_auth,          // Codex's auth.json
  google_oauth,        // Gemini CLI's oauth_creds.json
  google_accounts,     // Gemini CLI's google_accounts.json
  opencode_auth,       // OpenCode's auth.json: one sign-in per provider
};

// No sign-in file is read past this size, nor a token endpoint's answer.
inline constexpr size_t kMostBytes = size_t{1} << 20;

// Whether `bytes` are a sign-in of `format` as its program writes one (parsed whole, its tokens
// where the program needs them), whether or not it names an account.
bool well_formed(Format format, std::string_view bytes);

// The token requests the agent programs make to renew a sign-in whose refresh tokens are good
// once, at OpenAI's token endpoint with their client id.
enum class Grant {
  codex,           // a JSON body: client_id, grant_type, refresh_reason, refresh_token
  opencode_openai  // a form: grant_type, refresh_token, client_id
};

// A renewal the program makes with the refresh token the session's copy holds.
struct Renewal {
  std::string provider;  // OpenCode's provider; "" for a file that holds one sign-in
  Grant grant = Grant::codex;
  std::string refresh_token;
};

// What a change of the session's copy comes to: the program's own renewal to make, if any; the
// renewals and sign-ins that stay the session's, which the user hears of (the session's log);
// and the changes that are no renewal at all (emptied, cut short, another account's, an API key
// beside), each with why.
struct Judgement {
  std::optional<Renewal> renewal;
  std::vector<std::string> kept;
  std::vector<std::string> refused;
};
Judgement judge(Format format, std::string_view user, std::string_view copy);

// A token endpoint's answer: its access token, and the new refresh token, id token and lifetime
// where it gives them.
struct Answer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<int64_t> expires_in;
};
// The answer as the provider sends it (a JSON object with an access token, within kMostBytes);
// none for anything else.
std::optional<Answer> read_answer(std::string_view body);

// The program's renewal applied: the session's copy with the answer's tokens (its refresh token
// was spent), and, where the answer names the user's account as the user's own file does, the
// user's file with them too (`user`), else why not (`refused`). Written as the agent program
// writes the file (two spaces of indent), its renewal time `now`. Nothing when `copy` or `user` no
// longer holds what `renewal` was judged from.
struct Bound {
  std::string copy;
  std::optional<std::string> user;
  std::string refused;
};
std::optional<Bound> bind(Format format, std::string_view user, std::string_view copy, const Renewal& renewal,
                          const Answer& answer, std::chrono::system_clock::time_point now);

}  // namespace vornelith::session_services::sign_in
