// The codecs of the sign-in records of a user's addresses, numbers, SAML accounts and
// organizations: compiled here once (their headers declare them with VORNELITH_CODEC_EXTERN).

#include "quillon/models/client_email_address.hpp"
#include "quillon/models/client_phone_number.hpp"
#include "quillon/models/client_saml_account.hpp"
#include "quillon/models/client_organization.hpp"
#include "quillon/models/client_organization_membership.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientEmailAddress);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientPhoneNumber);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSamlAccount);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientOrganization);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientOrganizationMembership);
