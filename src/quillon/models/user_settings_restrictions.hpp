#pragma once
// Which restrictions the instance switches on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/user_settings_restrictions_enabled.hpp"

namespace vornelith::quillon {

struct UserSettingsRestrictions {
  UserSettingsRestrictionsEnabled allowlist;
  UserSettingsRestrictionsEnabled blocklist;
  UserSettingsRestrictionsEnabled allowlist_blocklist_disabled_on_sign_in;
  UserSettingsRestrictionsEnabled block_email_subaddresses;
  UserSettingsRestrictionsEnabled block_disposable_email_domains;

  static constexpr std::string_view kRecordName = "UserSettingsRestrictions";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("allowlist", &UserSettingsRestrictions::allowlist),
        field("blocklist", &UserSettingsRestrictions::blocklist),
        field("allowlist_blocklist_disabled_on_sign_in",
              &UserSettingsRestrictions::allowlist_blocklist_disabled_on_sign_in),
        field("block_email_subaddresses", &UserSettingsRestrictions::block_email_subaddresses),
        field("block_disposable_email_domains", &UserSettingsRestrictions::block_disposable_email_domains));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsRestrictions);
