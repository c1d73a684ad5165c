#pragma once
// A stand-in for a provider's OAuth token endpoint over TLS, renewing sign-ins as the provider
// does: OpenAI's (refresh tokens good once: each renewal spends the token it was given and issues
// the next; its answer names the token's account in its id and access tokens, as the stand-in
// sign-in files of support/sign_ins.hpp do), Google's (a refresh token stays good; each renewal
// gives a new access token only). It knows the refresh tokens it was told of, each an account's;
// any other, or a spent one, is refused as the providers refuse it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/sign_ins.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing {

class TokenEndpoint {
 public:
  enum class Kind { openai, google };
  // Reached as https://<names[0]>:<port>; `address` the IPv4 address it listens on.
  TokenEndpoint(const TestAuthority& authority, Kind kind, const std::vector<std::string>& names = {"127.0.0.1"},
                uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~TokenEndpoint();

  // The endpoint's address: .../oauth/token (OpenAI's), .../token (Google's).
  std::string url() const;
  // `refresh_token` is `account`'s from now on.
  void grant(const std::string& refresh_token, const sign_ins::Account& account);
  // Whether a renewal with `refresh_token` would be answered now.
  bool live(const std::string& refresh_token) const;
  // A renewal as the agent program itself makes it (the same as one sent over the network): the
  // answer's JSON, or nothing when the token is refused.
  std::optional<nlohmann::ordered_json> renew(const std::string& refresh_token);
  // The refresh tokens renewed with, in order, and what each renewal issued.
  struct Renewal {
    std::string used;
    std::string issued;  // OpenAI's next refresh token ("" from Google)
    std::string access_token;
    std::string account;
    std::string body;  // the request's body as sent
    std::string content_type;
    bool sent = false;  // over the network (not the test's own renew())
    std::chrono::steady_clock::time_point at;  // when it was answered
  };
  std::vector<Renewal> renewals() const;

 private:
  HttpReply answer(const HttpExchange& request, bool sent);

  Kind kind_;
  std::string name_;
  mutable std::mutex mutex_;
  std::map<std::string, sign_ins::Account> live_;
  std::vector<Renewal> renewals_;
  int issued_ = 0;
  std::unique_ptr<LoopbackHttpServer> server_;
};

// OpenAI's client id, which the agent programs send with a renewal.
inline constexpr const char* kOpenAiClientId = "app_EMoamEEZ73f0CkXaXp7hrann";

}  // namespace vornelith::testing
