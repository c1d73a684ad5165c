// The codecs of the sign-in records of the environment's user, organization and fraud settings:
// compiled here once (their headers declare them with VORNELITH_CODEC_EXTERN).

#include "quillon/models/fraud_settings_native_settings.hpp"
#include "quillon/models/organization_settings_actions_settings.hpp"
#include "quillon/models/organization_settings_domains_settings.hpp"
#include "quillon/models/user_settings_actions_settings.hpp"
#include "quillon/models/user_settings_attack_protection_settings.hpp"
#include "quillon/models/user_settings_attack_protection_settings_email_link.hpp"
#include "quillon/models/user_settings_attack_protection_settings_enumeration_protection.hpp"
#include "quillon/models/user_settings_attack_protection_settings_pii.hpp"
#include "quillon/models/user_settings_attack_protection_settings_user_lockout.hpp"
#include "quillon/models/user_settings_attribute.hpp"
#include "quillon/models/user_settings_attributes.hpp"
#include "quillon/models/user_settings_enterprise_sso.hpp"
#include "quillon/models/user_settings_passkey_settings.hpp"
#include "quillon/models/user_settings_password_settings.hpp"
#include "quillon/models/user_settings_restrictions.hpp"
#include "quillon/models/user_settings_restrictions_enabled.hpp"
#include "quillon/models/user_settings_sign_in.hpp"
#include "quillon/models/user_settings_sign_in_second_factor.hpp"
#include "quillon/models/user_settings_sign_up.hpp"
#include "quillon/models/user_settings_social.hpp"
#include "quillon/models/user_settings_socials.hpp"
#include "quillon/models/user_settings_username_settings.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::FraudSettingsNativeSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::OrganizationSettingsActionsSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::OrganizationSettingsDomainsSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsActionsSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsAttackProtectionSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsAttackProtectionSettingsEmailLink);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsAttackProtectionSettingsEnumerationProtection);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsAttackProtectionSettingsPii);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsAttackProtectionSettingsUserLockout);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsAttribute);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsAttributes);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsEnterpriseSso);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsPasskeySettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsPasswordSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsRestrictions);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsRestrictionsEnabled);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsSignIn);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsSignInSecondFactor);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsSignUp);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsSocial);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsSocials);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::UserSettingsUsernameSettings);
