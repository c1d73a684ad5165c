// The codecs of the sign-in records of a sign-in and a sign-up in progress: compiled here once
// (their headers declare them with VORNELITH_CODEC_EXTERN).

#include "quillon/models/client_sign_in.hpp"
#include "quillon/models/client_sign_in_user_data.hpp"
#include "quillon/models/client_sign_up.hpp"
#include "quillon/models/client_sign_up_verifications.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignIn);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignInUserData);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignUp);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSignUpVerifications);
