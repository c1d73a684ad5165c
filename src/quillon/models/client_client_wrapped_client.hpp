#pragma once
// The body of the client endpoint's answer: the client twice, each possibly null.
// Read from text only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_client.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientClientWrappedClient {
  std::optional<ClientClient> response;
  std::optional<ClientClient> client;

  static constexpr std::string_view kRecordName = "ClientClientWrappedClient";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("response", &ClientClientWrappedClient::response, codec::kMayBeNull),
                           field("client", &ClientClientWrappedClient::client, codec::kMayBeNull));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientClientWrappedClient);
