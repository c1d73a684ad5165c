#pragma once
// The signed-in client: its sessions and the sign-in and sign-up in progress. Its
// equality decides whether listeners hear of a change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_session.hpp"
#include "quillon/models/client_sign_in.hpp"
#include "quillon/models/client_sign_up.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientClient {
  enum class Object { kClient };

  Object object{};
  std::string id;
  std::vector<ClientSession> sessions;
  std::optional<ClientSignIn> sign_in;
  std::optional<ClientSignUp> sign_up;
  std::optional<std::string> last_active_session_id;
  std::optional<int64_t> cookie_expires_at;
  bool captcha_bypass = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  static constexpr std::string_view kRecordName = "ClientClient";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &ClientClient::object), field("id", &ClientClient::id),
        field("sessions", &ClientClient::sessions), field("sign_in", &ClientClient::sign_in, codec::kMayBeNull),
        field("sign_up", &ClientClient::sign_up, codec::kMayBeNull),
        field("last_active_session_id", &ClientClient::last_active_session_id, codec::kMayBeNull),
        field("cookie_expires_at", &ClientClient::cookie_expires_at, codec::kMayBeNull),
        field("captcha_bypass", &ClientClient::captcha_bypass), field("created_at", &ClientClient::created_at),
        field("updated_at", &ClientClient::updated_at));
  }
  friend bool operator==(const ClientClient &a, const ClientClient &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientClient);

QUILLON_ENUM(vornelith::quillon::ClientClient::Object, kClosed,
             {vornelith::quillon::ClientClient::Object::kClient, "client"});
