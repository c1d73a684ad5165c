/*
 * Holds the state of a backup-code check: an optional object tag, a status, a strategy and two
 * ThreeState numbers. The members reach the codec and the equality operator through fields(), and
 * the enum tables below the struct turn the tag, status and strategy into text and back. The codec
 * is compiled in stub_records.cpp.
 */
#pragma once
// A backup-code verification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationBackupCode {
  enum class Object { kVerificationBackupCode };
  // kUnverified stands first so that the empty braces on the status member yield it. Putting
  // kVerified first would make every default-made record say verified.
  enum class Status { kUnverified, kVerified };
  enum class Strategy { kBackupCode };

  // The tag may be missing, while status and strategy hold some enumerator from the start, even
  // before data is read.
  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;

  static constexpr std::string_view kRecordName = "StubsVerificationBackupCode";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubsVerificationBackupCode::object, codec::kSkipNone),
                           field("status", &StubsVerificationBackupCode::status),
                           field("strategy", &StubsVerificationBackupCode::strategy),
                           field("attempts", &StubsVerificationBackupCode::attempts),
                           field("expire_at", &StubsVerificationBackupCode::expire_at));
  }
  friend bool operator==(const StubsVerificationBackupCode &a, const StubsVerificationBackupCode &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationBackupCode);

QUILLON_ENUM(vornelith::quillon::StubsVerificationBackupCode::Object, kClosed,
             {vornelith::quillon::StubsVerificationBackupCode::Object::kVerificationBackupCode,
              "verification_backup_code"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationBackupCode::Status, kClosed,
             {vornelith::quillon::StubsVerificationBackupCode::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationBackupCode::Status::kVerified, "verified"});
// The text "backup_code" is also a row of StubsSignInFactor::Strategy, but the two enums are
// separate types and do not compare with each other directly.
QUILLON_ENUM(vornelith::quillon::StubsVerificationBackupCode::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationBackupCode::Strategy::kBackupCode, "backup_code"});
