// The codecs of the sign-in records of the verification stubs and sign-in factors: compiled here
// once (their headers declare them with VORNELITH_CODEC_EXTERN).

#include "quillon/models/stubs_identification_link.hpp"
#include "quillon/models/stubs_saml_connection_saml_account.hpp"
#include "quillon/models/stubs_sign_in_factor.hpp"
#include "quillon/models/stubs_sign_up_verification.hpp"
#include "quillon/models/stubs_verification_admin.hpp"
#include "quillon/models/stubs_verification_backup_code.hpp"
#include "quillon/models/stubs_verification_from_oauth.hpp"
#include "quillon/models/stubs_verification_google_one_tap.hpp"
#include "quillon/models/stubs_verification_invitation.hpp"
#include "quillon/models/stubs_verification_link.hpp"
#include "quillon/models/stubs_verification_oauth.hpp"
#include "quillon/models/stubs_verification_otp.hpp"
#include "quillon/models/stubs_verification_passkey.hpp"
#include "quillon/models/stubs_verification_password.hpp"
#include "quillon/models/stubs_verification_saml.hpp"
#include "quillon/models/stubs_verification_saml_error.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"
#include "quillon/models/stubs_verification_totp.hpp"
#include "quillon/models/stubs_verification_web3_signature.hpp"

// Pairs with the VORNELITH_CODEC_EXTERN line in the record's own header, which leaves the codec to
// be compiled elsewhere. The type names must agree on both sides: a record declared there but not
// listed here would have no compiled codec to link to, and listing it in a second source file
// would define the same codec twice.
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsIdentificationLink);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsSamlConnectionSamlAccount);
// The include brings in both fields() and the QUILLON_ENUM table for Strategy, so the codec is
// built with the strategy names in view. A record with enum members needs its tables in the header
// for the same reason.
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsSignInFactor);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsSignUpVerification);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationAdmin);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationBackupCode);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationFromOauth);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationGoogleOneTap);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationInvitation);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationLink);
// This record has a ClerkError member, whose type arrives through the record's own header, so no
// extra include is needed above.
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationOauth);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationOtp);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationPasskey);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationPassword);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationSaml);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationSamlError);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationTicket);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationTotp);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::StubsVerificationWeb3Signature);
