// The sign-in service's records over JSON text: the same text is read as a holder of the settings
// records, as a union of verification stubs and as an external account. What reads is written,
// and the written text, and the written tree, read back and write the same bytes again.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quillon/models/clerk_errors.hpp"
#include "quillon/models/external_account_with_verification.hpp"
#include "quillon/models/fraud_settings_native_settings.hpp"
#include "quillon/models/image.hpp"
#include "quillon/models/organization_settings_actions_settings.hpp"
#include "quillon/models/organization_settings_domains_settings.hpp"
#include "quillon/models/stubs_sign_in_factor.hpp"
#include "quillon/models/stubs_verification_backup_code.hpp"
#include "quillon/models/stubs_verification_oauth.hpp"
#include "quillon/models/stubs_verification_otp.hpp"
#include "quillon/models/stubs_verification_saml.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"
#include "quillon/models/stubs_verification_totp.hpp"
#include "quillon/models/token.hpp"
#include "quillon/models/user_settings_actions_settings.hpp"
#include "quillon/models/user_settings_attack_protection_settings.hpp"
#include "quillon/models/user_settings_attributes.hpp"
#include "quillon/models/user_settings_passkey_settings.hpp"
#include "quillon/models/user_settings_password_settings.hpp"
#include "quillon/models/user_settings_restrictions.hpp"
#include "quillon/models/user_settings_sign_in.hpp"
#include "quillon/models/user_settings_sign_up.hpp"
#include "quillon/models/user_settings_socials.hpp"
#include "quillon/models/user_settings_username_settings.hpp"

using namespace vornelith;
using namespace vornelith::quillon;

namespace {

// Every settings record under the key its holder gives it, each optional so that any one reads.
struct SettingsHolder {
  std::optional<UserSettingsAttributes> attributes;
  std::optional<UserSettingsSocials> social;
  std::optional<UserSettingsSignUp> sign_up;
  std::optional<UserSettingsSignIn> sign_in;
  std::optional<UserSettingsRestrictions> restrictions;
  std::optional<UserSettingsUsernameSettings> username_settings;
  std::optional<UserSettingsActionsSettings> actions;
  std::optional<UserSettingsAttackProtectionSettings> attack_protection;
  std::optional<UserSettingsPasskeySettings> passkey_settings;
  std::optional<UserSettingsPasswordSettings> password_settings;
  std::optional<OrganizationSettingsDomainsSettings> domains;
  std::optional<OrganizationSettingsActionsSettings> organization_actions;
  std::optional<FraudSettingsNativeSettings> native;
  std::optional<Image> logo_image;
  std::optional<Token> last_active_token;
  std::optional<ClerkErrors> errors;
  static constexpr std::string_view kRecordName = "SettingsHolder";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    using codec::kSkipNone;
    return codec::field_list(
        field("attributes", &SettingsHolder::attributes, kSkipNone), field("social", &SettingsHolder::social, kSkipNone),
        field("sign_up", &SettingsHolder::sign_up, kSkipNone), field("sign_in", &SettingsHolder::sign_in, kSkipNone),
        field("restrictions", &SettingsHolder::restrictions, kSkipNone),
        field("username_settings", &SettingsHolder::username_settings, kSkipNone),
        field("actions", &SettingsHolder::actions, kSkipNone),
        field("attack_protection", &SettingsHolder::attack_protection, kSkipNone),
        field("passkey_settings", &SettingsHolder::passkey_settings, kSkipNone),
        field("password_settings", &SettingsHolder::password_settings, kSkipNone),
        field("domains", &SettingsHolder::domains, kSkipNone),
        field("organization_actions", &SettingsHolder::organization_actions, kSkipNone),
        field("native", &SettingsHolder::native, kSkipNone), field("logo_image", &SettingsHolder::logo_image, kSkipNone),
        field("last_active_token", &SettingsHolder::last_active_token, kSkipNone),
        field("errors", &SettingsHolder::errors, kSkipNone));
  }
};

struct StubUnion : codec::Untagged<StubsVerificationOtp, StubsVerificationTotp, StubsVerificationTicket,
                                   StubsVerificationBackupCode, StubsVerificationOauth, StubsVerificationSaml> {
  static constexpr std::string_view kUnionName = "StubUnion";
};

struct StubList {
  std::vector<StubUnion> verifications;
  std::vector<StubsSignInFactor> factors;
  static constexpr std::string_view kRecordName = "StubList";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("verifications", &StubList::verifications),
                           field("factors", &StubList::factors, codec::kDefault));
  }
};

template <class T>
void check(std::string_view text) {
  T record;
  try {
    record = read_text<T>(text);
  } catch (const ReadError&) {
    return;
  }
  const std::string written = write_text(record);
  const codec::Json tree = write_tree(record);
  FUZZ_CHECK(write_json_text(tree) == written, written + "\n" + write_json_text(tree));
  T from_text;
  try {
    from_text = read_text<T>(written);
  } catch (const ReadError& e) {
    fuzz::fail(__FILE__, __LINE__, "written text does not read back", written + "\n" + e.what());
  }
  FUZZ_CHECK(write_text(from_text) == written, written + "\n" + write_text(from_text));
  T from_tree;
  try {
    from_tree = read_tree<T>(tree);
  } catch (const ReadError& e) {
    fuzz::fail(__FILE__, __LINE__, "written tree does not read back", written + "\n" + e.what());
  }
  FUZZ_CHECK(write_text(from_tree) == written, written + "\n" + write_text(from_tree));
  (void)diagnostic_text(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<SettingsHolder>(text);
  check<StubUnion>(text);
  check<StubList>(text);
  check<ExternalAccountWithVerification>(text);
  return 0;
}
