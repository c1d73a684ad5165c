// The migration tool's readers of cloud answers: the first byte picks the function answering
// (wrapped key, node list, artifact manifest) and the HTTP status, the rest is the backend's
// answer body. Every answer gives a result or one of the tool's own errors (NoWrappedKey among
// them); nothing else escapes, and nothing reaches the network.

#include <memory>
#include <string>
#include <string_view>

#include "convex_client/connection.hpp"
#include "convex_client/wire.hpp"
#include "fuzz_support.hpp"
#include "http/client.hpp"
#include "migrate/convex_nodes.hpp"
#include "migrate/hydration.hpp"

using namespace vornelith;
namespace cc = vornelith::convex_client;

namespace {

// Answers the chosen function with the fuzzed answer; the blob row never carries an address,
// so no download is attempted.
class FuzzedClient : public cc::ConvexClient {
 public:
  FuzzedClient(std::string path, long status, std::string body)
      : path_(std::move(path)), status_(status), body_(std::move(body)) {}
  cc::FunctionResult mutation(std::string_view, const cc::ConvexArgs&) override { return cc::ConvexValue(); }
  cc::FunctionResult query(std::string_view path, const cc::ConvexArgs&) override {
    if (path == path_) return cc::wire::decode_answer(status_, body_);
    return cc::ConvexErrorMessage{"no blob"};
  }

 private:
  std::string path_;
  long status_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kPaths[] = {"sessionKeys:getWrappedKey", "nodes:listBySession", "artifacts:getManifest"};
  static constexpr long kStatuses[] = {200, 400, 403, 500};
  const char* path = kPaths[data[0] % 3];
  const long status = kStatuses[(data[0] / 3) % 4];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  migrate::HydrationContext context(
      cc::ConvexConnection(std::make_unique<FuzzedClient>(path, status, body), "https://fuzz.invalid", "device"),
      "device", std::string(32, '\x42'));
  // Never sent through: the blob row is always refused.
  static const http::Client unused_client;
  static const migrate::SharedContentKey key = migrate::content_key_from_bytes(std::string(32, '\x17'));
  try {
    switch (data[0] % 3) {
      case 0: {
        const std::string wrapped = migrate::fetch_wrapped_session_key(context.connection, "session", "device");
        (void)wrapped;
        break;
      }
      case 1:
        (void)migrate::fetch_node_chain_from_convex(context, "session");
        break;
      default: {
        migrate::ConvexNode node;
        node.id = "n";
        node.artifact_manifest = "m";
        (void)migrate::fetch_workspace_delta_for_node(context, unused_client, *key, node, "session");
        break;
      }
    }
  } catch (const migrate::MigrateError&) {
  }
  return 0;
}
