#pragma once
// The settings of one social sign-in connection.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsSocial {
  bool enabled = false;
  bool required = false;
  bool authenticatable = false;
  bool block_email_subaddresses = false;
  std::string strategy;
  bool not_selectable = false;
  bool deprecated = false;
  std::optional<std::string> name;
  ThreeState<std::string> logo_url;

  static constexpr std::string_view kRecordName = "UserSettingsSocial";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("enabled", &UserSettingsSocial::enabled), field("required", &UserSettingsSocial::required),
        field("authenticatable", &UserSettingsSocial::authenticatable),
        field("block_email_subaddresses", &UserSettingsSocial::block_email_subaddresses),
        field("strategy", &UserSettingsSocial::strategy), field("not_selectable", &UserSettingsSocial::not_selectable),
        field("deprecated", &UserSettingsSocial::deprecated),
        field("name", &UserSettingsSocial::name, codec::kSkipNone), field("logo_url", &UserSettingsSocial::logo_url));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsSocial);
