#pragma once
// The name and image of the user signing in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientSignInUserData {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> image_url;
  bool has_image = false;
  ThreeState<std::string> profile_image_url;

  static constexpr std::string_view kRecordName = "ClientSignInUserData";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("first_name", &ClientSignInUserData::first_name, codec::kMayBeNull),
                           field("last_name", &ClientSignInUserData::last_name, codec::kMayBeNull),
                           field("image_url", &ClientSignInUserData::image_url, codec::kSkipNone),
                           field("has_image", &ClientSignInUserData::has_image),
                           field("profile_image_url", &ClientSignInUserData::profile_image_url));
  }
  friend bool operator==(const ClientSignInUserData &a, const ClientSignInUserData &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientSignInUserData);
