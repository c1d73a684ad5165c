#pragma once
// The application's connection to the cloud backend: a client of one deployment, this
// installation's device id and, once the user is signed in, the signed account credential,
// sent as the argument `_auth` of every call (the only way the account reaches the backend).
//
// The client makes one HTTPS request per call to the deployment's HTTP function interface
// through the program's one HTTP client; nothing subscribes, so no session is kept open between
// calls, and `reach` is what tells that the backend answers at all. The HTTP client's connect and read limits bound every call: a silent backend ends the
// call with an error rather than holding its caller.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "convex_client/auth_payload.hpp"
#include "convex_client/value.hpp"

namespace vornelith::http {
class Client;
}

namespace vornelith::convex_client {

// The deployment address the program is built with (the CMake cache variable
// VORNELITH_CONVEX_URL), shared with the migration tool.
std::string_view default_deployment_url();

// The narrow face of a backend client: one call in, one result out. Throws ConvexClientError
// when the call cannot be made.
class ConvexClient {
 public:
  virtual ~ConvexClient() = default;
  virtual FunctionResult mutation(std::string_view path, const ConvexArgs& args) = 0;
  // One read of a query function's result (the migration tool's reads).
  virtual FunctionResult query(std::string_view path, const ConvexArgs& args) = 0;
  // One request that the backend answers, whatever it answers; throws ConvexClientError when
  // nothing does. A client without a network has nothing to reach.
  virtual void reach() {}
};

// The client over the backend's HTTP function interface.
class HttpConvexClient : public ConvexClient {
 public:
  // `deployment_url` without a trailing slash is fine; so is one with it.
  HttpConvexClient(std::string deployment_url, std::shared_ptr<const http::Client> http);
  FunctionResult mutation(std::string_view path, const ConvexArgs& args) override;
  FunctionResult query(std::string_view path, const ConvexArgs& args) override;
  // GET "<deployment>/version": no function, no arguments, no credential. Any HTTP answer counts.
  void reach() override;

 private:
  FunctionResult call(std::string_view kind, std::string_view path, const ConvexArgs& args);
  std::string base_;
  std::shared_ptr<const http::Client> http_;
};

// connect's and mutation's failure; mutation's text begins "Convex mutation failed: ".
class ConvexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConvexConnection {
 public:
  // A connection over any client (tests, other transports).
  ConvexConnection(std::unique_ptr<ConvexClient> client, std::string deployment_url, std::string device_id);
  ConvexConnection(ConvexConnection&&) noexcept;
  ConvexConnection& operator=(ConvexConnection&&) noexcept;
  ~ConvexConnection();

  // A connection over `http` (the program's shared client when null) to an https deployment
  // address, or a plain http one to the loopback interface when `http` lets tests through.
  // Sends nothing; throws ConvexError naming the cause when the address cannot be used.
  static ConvexConnection connect(std::string_view deployment_url, std::string_view device_id,
                                  std::shared_ptr<const http::Client> http = nullptr);

  // One call to the backend that returns once it answers; throws ConvexError with the client's
  // text when nothing answers (within the HTTP client's connect and read limits).
  void reach();

  // Replaces any credential held before.
  void set_auth_payload(ConvexAuthPayload payload);
  // Calls from now on go without `_auth`.
  void clear_auth_payload();
  const std::optional<ConvexAuthPayload>& auth_payload() const { return auth_; }
  // With a credential, `_auth` set to its value (replacing the caller's); without, unchanged.
  ConvexArgs inject_auth(ConvexArgs args) const;

  // Runs the function with the credential injected. The function's own failures come back as
  // results; a call that cannot be made throws ConvexError "Convex mutation failed: <cause>"
  // (an invalid path is refused before anything is sent).
  FunctionResult mutation(std::string_view path, ConvexArgs args);
  // The same for a query function, read once. A call that cannot be made (a path the client
  // refuses, a backend that is gone or stops answering within the HTTP client's limits) throws
  // ConvexError with the client's own text.
  FunctionResult query(std::string_view path, ConvexArgs args);

  const std::string& deployment_url() const { return deployment_url_; }
  const std::string& device_id() const { return device_id_; }

 private:
  std::unique_ptr<ConvexClient> client_;
  std::string deployment_url_;
  std::string device_id_;
  std::optional<ConvexAuthPayload> auth_;
};

}  // namespace vornelith::convex_client
