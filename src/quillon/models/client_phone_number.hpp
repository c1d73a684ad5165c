#pragma once
// One phone number of the signed-in user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_phone_number_verification.hpp"
#include "quillon/models/record.hpp"
#include "quillon/models/stubs_identification_link.hpp"

namespace vornelith::quillon {

struct ClientPhoneNumber {
  enum class Object { kPhoneNumber };

  std::string id;
  Object object{};
  std::string phone_number;
  std::optional<bool> reserved_for_second_factor;
  std::optional<bool> default_second_factor;
  bool reserved = false;
  std::optional<ClientPhoneNumberVerification> verification;
  std::vector<StubsIdentificationLink> linked_to;
  ThreeState<std::vector<std::string>> backup_codes;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  static constexpr std::string_view kRecordName = "ClientPhoneNumber";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("id", &ClientPhoneNumber::id), field("object", &ClientPhoneNumber::object),
        field("phone_number", &ClientPhoneNumber::phone_number),
        field("reserved_for_second_factor", &ClientPhoneNumber::reserved_for_second_factor, codec::kSkipNone),
        field("default_second_factor", &ClientPhoneNumber::default_second_factor, codec::kSkipNone),
        field("reserved", &ClientPhoneNumber::reserved),
        field("verification", &ClientPhoneNumber::verification, codec::kMayBeNull),
        field("linked_to", &ClientPhoneNumber::linked_to), field("backup_codes", &ClientPhoneNumber::backup_codes),
        field("created_at", &ClientPhoneNumber::created_at), field("updated_at", &ClientPhoneNumber::updated_at));
  }
  friend bool operator==(const ClientPhoneNumber &a, const ClientPhoneNumber &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientPhoneNumber);

QUILLON_ENUM(vornelith::quillon::ClientPhoneNumber::Object, kClosed,
             {vornelith::quillon::ClientPhoneNumber::Object::kPhoneNumber, "phone_number"});
