/*
 * Tells what a sign-up has to do next for an identifier and by which strategies it can be
 * verified. The next step is an enum with a fixed table and the strategies are plain text; both go
 * through fields() to the codec that stub_records.cpp compiles.
 */
#pragma once
// The sign-up verification of one identifier.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsSignUpVerification {
  enum class NextAction { kNeedsPrepare, kNeedsAttempt, kEmpty };

  // Starts as kNeedsPrepare, the first enumerator, and not as kEmpty.
  NextAction next_action{};
  // As strings, strategies that StubsSignInFactor::Strategy lacks keep their text here. The vector
  // can be empty, so check before taking the first entry.
  std::vector<std::string> supported_strategies;

  static constexpr std::string_view kRecordName = "StubsSignUpVerification";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("next_action", &StubsSignUpVerification::next_action),
                           field("supported_strategies", &StubsSignUpVerification::supported_strategies));
  }
  friend bool operator==(const StubsSignUpVerification &a, const StubsSignUpVerification &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsSignUpVerification);

QUILLON_ENUM(vornelith::quillon::StubsSignUpVerification::NextAction, kClosed,
             {vornelith::quillon::StubsSignUpVerification::NextAction::kNeedsPrepare, "needs_prepare"},
             {vornelith::quillon::StubsSignUpVerification::NextAction::kNeedsAttempt, "needs_attempt"},
             {vornelith::quillon::StubsSignUpVerification::NextAction::kEmpty, ""});
