#pragma once
// One organisation of the signed-in user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientOrganization {
  enum class Object { kOrganization };

  std::string id;
  Object object{};
  std::string name;
  std::string slug;
  std::optional<std::string> image_url;
  bool has_image = false;
  std::optional<int64_t> members_count;
  std::optional<int64_t> pending_invitations_count;
  int64_t max_allowed_memberships = 0;
  bool admin_delete_enabled = false;
  Metadata public_metadata;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  ThreeState<std::string> logo_url;

  static constexpr std::string_view kRecordName = "ClientOrganization";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("id", &ClientOrganization::id), field("object", &ClientOrganization::object),
        field("name", &ClientOrganization::name), field("slug", &ClientOrganization::slug),
        field("image_url", &ClientOrganization::image_url, codec::kSkipNone),
        field("has_image", &ClientOrganization::has_image),
        field("members_count", &ClientOrganization::members_count, codec::kSkipNone),
        field("pending_invitations_count", &ClientOrganization::pending_invitations_count, codec::kSkipNone),
        field("max_allowed_memberships", &ClientOrganization::max_allowed_memberships),
        field("admin_delete_enabled", &ClientOrganization::admin_delete_enabled),
        field("public_metadata", &ClientOrganization::public_metadata),
        field("created_at", &ClientOrganization::created_at), field("updated_at", &ClientOrganization::updated_at),
        field("logo_url", &ClientOrganization::logo_url));
  }
  friend bool operator==(const ClientOrganization &a, const ClientOrganization &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientOrganization);

QUILLON_ENUM(vornelith::quillon::ClientOrganization::Object, kClosed,
             {vornelith::quillon::ClientOrganization::Object::kOrganization, "organization"});
