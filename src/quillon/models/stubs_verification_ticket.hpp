#pragma once
// A one-time ticket verification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationTicket {
  enum class Object { kVerificationTicket };
  enum class Status { kUnverified, kVerified, kExpired };
  enum class Strategy { kTicket };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;

  static constexpr std::string_view kRecordName = "StubsVerificationTicket";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &StubsVerificationTicket::object, codec::kSkipNone),
        field("status", &StubsVerificationTicket::status), field("strategy", &StubsVerificationTicket::strategy),
        field("attempts", &StubsVerificationTicket::attempts), field("expire_at", &StubsVerificationTicket::expire_at));
  }
  friend bool operator==(const StubsVerificationTicket &a, const StubsVerificationTicket &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationTicket);

QUILLON_ENUM(vornelith::quillon::StubsVerificationTicket::Object, kClosed,
             {vornelith::quillon::StubsVerificationTicket::Object::kVerificationTicket, "verification_ticket"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationTicket::Status, kClosed,
             {vornelith::quillon::StubsVerificationTicket::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationTicket::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationTicket::Status::kExpired, "expired"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationTicket::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationTicket::Strategy::kTicket, "ticket"});
