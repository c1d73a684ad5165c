// The codecs of the sign-in records of the client, its sessions, users, organizations, sign-ins
// and sign-ups, and the environment: compiled here once (their headers declare them with
// VORNELITH_CODEC_EXTERN).

#include "quillon/models/client_api_keys_settings.hpp"
#include "quillon/models/client_auth_config.hpp"
#include "quillon/models/client_client.hpp"
#include "quillon/models/client_client_wrapped_client.hpp"
#include "quillon/models/client_commerce_settings.hpp"
#include "quillon/models/client_commerce_settings_billing.hpp"
#include "quillon/models/client_commerce_settings_billing_user.hpp"
#include "quillon/models/client_display_config.hpp"
#include "quillon/models/client_email_address.hpp"
#include "quillon/models/client_environment.hpp"
#include "quillon/models/client_fraud_settings.hpp"
#include "quillon/models/client_organization.hpp"
#include "quillon/models/client_organization_membership.hpp"
#include "quillon/models/client_organization_settings.hpp"
#include "quillon/models/client_passkey.hpp"
#include "quillon/models/client_phone_number.hpp"
#include "quillon/models/client_public_user_data.hpp"
#include "quillon/models/client_saml_account.hpp"
#include "quillon/models/client_session.hpp"
#include "quillon/models/client_session_task.hpp"
#include "quillon/models/client_sign_in.hpp"
#include "quillon/models/client_sign_in_user_data.hpp"
#include "quillon/models/client_sign_up.hpp"
#include "quillon/models/client_sign_up_verifications.hpp"
#include "quillon/models/client_user.hpp"
#include "quillon/models/client_user_settings.hpp"
#include "quillon/models/client_web3_wallet.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientApiKeysSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientAuthConfig);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientClient);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientClientWrappedClient);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientCommerceSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientCommerceSettingsBilling);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientCommerceSettingsBillingUser);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientDisplayConfig);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientEmailAddress);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientEnvironment);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientFraudSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientOrganization);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientOrganizationMembership);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientOrganizationSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientPasskey);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientPhoneNumber);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientPublicUserData);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSamlAccount);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSession);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSessionTask);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignIn);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignInUserData);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignUp);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignUpVerifications);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientUser);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientUserSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientWeb3Wallet);
