#pragma once
// One passkey of the signed-in user; its verification is read directly, so a bad one
// reports the passkey verification's own error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_passkey.hpp"

namespace vornelith::quillon {

struct ClientPasskey {
  enum class Object { kPasskey };

  std::string id;
  Object object{};
  std::string name;
  ThreeState<int64_t> last_used_at;
  std::optional<StubsVerificationPasskey> verification;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;

  static constexpr std::string_view kRecordName = "ClientPasskey";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &ClientPasskey::id), field("object", &ClientPasskey::object),
                           field("name", &ClientPasskey::name), field("last_used_at", &ClientPasskey::last_used_at),
                           field("verification", &ClientPasskey::verification, codec::kMayBeNull),
                           field("created_at", &ClientPasskey::created_at, codec::kSkipNone),
                           field("updated_at", &ClientPasskey::updated_at, codec::kSkipNone));
  }
  friend bool operator==(const ClientPasskey &a, const ClientPasskey &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientPasskey);

QUILLON_ENUM(vornelith::quillon::ClientPasskey::Object, kClosed,
             {vornelith::quillon::ClientPasskey::Object::kPasskey, "passkey"});
