#include "quillon/clerk_state.hpp"

#include "common/log.hpp"

namespace vornelith::quillon {
namespace {

auto state_logger() { return log::get("quillon::clerk_state"); }

const char* not_loaded_text(ClerkNotLoadedError::Kind kind) {
  switch (kind) {
    case ClerkNotLoadedError::Kind::kNotLoaded: return "Clerk state not loaded";
    case ClerkNotLoadedError::Kind::kMissingEnvironment: return "Missing environment";
    case ClerkNotLoadedError::Kind::kMissingClient: return "Missing client";
  }
  return "";
}

}  // namespace

ClerkNotLoadedError::ClerkNotLoadedError(Kind kind) : std::runtime_error(not_loaded_text(kind)), kind_(kind) {}

ClerkState::ClerkState(ClerkFapiConfiguration config) : config_(std::move(config)) {}

template <class T>
std::optional<Json> ClerkState::store_value(const T& record, const char* failure) const {
  try {
    return write_tree(record);
  } catch (const std::exception&) {
    state_logger()->error("{}", failure);
    return std::nullopt;
  }
}

void ClerkState::set_client(ClientClient client) {
  if (auto value = store_value(client, "ClerkState: Failed to serialize client"))
    config_.set_store_value("client", std::move(*value));
  derive(client);
  client_ = std::move(client);
}

void ClerkState::derive(const ClientClient& client) {
  const ClientSession* active = nullptr;
  if (client.last_active_session_id) {
    for (const auto& s : client.sessions) {
      if (s.id == *client.last_active_session_id) {
        active = &s;
        break;
      }
    }
  }
  // Every open case clears: a session without its user, or an organisation that no membership
  // names, must not leave the previous sign-in's records standing.
  session_.reset();
  user_.reset();
  organization_.reset();
  if (!active) return;
  session_ = *active;
  if (!active->user) return;
  user_ = *active->user;
  if (!active->last_active_organization_id || !active->user->organization_memberships) return;
  for (const auto& m : *active->user->organization_memberships) {
    if (m.organization.id == *active->last_active_organization_id) {
      organization_ = m.organization;
      return;
    }
  }
}

void ClerkState::set_environment(ClientEnvironment environment) {
  if (auto value = store_value(environment, "ClerkState: Failed to serialize environment"))
    config_.set_store_value("environment", std::move(*value));
  environment_ = std::move(environment);
}

void ClerkState::set_records(ClientEnvironment environment, ClientClient client) {
  std::vector<std::pair<std::string, Json>> entries;
  if (auto value = store_value(environment, "ClerkState: Failed to serialize environment"))
    entries.emplace_back(config_.store_key("environment"), std::move(*value));
  if (auto value = store_value(client, "ClerkState: Failed to serialize client"))
    entries.emplace_back(config_.store_key("client"), std::move(*value));
  config_.store->set_all(std::move(entries));
  environment_ = std::move(environment);
  derive(client);
  client_ = std::move(client);
}

std::optional<std::string> ClerkState::authorization_header() {
  if (authorization_header_) return authorization_header_;
  auto stored = config_.store->get(config_.store_key("authorization_header"));
  if (!stored || stored->is_null()) return std::nullopt;
  if (!stored->is_string()) {
    state_logger()->warn("Failed to parse stored authorization header");
    return std::nullopt;
  }
  authorization_header_ = stored->get<std::string>();
  return authorization_header_;
}

void ClerkState::set_authorization_header(std::optional<std::string> header) {
  authorization_header_ = header;
  config_.set_store_value("authorization_header", header ? Json(*header) : Json(nullptr));
}

bool ClerkState::should_emit_client_change(const ClientClient& client) const {
  if (!loaded_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kNotLoaded);
  return !client_ || !(*client_ == client);
}

std::optional<ClientSnapshot> ClerkState::emission() const {
  if (!client_) {
    state_logger()->error("ClerkState: Tried to emit state when no client available");
    return std::nullopt;
  }
  return ClientSnapshot{*client_, session_, user_, organization_};
}

ClientClient ClerkState::client() const {
  if (!loaded_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kNotLoaded);
  if (!client_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kMissingClient);
  return *client_;
}

ClientEnvironment ClerkState::environment() const {
  if (!loaded_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kNotLoaded);
  if (!environment_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kMissingEnvironment);
  return *environment_;
}

std::optional<ClientSession> ClerkState::session() const {
  if (!loaded_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kNotLoaded);
  return session_;
}

std::optional<ClientUser> ClerkState::user() const {
  if (!loaded_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kNotLoaded);
  return user_;
}

std::optional<ClientOrganization> ClerkState::organization() const {
  if (!loaded_) throw ClerkNotLoadedError(ClerkNotLoadedError::Kind::kNotLoaded);
  return organization_;
}

void SharedState::emit(const ClientSnapshot& s) {
  for (const auto& listener : listeners_) (*listener)(s.client, s.session, s.user, s.organization);
}

void SharedState::handle_client_update(ClientClient client) {
  std::lock_guard order(order_);
  auto snapshot = write([&](ClerkState& state) -> std::optional<ClientSnapshot> {
    const bool changed = !state.loaded() || state.should_emit_client_change(client);
    state.set_client(std::move(client));
    return changed && !listeners_.empty() ? state.emission() : std::nullopt;
  });
  if (snapshot) emit(*snapshot);
}

void SharedState::set_client(ClientClient client) {
  std::lock_guard order(order_);
  auto snapshot = write([&](ClerkState& state) -> std::optional<ClientSnapshot> {
    const bool changed = state.should_emit_client_change(client);  // throws before loading
    state.set_client(std::move(client));
    return changed && !listeners_.empty() ? state.emission() : std::nullopt;
  });
  if (snapshot) emit(*snapshot);
}

void SharedState::set_loaded(ClientEnvironment environment, ClientClient client) {
  std::lock_guard order(order_);
  auto snapshot = write([&](ClerkState& state) {
    state.set_records(std::move(environment), std::move(client));
    state.set_loaded();
    // Nobody to tell: no copies made (a load's client is large).
    return listeners_.empty() ? std::nullopt : state.emission();
  });
  if (snapshot) emit(*snapshot);
}

void SharedState::add_listener(Listener listener) {
  std::lock_guard order(order_);
  auto shared = std::make_shared<Listener>(std::move(listener));
  listeners_.push_back(shared);
  auto snapshot = read([](const ClerkState& state) -> std::optional<ClientSnapshot> {
    try {
      return ClientSnapshot{state.client(), state.session(), state.user(), state.organization()};
    } catch (const ClerkNotLoadedError&) {
      return std::nullopt;
    }
  });
  if (!snapshot) {
    log::get("quillon::clerk")->warn("Clerk: added listener before Clerk was loaded");
    return;
  }
  (*shared)(std::move(snapshot->client), std::move(snapshot->session), std::move(snapshot->user),
            std::move(snapshot->organization));
}

}  // namespace vornelith::quillon
