// The codecs of the sign-in records of verifications, external accounts, tokens, images and
// errors: compiled here once (their headers declare them with VORNELITH_CODEC_EXTERN).

#include "quillon/models/clerk_error.hpp"
#include "quillon/models/clerk_errors.hpp"
#include "quillon/models/external_account_with_verification.hpp"
#include "quillon/models/image.hpp"
#include "quillon/models/token.hpp"
#include "quillon/models/verification_google_one_tap.hpp"
#include "quillon/models/verification_oauth.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClerkError);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClerkErrors);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ExternalAccountWithVerification);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::Image);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::Token);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::VerificationGoogleOneTap);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::VerificationOauth);
