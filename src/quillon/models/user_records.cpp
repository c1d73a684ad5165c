// The codecs of the sign-in records of a user, its passkeys and wallets: compiled here once (their
// headers declare them with VORNELITH_CODEC_EXTERN).

#include "quillon/models/client_user.hpp"
#include "quillon/models/client_public_user_data.hpp"
#include "quillon/models/client_passkey.hpp"
#include "quillon/models/client_web3_wallet.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientUser);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientPublicUserData);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientPasskey);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientWeb3Wallet);
