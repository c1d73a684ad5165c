#pragma once
// The public data of an organisation member.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientPublicUserData {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  ThreeState<std::string> image_url;
  bool has_image = false;
  std::string identifier;
  ThreeState<std::string> profile_image_url;
  ThreeState<std::string> user_id;

  static constexpr std::string_view kRecordName = "ClientPublicUserData";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("first_name", &ClientPublicUserData::first_name, codec::kMayBeNull),
                           field("last_name", &ClientPublicUserData::last_name, codec::kMayBeNull),
                           field("image_url", &ClientPublicUserData::image_url),
                           field("has_image", &ClientPublicUserData::has_image),
                           field("identifier", &ClientPublicUserData::identifier),
                           field("profile_image_url", &ClientPublicUserData::profile_image_url),
                           field("user_id", &ClientPublicUserData::user_id));
  }
  friend bool operator==(const ClientPublicUserData &a, const ClientPublicUserData &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientPublicUserData);
