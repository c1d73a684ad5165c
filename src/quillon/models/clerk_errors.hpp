#pragma once
// The body of a failed request to the sign-in service; only ever read.

#include <optional>
#include <string>
#include <vector>

#include "quillon/models/clerk_error.hpp"

namespace vornelith::quillon {

struct ClerkErrors {
  std::vector<ClerkError> errors;  // null is a wrong type
  std::optional<Json> meta;
  std::optional<std::string> clerk_trace_id;

  static constexpr std::string_view kRecordName = "ClerkErrors";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("errors", &ClerkErrors::errors), field("meta", &ClerkErrors::meta, codec::kSkipNone),
                           field("clerk_trace_id", &ClerkErrors::clerk_trace_id, codec::kSkipNone));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClerkErrors);
