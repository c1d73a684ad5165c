#pragma once
// The sign-in client object: made from a configuration, loaded when the interface first asks, and
// from then on the holder of the current client, environment and authorization header, telling
// its listeners of every client change. Copies share one state; any thread may call anything.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quillon/apis.hpp"
#include "quillon/clerk_http_client.hpp"
#include "quillon/clerk_state.hpp"
#include "quillon/configuration.hpp"

namespace vornelith::quillon {

class ClerkLoadError : public std::runtime_error {
 public:
  enum class Kind { kDevBrowserFailed, kEnvironmentFailed, kClientFailed };
  explicit ClerkLoadError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The Frontend API client: the request layer, the configuration and the state.
class ClerkFapiClient {
 public:
  ClerkFapiClient(ClerkFapiConfiguration config, std::shared_ptr<SharedState> state);

  apis::Configuration clerk_config() const;
  DevBrowser create_dev_browser() const;
  ClientEnvironment get_environment() const;
  // A `client` in the answer goes to handle_client_update before the body is returned.
  ClientClientWrappedClient get_client();
  void handle_client_update(ClientClient client);
  void set_dev_browser_token_id(std::string token);
  const std::shared_ptr<ClerkHttpClient>& http_client() const { return http_client_; }

 private:
  std::shared_ptr<ClerkHttpClient> http_client_;
  ClerkFapiConfiguration config_;
  std::shared_ptr<SharedState> state_;
};

class Clerk {
 public:
  explicit Clerk(ClerkFapiConfiguration config);

  // Development browser (a development instance of a non-native client only), then environment
  // and client from the service, each falling back to the store's copy. Throws ClerkLoadError.
  void load();
  void add_listener(Listener listener);
  // Throws ClerkNotLoadedError before loading.
  void set_client(ClientClient client);
  void set_loaded(ClientEnvironment environment, ClientClient client);
  ClientEnvironment environment() const;
  ClientClient client() const;
  bool loaded() const;
  std::optional<ClientClient> load_client_from_cache() const;
  std::optional<ClientEnvironment> load_environment_from_cache() const;
  std::optional<std::string> get_client_authorization_header();
  void set_client_authorization_header(std::optional<std::string> header);

  const ClerkFapiConfiguration& config() const { return *config_; }
  ClerkFapiClient& api() { return *api_; }

 private:
  std::optional<ClientEnvironment> load_environment_from_api();
  std::optional<ClientClient> load_client_from_api();

  std::shared_ptr<const ClerkFapiConfiguration> config_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<ClerkFapiClient> api_;
};

}  // namespace vornelith::quillon
