#pragma once
// The user's membership in one organisation, with the organisation itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_organization.hpp"
#include "quillon/models/client_public_user_data.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientOrganizationMembership {
  enum class Object { kOrganizationMembership };

  std::string id;
  Object object{};
  Metadata public_metadata;
  std::string role;
  std::string role_name;
  std::optional<std::vector<std::string>> permissions;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  ClientOrganization organization;
  ThreeState<ClientPublicUserData> public_user_data;

  static constexpr std::string_view kRecordName = "ClientOrganizationMembership";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &ClientOrganizationMembership::id),
                           field("object", &ClientOrganizationMembership::object),
                           field("public_metadata", &ClientOrganizationMembership::public_metadata),
                           field("role", &ClientOrganizationMembership::role),
                           field("role_name", &ClientOrganizationMembership::role_name),
                           field("permissions", &ClientOrganizationMembership::permissions, codec::kMayBeNull),
                           field("created_at", &ClientOrganizationMembership::created_at),
                           field("updated_at", &ClientOrganizationMembership::updated_at),
                           field("organization", &ClientOrganizationMembership::organization),
                           field("public_user_data", &ClientOrganizationMembership::public_user_data));
  }
  friend bool operator==(const ClientOrganizationMembership &a, const ClientOrganizationMembership &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientOrganizationMembership);

QUILLON_ENUM(vornelith::quillon::ClientOrganizationMembership::Object, kClosed,
             {vornelith::quillon::ClientOrganizationMembership::Object::kOrganizationMembership,
              "organization_membership"});
