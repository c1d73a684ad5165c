/*
 * Carries the settings of one SAML connection as plain values and lists them in fields(), where
 * generic code finds each key with its member. Equality is left to the codec helpers too, so a new
 * member belongs in that list as well as in the struct. The codec is compiled in stub_records.cpp.
 * There is no enum table, because provider is free text.
 */
#pragma once
// The SAML connection of a SAML account.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsSamlConnectionSamlAccount {
  std::string id;
  std::string name;
  std::optional<std::string> domain;
  // An unset domains differs from one that holds an empty vector, and nothing here keeps it in
  // step with domain.
  std::optional<std::vector<std::string>> domains;
  // Without the initializers on the plain bools and integers, a record declared without braces
  // would hold indeterminate values.
  bool active = false;
  std::string provider;
  bool sync_user_attributes = false;
  // Testing the optional itself asks whether a value is there, not whether it is true: an
  // allow_subdomains that holds false still tests as true.
  std::optional<bool> allow_subdomains;
  std::optional<bool> allow_idp_initiated;
  std::optional<bool> disable_additional_identifications;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  static constexpr std::string_view kRecordName = "StubsSamlConnectionSamlAccount";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("id", &StubsSamlConnectionSamlAccount::id), field("name", &StubsSamlConnectionSamlAccount::name),
        field("domain", &StubsSamlConnectionSamlAccount::domain, codec::kSkipNone),
        field("domains", &StubsSamlConnectionSamlAccount::domains, codec::kSkipNone),
        field("active", &StubsSamlConnectionSamlAccount::active),
        field("provider", &StubsSamlConnectionSamlAccount::provider),
        field("sync_user_attributes", &StubsSamlConnectionSamlAccount::sync_user_attributes),
        field("allow_subdomains", &StubsSamlConnectionSamlAccount::allow_subdomains, codec::kSkipNone),
        field("allow_idp_initiated", &StubsSamlConnectionSamlAccount::allow_idp_initiated, codec::kSkipNone),
        field("disable_additional_identifications", &StubsSamlConnectionSamlAccount::disable_additional_identifications,
              codec::kSkipNone),
        field("created_at", &StubsSamlConnectionSamlAccount::created_at),
        field("updated_at", &StubsSamlConnectionSamlAccount::updated_at));
  }
  friend bool operator==(const StubsSamlConnectionSamlAccount &a, const StubsSamlConnectionSamlAccount &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsSamlConnectionSamlAccount);
