/*
 * Holds the state of a Google One Tap verification with the same kinds of members as the
 * backup-code record, but in another order. Members and fields() agree on that order, and the
 * tables after the struct supply the texts of the tag, the status and the strategy. The codec is
 * compiled in stub_records.cpp.
 */
#pragma once
// A Google One Tap sign-in; its expiry stands before its attempts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationGoogleOneTap {
  enum class Object { kVerificationGoogleOneTap };
  enum class Status { kUnverified, kVerified };
  enum class Strategy { kGoogleOneTap };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  // Both numbers have the type ThreeState<int64_t>, so swapping them here or in fields() would
  // compile without a word. Do not copy the field list of StubsVerificationBackupCode, which puts
  // attempts first.
  ThreeState<int64_t> expire_at;
  ThreeState<int64_t> attempts;

  static constexpr std::string_view kRecordName = "StubsVerificationGoogleOneTap";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubsVerificationGoogleOneTap::object, codec::kSkipNone),
                           field("status", &StubsVerificationGoogleOneTap::status),
                           field("strategy", &StubsVerificationGoogleOneTap::strategy),
                           field("expire_at", &StubsVerificationGoogleOneTap::expire_at),
                           field("attempts", &StubsVerificationGoogleOneTap::attempts));
  }
  friend bool operator==(const StubsVerificationGoogleOneTap &a, const StubsVerificationGoogleOneTap &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationGoogleOneTap);

QUILLON_ENUM(vornelith::quillon::StubsVerificationGoogleOneTap::Object, kClosed,
             {vornelith::quillon::StubsVerificationGoogleOneTap::Object::kVerificationGoogleOneTap,
              "verification_google_one_tap"});
// With no kUnknown row, a status such as "expired", which StubsVerificationLink knows, has no
// enumerator to stand for it here.
QUILLON_ENUM(vornelith::quillon::StubsVerificationGoogleOneTap::Status, kClosed,
             {vornelith::quillon::StubsVerificationGoogleOneTap::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationGoogleOneTap::Status::kVerified, "verified"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationGoogleOneTap::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationGoogleOneTap::Strategy::kGoogleOneTap, "google_one_tap"});
