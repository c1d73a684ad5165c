#pragma once
// An image of the instance (the display configuration's logo and favicon).

#include <optional>
#include <string>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct Image {
  std::optional<std::string> object;  // plain text here, not a kind marker
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> public_url;

  static constexpr std::string_view kRecordName = "Image";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &Image::object, codec::kSkipNone), field("id", &Image::id, codec::kSkipNone),
                           field("name", &Image::name, codec::kSkipNone),
                           field("public_url", &Image::public_url, codec::kSkipNone));
  }
  friend bool operator==(const Image &a, const Image &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::Image);
