#pragma once
// The social connections of the instance, at most one per provider; other
// providers are skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/user_settings_social.hpp"

namespace vornelith::quillon {

struct UserSettingsSocials {
  std::optional<UserSettingsSocial> oauth_apple;
  std::optional<UserSettingsSocial> oauth_atlassian;
  std::optional<UserSettingsSocial> oauth_bitbucket;
  std::optional<UserSettingsSocial> oauth_box;
  std::optional<UserSettingsSocial> oauth_coinbase;
  std::optional<UserSettingsSocial> oauth_custom_mock;
  std::optional<UserSettingsSocial> oauth_discord;
  std::optional<UserSettingsSocial> oauth_dropbox;
  std::optional<UserSettingsSocial> oauth_enstall;
  std::optional<UserSettingsSocial> oauth_expressen;
  std::optional<UserSettingsSocial> oauth_facebook;
  std::optional<UserSettingsSocial> oauth_github;
  std::optional<UserSettingsSocial> oauth_gitlab;
  std::optional<UserSettingsSocial> oauth_google;
  std::optional<UserSettingsSocial> oauth_hubspot;
  std::optional<UserSettingsSocial> oauth_huggingface;
  std::optional<UserSettingsSocial> oauth_instagram;
  std::optional<UserSettingsSocial> oauth_line;
  std::optional<UserSettingsSocial> oauth_linear;
  std::optional<UserSettingsSocial> oauth_linkedin;
  std::optional<UserSettingsSocial> oauth_linkedin_oidc;
  std::optional<UserSettingsSocial> oauth_microsoft;
  std::optional<UserSettingsSocial> oauth_mock;
  std::optional<UserSettingsSocial> oauth_notion;
  std::optional<UserSettingsSocial> oauth_slack;
  std::optional<UserSettingsSocial> oauth_spotify;
  std::optional<UserSettingsSocial> oauth_tiktok;
  std::optional<UserSettingsSocial> oauth_twitch;
  std::optional<UserSettingsSocial> oauth_twitter;
  std::optional<UserSettingsSocial> oauth_x;
  std::optional<UserSettingsSocial> oauth_xero;

  static constexpr std::string_view kRecordName = "UserSettingsSocials";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("oauth_apple", &UserSettingsSocials::oauth_apple, codec::kSkipNone),
                           field("oauth_atlassian", &UserSettingsSocials::oauth_atlassian, codec::kSkipNone),
                           field("oauth_bitbucket", &UserSettingsSocials::oauth_bitbucket, codec::kSkipNone),
                           field("oauth_box", &UserSettingsSocials::oauth_box, codec::kSkipNone),
                           field("oauth_coinbase", &UserSettingsSocials::oauth_coinbase, codec::kSkipNone),
                           field("oauth_custom_mock", &UserSettingsSocials::oauth_custom_mock, codec::kSkipNone),
                           field("oauth_discord", &UserSettingsSocials::oauth_discord, codec::kSkipNone),
                           field("oauth_dropbox", &UserSettingsSocials::oauth_dropbox, codec::kSkipNone),
                           field("oauth_enstall", &UserSettingsSocials::oauth_enstall, codec::kSkipNone),
                           field("oauth_expressen", &UserSettingsSocials::oauth_expressen, codec::kSkipNone),
                           field("oauth_facebook", &UserSettingsSocials::oauth_facebook, codec::kSkipNone),
                           field("oauth_github", &UserSettingsSocials::oauth_github, codec::kSkipNone),
                           field("oauth_gitlab", &UserSettingsSocials::oauth_gitlab, codec::kSkipNone),
                           field("oauth_google", &UserSettingsSocials::oauth_google, codec::kSkipNone),
                           field("oauth_hubspot", &UserSettingsSocials::oauth_hubspot, codec::kSkipNone),
                           field("oauth_huggingface", &UserSettingsSocials::oauth_huggingface, codec::kSkipNone),
                           field("oauth_instagram", &UserSettingsSocials::oauth_instagram, codec::kSkipNone),
                           field("oauth_line", &UserSettingsSocials::oauth_line, codec::kSkipNone),
                           field("oauth_linear", &UserSettingsSocials::oauth_linear, codec::kSkipNone),
                           field("oauth_linkedin", &UserSettingsSocials::oauth_linkedin, codec::kSkipNone),
                           field("oauth_linkedin_oidc", &UserSettingsSocials::oauth_linkedin_oidc, codec::kSkipNone),
                           field("oauth_microsoft", &UserSettingsSocials::oauth_microsoft, codec::kSkipNone),
                           field("oauth_mock", &UserSettingsSocials::oauth_mock, codec::kSkipNone),
                           field("oauth_notion", &UserSettingsSocials::oauth_notion, codec::kSkipNone),
                           field("oauth_slack", &UserSettingsSocials::oauth_slack, codec::kSkipNone),
                           field("oauth_spotify", &UserSettingsSocials::oauth_spotify, codec::kSkipNone),
                           field("oauth_tiktok", &UserSettingsSocials::oauth_tiktok, codec::kSkipNone),
                           field("oauth_twitch", &UserSettingsSocials::oauth_twitch, codec::kSkipNone),
                           field("oauth_twitter", &UserSettingsSocials::oauth_twitter, codec::kSkipNone),
                           field("oauth_x", &UserSettingsSocials::oauth_x, codec::kSkipNone),
                           field("oauth_xero", &UserSettingsSocials::oauth_xero, codec::kSkipNone));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsSocials);
