// The codecs of the sign-in service's environment records (its display, sign-in, commerce, fraud,
// organization and user settings): compiled here once (their headers declare them with
// VORNELITH_CODEC_EXTERN).

#include "quillon/models/client_api_keys_settings.hpp"
#include "quillon/models/client_auth_config.hpp"
#include "quillon/models/client_commerce_settings.hpp"
#include "quillon/models/client_commerce_settings_billing.hpp"
#include "quillon/models/client_commerce_settings_billing_user.hpp"
#include "quillon/models/client_display_config.hpp"
#include "quillon/models/client_environment.hpp"
#include "quillon/models/client_fraud_settings.hpp"
#include "quillon/models/client_organization_settings.hpp"
#include "quillon/models/client_user_settings.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientApiKeysSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientAuthConfig);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientCommerceSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientCommerceSettingsBilling);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientCommerceSettingsBillingUser);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientDisplayConfig);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientEnvironment);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientFraudSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientOrganizationSettings);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientUserSettings);
