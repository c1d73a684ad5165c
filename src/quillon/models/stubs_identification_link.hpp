/*
 * Describes a link as a kind plus an id and tells the generic codec code how to reach both. The
 * struct names its members in fields(), the extern line leaves the compiled codec to
 * stub_records.cpp, and the table at the end ties the kinds to their text. A new kind therefore
 * needs an enumerator and a table row together.
 */
#pragma once
// One identification that an e-mail address or phone number is linked to; other
// kinds read as Unknown.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsIdentificationLink {
  enum class Type { kOauthApple, kOauthGoogle, kOauthMock, kOauthCustomMock, kSaml, kUnknown };

  // The empty braces give the first enumerator, so a fresh record says kOauthApple, not kUnknown.
  Type type{};
  std::string id;

  static constexpr std::string_view kRecordName = "StubsIdentificationLink";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("type", &StubsIdentificationLink::type), field("id", &StubsIdentificationLink::id));
  }
  friend bool operator==(const StubsIdentificationLink &a, const StubsIdentificationLink &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsIdentificationLink);

// For example, "oauth_github" has no row and reads as kUnknown; the record has no member that
// keeps the original text.
QUILLON_ENUM(vornelith::quillon::StubsIdentificationLink::Type, kWithFallback,
             {vornelith::quillon::StubsIdentificationLink::Type::kOauthApple, "oauth_apple"},
             {vornelith::quillon::StubsIdentificationLink::Type::kOauthGoogle, "oauth_google"},
             {vornelith::quillon::StubsIdentificationLink::Type::kOauthMock, "oauth_mock"},
             {vornelith::quillon::StubsIdentificationLink::Type::kOauthCustomMock, "oauth_custom_mock"},
             {vornelith::quillon::StubsIdentificationLink::Type::kSaml, "saml"},
             {vornelith::quillon::StubsIdentificationLink::Type::kUnknown, "Unknown"});
