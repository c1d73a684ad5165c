#include "quillon/clerk.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/log.hpp"

namespace vornelith::quillon {
namespace {

auto logger() { return log::get("quillon::clerk"); }

const char* load_error_text(ClerkLoadError::Kind kind) {
  switch (kind) {
    case ClerkLoadError::Kind::kDevBrowserFailed: return "Failed to load development browser";
    case ClerkLoadError::Kind::kEnvironmentFailed: return "Failed to load Clerk environment";
    case ClerkLoadError::Kind::kClientFailed: return "Failed to load Clerk client";
  }
  return "";
}

template <class T>
std::optional<T> from_cache(const ClerkFapiConfiguration& config, std::string_view key, const char* failure) {
  auto stored = config.store->get(config.store_key(key));
  if (!stored) return std::nullopt;
  try {
    return read_tree<T>(*stored);
  } catch (const std::exception&) {
    logger()->error("{}", failure);
    return std::nullopt;
  }
}

}  // namespace

ClerkLoadError::ClerkLoadError(Kind kind) : std::runtime_error(load_error_text(kind)), kind_(kind) {}

ClerkFapiClient::ClerkFapiClient(ClerkFapiConfiguration config, std::shared_ptr<SharedState> state)
    : http_client_(std::make_shared<ClerkHttpClient>(state, config)), config_(std::move(config)), state_(std::move(state)) {}

apis::Configuration ClerkFapiClient::clerk_config() const {
  return {config_.base_url, config_.is_native ? std::optional<std::string>(config_.user_agent) : std::nullopt,
          http_client_};
}

DevBrowser ClerkFapiClient::create_dev_browser() const { return apis::create_dev_browser(clerk_config()); }

ClientEnvironment ClerkFapiClient::get_environment() const { return apis::get_environment(clerk_config()); }

ClientClientWrappedClient ClerkFapiClient::get_client() {
  auto body = apis::get_client(clerk_config());
  if (body.client) handle_client_update(*body.client);
  return body;
}

void ClerkFapiClient::handle_client_update(ClientClient client) { state_->handle_client_update(std::move(client)); }

void ClerkFapiClient::set_dev_browser_token_id(std::string token) { http_client_->set_dev_browser_token_id(std::move(token)); }

Clerk::Clerk(ClerkFapiConfiguration config)
    : config_(std::make_shared<const ClerkFapiConfiguration>(config)),
      state_(std::make_shared<SharedState>(config)),
      api_(std::make_shared<ClerkFapiClient>(std::move(config), state_)) {}

std::optional<ClientEnvironment> Clerk::load_environment_from_api() {
  try {
    return api_->get_environment();
  } catch (const apis::Error& e) {
    logger()->error("Clerk: Failed to load environment from API: {}", e.what());
    return std::nullopt;
  }
}

std::optional<ClientClient> Clerk::load_client_from_api() {
  try {
    return api_->get_client().response;
  } catch (const apis::Error& e) {
    const std::string line = fmt::format("Clerk: Failed to load client from API: {}", e.what());
    logger()->error("{}", line);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
}

void Clerk::load() {
  if (config_->publishable_key.instance_type == "development" && !config_->is_native) {
    try {
      api_->set_dev_browser_token_id(api_->create_dev_browser().id);
    } catch (const apis::Error&) {
      throw ClerkLoadError(ClerkLoadError::Kind::kDevBrowserFailed);
    }
  }
  auto environment = load_environment_from_api();
  auto client = load_client_from_api();
  if (!environment) environment = load_environment_from_cache();
  if (!client) client = load_client_from_cache();
  if (!environment) throw ClerkLoadError(ClerkLoadError::Kind::kEnvironmentFailed);
  if (!client) throw ClerkLoadError(ClerkLoadError::Kind::kClientFailed);
  set_loaded(std::move(*environment), std::move(*client));
}

void Clerk::add_listener(Listener listener) { state_->add_listener(std::move(listener)); }

void Clerk::set_client(ClientClient client) { state_->set_client(std::move(client)); }

void Clerk::set_loaded(ClientEnvironment environment, ClientClient client) {
  state_->set_loaded(std::move(environment), std::move(client));
}

ClientEnvironment Clerk::environment() const {
  return state_->read([](const ClerkState& s) { return s.environment(); });
}

ClientClient Clerk::client() const {
  return state_->read([](const ClerkState& s) { return s.client(); });
}

bool Clerk::loaded() const {
  return state_->read([](const ClerkState& s) { return s.loaded(); });
}

std::optional<ClientClient> Clerk::load_client_from_cache() const {
  return from_cache<ClientClient>(*config_, "client", "Failed to deserialize client from cache");
}

std::optional<ClientEnvironment> Clerk::load_environment_from_cache() const {
  return from_cache<ClientEnvironment>(*config_, "environment", "Failed to deserialize environment from cache");
}

std::optional<std::string> Clerk::get_client_authorization_header() {
  return state_->write([](ClerkState& s) { return s.authorization_header(); });
}

void Clerk::set_client_authorization_header(std::optional<std::string> header) {
  state_->write([&](ClerkState& s) { s.set_authorization_header(std::move(header)); });
}

}  // namespace vornelith::quillon
