#pragma once
// The sign-in client's configuration, derived from the instance's publishable key: where the
// Frontend API lives, the instance type, the user agent, the store and its key prefix, and whether
// the client presents itself as native. Immutable once built; copies share one store.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillon/store.hpp"

namespace vornelith::quillon {

inline constexpr std::string_view kUserAgent = "quillon/0.2.0";
inline constexpr std::string_view kDefaultStorePrefix = "ClerkFapi:";
inline constexpr std::string_view kInvalidKeyMessage = "Publishable key not valid.";

// A failure of the configuration: a plain message.
class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PublishableKey {
  std::string instance_type;  // "production" or "development"
  std::string frontend_api;   // the chosen host; a scheme only when the override had one
};

// The decoded text of the key's third "_"-separated part (padding added, URL-safe base64,
// canonical, UTF-8). Throws ConfigurationError "Failed to decode frontend API".
std::string public_key_url(std::string_view key);

struct ClerkFapiConfiguration {
  std::string base_url;
  PublishableKey publishable_key;
  std::string user_agent;
  std::shared_ptr<Store> store;
  std::string store_prefix;
  bool is_native = false;

  // Throws ConfigurationError "Publishable key not valid." for every malformed key; nothing is
  // written anywhere then.
  static ClerkFapiConfiguration new_with_store(std::string key, std::optional<std::string> base_url_override,
                                               std::optional<std::string> domain, std::shared_ptr<Store> store,
                                               std::optional<std::string> store_prefix, bool is_native);

  // The store key of an entry ("client", "environment", "authorization_header").
  std::string store_key(std::string_view key) const { return store_prefix + std::string(key); }
  void set_store_value(std::string_view key, Json value) const { store->set(store_key(key), std::move(value)); }
};

}  // namespace vornelith::quillon
