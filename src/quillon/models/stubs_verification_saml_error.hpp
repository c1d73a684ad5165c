#pragma once
// The error the service reports for a SAML verification (ClerkError's keys, a
// record of its own).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationSamlError {
  std::string message;
  std::string long_message;
  std::string code;
  std::optional<Json> meta;
  std::optional<std::string> clerk_trace_id;

  static constexpr std::string_view kRecordName = "StubsVerificationSamlError";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("message", &StubsVerificationSamlError::message),
                           field("long_message", &StubsVerificationSamlError::long_message),
                           field("code", &StubsVerificationSamlError::code),
                           field("meta", &StubsVerificationSamlError::meta, codec::kSkipNone),
                           field("clerk_trace_id", &StubsVerificationSamlError::clerk_trace_id, codec::kSkipNone));
  }
  friend bool operator==(const StubsVerificationSamlError &a, const StubsVerificationSamlError &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationSamlError);
