#pragma once
// One e-mail address of the signed-in user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_email_address_verification.hpp"
#include "quillon/models/record.hpp"
#include "quillon/models/stubs_identification_link.hpp"

namespace vornelith::quillon {

struct ClientEmailAddress {
  enum class Object { kEmailAddress };

  std::string id;
  Object object{};
  std::string email_address;
  bool reserved = false;
  std::optional<ClientEmailAddressVerification> verification;
  std::vector<StubsIdentificationLink> linked_to;
  std::optional<bool> matches_sso_connection;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  static constexpr std::string_view kRecordName = "ClientEmailAddress";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("id", &ClientEmailAddress::id), field("object", &ClientEmailAddress::object),
        field("email_address", &ClientEmailAddress::email_address), field("reserved", &ClientEmailAddress::reserved),
        field("verification", &ClientEmailAddress::verification, codec::kMayBeNull),
        field("linked_to", &ClientEmailAddress::linked_to),
        field("matches_sso_connection", &ClientEmailAddress::matches_sso_connection, codec::kSkipNone),
        field("created_at", &ClientEmailAddress::created_at), field("updated_at", &ClientEmailAddress::updated_at));
  }
  friend bool operator==(const ClientEmailAddress &a, const ClientEmailAddress &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientEmailAddress);

QUILLON_ENUM(vornelith::quillon::ClientEmailAddress::Object, kClosed,
             {vornelith::quillon::ClientEmailAddress::Object::kEmailAddress, "email_address"});
