#pragma once
// Who may use the web remote: HTTP Basic credentials for pages, the session token for the
// WebSocket, and a brake on peers that keep guessing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornelith::web_remote {

// The key under which session tokens are made: a per-installation secret derived from the
// secrets vault, so a token says nothing about the credentials to someone without that key.
std::string session_token_key();

// The WebSocket session token of a credential pair: base64url (no padding) of HMAC-SHA256 under
// `key`, always 43 characters; the same pair and key give the same token, also after a restart.
std::string make_session_token(std::string_view key, std::string_view username, std::string_view password);

enum class BasicAuth {
  kMissing,   // no usable authorization header: the browser has not asked the user yet
  kRejected,  // credentials present but wrong or malformed
  kAccepted,
};

// Checks the first `authorization` header value: exactly "Basic " + strict base64 of
// "user:password" (valid UTF-8), compared in constant time.
BasicAuth check_basic_auth(std::string_view header, bool present, std::string_view username,
                           std::string_view password);

// "Basic realm=\"Vornelith\"": the challenge of a refused request.
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"Vornelith\"";

// Slows down a peer (by address) after repeated failed logins: the first `free_attempts`
// failures cost nothing; after that each attempt waits its turn, spaced by a delay that doubles
// with every further failure up to `max_delay`. A success forgets the peer; so does a quiet
// `forget_after`.
struct ThrottleLimits {
  unsigned free_attempts = 5;
  std::chrono::milliseconds base_delay{500};
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::seconds forget_after{900};
  size_t max_peers = 4096;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = ThrottleLimits;

  explicit LoginThrottle(Limits limits, std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // How long this attempt of `peer` must wait before its credentials are looked at; reserves
  // the peer's next turn, so parallel attempts are spaced too.
  Clock::duration reserve(const std::string& peer);
  void record_failure(const std::string& peer);
  void record_success(const std::string& peer);

 private:
  struct Peer {
    unsigned failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point next_turn{};
  };
  Clock::duration delay_after(unsigned failures) const;
  void prune(Clock::time_point now);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
};

}  // namespace vornelith::web_remote
