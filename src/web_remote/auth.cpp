#include "web_remote/auth.hpp"

#include <algorithm>

#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "common/utf8.hpp"

namespace vornelith::web_remote {

namespace {
// Binds the token to its purpose; also separates it from any other use of the key.
constexpr std::string_view kTokenContext = "vornelith-ws-auth-v1";
}  // namespace

std::string session_token_key() { return secrets::default_vault()->derive("vornelith web remote session token"); }

std::string make_session_token(std::string_view key, std::string_view username, std::string_view password) {
  // The user name's length comes first, so ("a:b", "c") and ("a", "b:c") differ.
  std::string data(kTokenContext);
  data += '\n';
  data += std::to_string(username.size());
  data += ':';
  data += username;
  data += ':';
  data += password;
  return base64url_encode(hmac_sha256(key, data));
}

BasicAuth check_basic_auth(std::string_view header, bool present, std::string_view username,
                           std::string_view password) {
  if (!present) return BasicAuth::kMissing;
  for (unsigned char c : header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return BasicAuth::kRejected;
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() < kScheme.size() || header.substr(0, kScheme.size()) != kScheme) return BasicAuth::kRejected;
  auto decoded = base64_decode(header.substr(kScheme.size()));
  if (!decoded || !utf8::is_valid(*decoded)) return BasicAuth::kRejected;
  std::string expected;
  expected.reserve(username.size() + 1 + password.size());
  expected.append(username).append(":").append(password);
  return constant_time_equal(*decoded, expected) ? BasicAuth::kAccepted : BasicAuth::kRejected;
}

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

LoginThrottle::Clock::duration LoginThrottle::delay_after(unsigned failures) const {
  if (failures < limits_.free_attempts) return Clock::duration::zero();
  unsigned doublings = std::min(failures - limits_.free_attempts, 20u);
  auto delay = limits_.base_delay * (int64_t{1} << doublings);
  return std::min<Clock::duration>(delay, limits_.max_delay);
}

void LoginThrottle::prune(Clock::time_point now) {
  std::erase_if(peers_, [&](const auto& kv) {
    return now - kv.second.last_failure > limits_.forget_after && kv.second.next_turn <= now;
  });
}

LoginThrottle::Clock::duration LoginThrottle::reserve(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto now = now_();
  auto it = peers_.find(peer);
  if (it == peers_.end()) return Clock::duration::zero();
  Peer& p = it->second;
  if (now - p.last_failure > limits_.forget_after && p.next_turn <= now) {
    peers_.erase(it);
    return Clock::duration::zero();
  }
  auto delay = delay_after(p.failures);
  if (delay == Clock::duration::zero()) return delay;
  auto turn = std::max(now, p.next_turn);
  p.next_turn = turn + delay;
  return turn - now;
}

void LoginThrottle::record_failure(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto now = now_();
  if (peers_.size() >= limits_.max_peers && !peers_.count(peer)) {
    prune(now);
    if (peers_.size() >= limits_.max_peers) {
      auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last_failure < b.second.last_failure;
      });
      peers_.erase(oldest);
    }
  }
  Peer& p = peers_[peer];
  ++p.failures;
  p.last_failure = now;
  // The first attempt after crossing the threshold already waits a full delay.
  if (auto delay = delay_after(p.failures); delay > Clock::duration::zero())
    p.next_turn = std::max(p.next_turn, now + delay);
}

void LoginThrottle::record_success(const std::string& peer) {
  std::lock_guard lock(mutex_);
  peers_.erase(peer);
}

}  // namespace vornelith::web_remote
