#pragma once
// What the sign-in client knows: the client record, the environment, the active session, its user
// and organisation, and the authorization header, each kept in the store too. Not locked itself:
// SharedState holds it behind one reader-writer lock and orders the listeners' calls.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillon/configuration.hpp"
#include "quillon/models/client_client.hpp"
#include "quillon/models/client_environment.hpp"
#include "quillon/models/client_organization.hpp"
#include "quillon/models/client_session.hpp"
#include "quillon/models/client_user.hpp"

namespace vornelith::quillon {

class ClerkNotLoadedError : public std::runtime_error {
 public:
  enum class Kind { kNotLoaded, kMissingEnvironment, kMissingClient };
  explicit ClerkNotLoadedError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The four values a listener hears, each its own copy.
struct ClientSnapshot {
  ClientClient client;
  std::optional<ClientSession> session;
  std::optional<ClientUser> user;
  std::optional<ClientOrganization> organization;
};

using Listener = std::function<void(ClientClient, std::optional<ClientSession>, std::optional<ClientUser>,
                                    std::optional<ClientOrganization>)>;

class ClerkState {
 public:
  explicit ClerkState(ClerkFapiConfiguration config);

  void set_client(ClientClient client);
  void set_environment(ClientEnvironment environment);
  // Both, as set_environment then set_client do, with one store write.
  void set_records(ClientEnvironment environment, ClientClient client);
  // Kept in memory once known; otherwise the store's entry (a non-string warns at every call).
  std::optional<std::string> authorization_header();
  void set_authorization_header(std::optional<std::string> header);
  // Whether listeners must hear of this client; throws NotLoaded before loading.
  bool should_emit_client_change(const ClientClient& client) const;
  // The copies an emission hands the listeners; none (logged) without a client.
  std::optional<ClientSnapshot> emission() const;

  ClientClient client() const;
  ClientEnvironment environment() const;
  std::optional<ClientSession> session() const;
  std::optional<ClientUser> user() const;
  std::optional<ClientOrganization> organization() const;
  bool loaded() const { return loaded_; }
  void set_loaded() { loaded_ = true; }
  const ClerkFapiConfiguration& config() const { return config_; }

 private:
  std::optional<ClientEnvironment> environment_;
  std::optional<ClientClient> client_;
  std::optional<std::string> authorization_header_;
  std::optional<ClientSession> session_;
  std::optional<ClientUser> user_;
  std::optional<ClientOrganization> organization_;
  // The store entry of a record, or none (logged) when it cannot be converted.
  template <class T>
  std::optional<Json> store_value(const T& record, const char* failure) const;
  void derive(const ClientClient& client);

  ClerkFapiConfiguration config_;
  bool loaded_ = false;
};

// The state behind its lock, with the listener list. Every store that tells the listeners holds
// `order_` from its change test to its listeners' return, and calls them with no state lock held:
// listeners hear the clients in the order they were stored and may read the state.
class SharedState {
 public:
  explicit SharedState(ClerkFapiConfiguration config) : state_(std::move(config)) {}

  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const ClerkState&>(state_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(state_);
  }

  // A client from the service: stored; the listeners hear of it when it changed or the state is
  // not loaded yet.
  void handle_client_update(ClientClient client);
  // A client from the host: refused (NotLoaded) before loading; else stored, and the listeners
  // hear of it when it changed.
  void set_client(ClientClient client);
  // Both stored, loaded set, and the listeners always told.
  void set_loaded(ClientEnvironment environment, ClientClient client);
  // Registered; called at once when the state is loaded with a client, else a warning.
  void add_listener(Listener listener);

 private:
  void emit(const ClientSnapshot& snapshot);

  mutable std::shared_mutex mutex_;
  ClerkState state_;
  std::mutex order_;
  std::vector<std::shared_ptr<Listener>> listeners_;  // under order_
};

}  // namespace vornelith::quillon
