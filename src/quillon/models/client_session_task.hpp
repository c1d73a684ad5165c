#pragma once
// A task attached to a session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientSessionTask {
  std::string key;

  static constexpr std::string_view kRecordName = "ClientSessionTask";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("key", &ClientSessionTask::key));
  }
  friend bool operator==(const ClientSessionTask &a, const ClientSessionTask &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientSessionTask);
