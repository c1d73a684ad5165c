#pragma once
// A SAML sign-in at an identity provider.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_saml_error.hpp"

namespace vornelith::quillon {

struct StubsVerificationSaml {
  enum class Object { kVerificationSaml };
  enum class Status { kUnverified, kVerified, kFailed, kExpired, kTransferable };
  enum class Strategy { kSaml };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<std::string> external_verification_redirect_url;
  std::optional<StubsVerificationSamlError> error;
  ThreeState<int64_t> expire_at;
  ThreeState<int64_t> attempts;

  static constexpr std::string_view kRecordName = "StubsVerificationSaml";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &StubsVerificationSaml::object, codec::kSkipNone),
        field("status", &StubsVerificationSaml::status), field("strategy", &StubsVerificationSaml::strategy),
        field("external_verification_redirect_url", &StubsVerificationSaml::external_verification_redirect_url),
        field("error", &StubsVerificationSaml::error, codec::kSkipNone),
        field("expire_at", &StubsVerificationSaml::expire_at), field("attempts", &StubsVerificationSaml::attempts));
  }
  friend bool operator==(const StubsVerificationSaml &a, const StubsVerificationSaml &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationSaml);

QUILLON_ENUM(vornelith::quillon::StubsVerificationSaml::Object, kClosed,
             {vornelith::quillon::StubsVerificationSaml::Object::kVerificationSaml, "verification_saml"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationSaml::Status, kClosed,
             {vornelith::quillon::StubsVerificationSaml::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationSaml::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationSaml::Status::kFailed, "failed"},
             {vornelith::quillon::StubsVerificationSaml::Status::kExpired, "expired"},
             {vornelith::quillon::StubsVerificationSaml::Status::kTransferable, "transferable"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationSaml::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationSaml::Strategy::kSaml, "saml"});
