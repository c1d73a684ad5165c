#pragma once
// One session of the client. Its token shows only its size in diagnostic text;
// `public_user_data` is passed through as plain JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_session_task.hpp"
#include "quillon/models/client_user.hpp"
#include "quillon/models/record.hpp"
#include "quillon/models/token.hpp"

namespace vornelith::quillon {

struct ClientSession {
  enum class Object { kSession };
  enum class Status { kActive, kRevoked, kEnded, kExpired, kRemoved, kAbandoned, kPending };

  std::string id;
  Object object{};
  Status status{};
  int64_t expire_at = 0;
  int64_t abandon_at = 0;
  int64_t last_active_at = 0;
  ThreeState<Token> last_active_token;
  ThreeState<Metadata> actor;
  ThreeState<std::vector<ClientSessionTask>> tasks;
  std::optional<std::string> last_active_organization_id;
  std::optional<ClientUser> user;
  std::optional<Json> public_user_data;
  std::vector<int64_t> factor_verification_age;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  static constexpr std::string_view kRecordName = "ClientSession";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("id", &ClientSession::id), field("object", &ClientSession::object),
        field("status", &ClientSession::status), field("expire_at", &ClientSession::expire_at),
        field("abandon_at", &ClientSession::abandon_at), field("last_active_at", &ClientSession::last_active_at),
        field("last_active_token", &ClientSession::last_active_token), field("actor", &ClientSession::actor),
        field("tasks", &ClientSession::tasks),
        field("last_active_organization_id", &ClientSession::last_active_organization_id, codec::kMayBeNull),
        field("user", &ClientSession::user, codec::kSkipNone),
        field("public_user_data", &ClientSession::public_user_data, codec::kMayBeNull),
        field("factor_verification_age", &ClientSession::factor_verification_age),
        field("created_at", &ClientSession::created_at), field("updated_at", &ClientSession::updated_at));
  }
  friend bool operator==(const ClientSession &a, const ClientSession &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientSession);

QUILLON_ENUM(vornelith::quillon::ClientSession::Object, kClosed,
             {vornelith::quillon::ClientSession::Object::kSession, "session"});
QUILLON_ENUM(vornelith::quillon::ClientSession::Status, kClosed,
             {vornelith::quillon::ClientSession::Status::kActive, "active"},
             {vornelith::quillon::ClientSession::Status::kRevoked, "revoked"},
             {vornelith::quillon::ClientSession::Status::kEnded, "ended"},
             {vornelith::quillon::ClientSession::Status::kExpired, "expired"},
             {vornelith::quillon::ClientSession::Status::kRemoved, "removed"},
             {vornelith::quillon::ClientSession::Status::kAbandoned, "abandoned"},
             {vornelith::quillon::ClientSession::Status::kPending, "pending"});
