#include "quillon/configuration.hpp"

#include "common/hash.hpp"
#include "common/utf8.hpp"

namespace vornelith::quillon {
namespace {

constexpr std::string_view kLivePrefix = "pk_live_";
constexpr std::string_view kTestPrefix = "pk_test_";

std::string_view third_part(std::string_view key) {
  for (int skip = 0; skip < 2; ++skip) {
    auto bar = key.find('_');
    if (bar == std::string_view::npos) return {};
    key.remove_prefix(bar + 1);
  }
  return key.substr(0, key.find('_'));
}

}  // namespace

std::string public_key_url(std::string_view key) {
  std::string piece(third_part(key));
  while (piece.size() % 4) piece += '=';
  auto decoded = base64url_decode(piece);
  if (!decoded || !utf8::is_valid(*decoded)) throw ConfigurationError("Failed to decode frontend API");
  return *decoded;
}

ClerkFapiConfiguration ClerkFapiConfiguration::new_with_store(std::string key,
                                                              std::optional<std::string> base_url_override,
                                                              std::optional<std::string> domain,
                                                              std::shared_ptr<Store> store,
                                                              std::optional<std::string> store_prefix, bool is_native) {
  const std::string_view head = std::string_view(key).substr(0, 8);
  if (key.size() < 8 || (head != kLivePrefix && head != kTestPrefix)) throw ConfigurationError(std::string(kInvalidKeyMessage));
  std::string decoded;
  try {
    decoded = public_key_url(key);
  } catch (const ConfigurationError&) {
    throw ConfigurationError(std::string(kInvalidKeyMessage));
  }
  if (decoded.empty() || decoded.back() != '$') throw ConfigurationError(std::string(kInvalidKeyMessage));

  ClerkFapiConfiguration config;
  const bool production = head == kLivePrefix;
  config.publishable_key.instance_type = production ? "production" : "development";
  std::string host = decoded.substr(0, decoded.size() - 1);
  if (base_url_override) config.publishable_key.frontend_api = std::move(*base_url_override);
  else if (!production || !domain) config.publishable_key.frontend_api = std::move(host);
  else config.publishable_key.frontend_api = "clerk." + *domain;
  const std::string& chosen = config.publishable_key.frontend_api;
  config.base_url = chosen.starts_with("http://") || chosen.starts_with("https://") ? chosen : "https://" + chosen;
  config.user_agent = std::string(kUserAgent);
  config.store = store ? std::move(store) : std::make_shared<DefaultStore>();
  config.store_prefix = store_prefix ? std::move(*store_prefix) : std::string(kDefaultStorePrefix);
  config.is_native = is_native;
  return config;
}

}  // namespace vornelith::quillon
