#pragma once
// The instance's API-key settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientApiKeysSettings {
  bool enabled = false;

  static constexpr std::string_view kRecordName = "ClientApiKeysSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("enabled", &ClientApiKeysSettings::enabled));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientApiKeysSettings);
