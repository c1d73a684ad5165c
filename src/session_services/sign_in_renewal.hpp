#pragma once
// The program's own renewal of a sandboxed session's OpenAI sign-in, made as the agent programs
// make theirs: at OpenAI's token endpoint, with their client id, the refresh token the session's
// copy holds. What the endpoint answers names the account the token belongs to, which no claim in
// the copy can (sign_in_files.hpp).

#include <stdexcept>
#include <string>

#include "session_services/sign_in_files.hpp"

namespace vornelith::session_services::sign_in_renewal {

// The token endpoint Codex and OpenCode renew at, and their client id.
inline constexpr const char* kOpenAiTokenUrl = "https://auth.openai.com/oauth/token";
inline constexpr const char* kOpenAiClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
// For tests only: names a stand-in token endpoint in place of OpenAI's.
inline constexpr const char* kTokenUrlVariable = "VORNELITH_TEST_OPENAI_TOKEN_URL";

// The endpoint renewals go to: OpenAI's, or the one the test variable names.
std::string token_url();

// A renewal the endpoint did not answer with tokens. `transient`: it was not reached, or failed
// on its side (a later try may do); otherwise it refused the token.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& what, bool transient) : std::runtime_error(what), transient_(transient) {}
  bool transient() const { return transient_; }

 private:
  bool transient_;
};

// Sends the renewal (the grant's own body) and reads the answer. Throws Failure; no token is in
// its text.
sign_in::Answer renew(const sign_in::Renewal& renewal);

}  // namespace vornelith::session_services::sign_in_renewal
