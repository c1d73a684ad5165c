#pragma once
// One error as the sign-in service reports it (a verification's `error`, an
// element of ClerkErrors' `errors`).

#include <optional>
#include <string>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClerkError {
  std::string message;
  std::string long_message;
  std::string code;
  std::optional<Json> meta;  // null reads as none
  std::optional<std::string> clerk_trace_id;

  static constexpr std::string_view kRecordName = "ClerkError";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("message", &ClerkError::message), field("long_message", &ClerkError::long_message),
                           field("code", &ClerkError::code), field("meta", &ClerkError::meta, codec::kSkipNone),
                           field("clerk_trace_id", &ClerkError::clerk_trace_id, codec::kSkipNone));
  }
  friend bool operator==(const ClerkError &a, const ClerkError &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClerkError);
