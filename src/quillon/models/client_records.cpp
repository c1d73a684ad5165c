// The codecs of the sign-in records of the client and its sessions: compiled here once (their
// headers declare them with VORNELITH_CODEC_EXTERN).

#include "quillon/models/client_client.hpp"
#include "quillon/models/client_client_wrapped_client.hpp"
#include "quillon/models/client_session.hpp"
#include "quillon/models/client_session_task.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientClient);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientClientWrappedClient);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSession);
VORNELITH_CODEC_INSTANTIATE(vornelith::quillon::ClientSessionTask);
