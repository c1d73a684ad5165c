#include "quillon/bridge.hpp"

#include "common/log.hpp"

namespace vornelith::quillon {
namespace {

auto logger() { return log::get("quillon::clerk"); }

BridgeReply failure(std::string text) { return {false, Json(std::move(text))}; }

}  // namespace

ClerkBridge::ClerkBridge(BridgeOptions options) : options_(std::move(options)) {}

std::shared_ptr<Clerk> ClerkBridge::clerk() {
  std::lock_guard lock(setup_mutex_);
  if (clerk_) return clerk_;
  std::string key = options_.publishable_key ? options_.publishable_key() : std::string();
  try {
    auto config = ClerkFapiConfiguration::new_with_store(key, std::nullopt, std::nullopt, options_.store, std::nullopt, true);
    clerk_ = std::make_shared<Clerk>(std::move(config));
    key_ = std::move(key);
  } catch (const ConfigurationError&) {
    if (!warned_key_) logger()->warn("Clerk: the publishable key is not valid; sign-in stays off until one is set");
    warned_key_ = true;
  }
  return clerk_;
}

BridgeReply ClerkBridge::run(std::string_view command, const Json& args) {
  if (command == "initialize") return initialize();
  if (command == "get_client_authorization_header") return get_client_authorization_header();
  if (command == "set_client_authorization_header") return set_client_authorization_header(args);
  return failure("Command " + std::string(command) + " not found");
}

BridgeReply ClerkBridge::initialize() {
  auto clerk = this->clerk();
  if (!clerk) return failure(std::string(kInvalidKeyMessage));
  {
    std::lock_guard lock(init_mutex_);
    if (!clerk->loaded()) {
      try {
        clerk->load();
      } catch (const ClerkLoadError& e) {
        return failure(e.what());
      }
      clerk->add_listener([this](ClientClient client, std::optional<ClientSession> session,
                                 std::optional<ClientUser> user, std::optional<ClientOrganization> organization) {
        on_client(std::move(client), std::move(session), std::move(user), std::move(organization));
      });
      handling_events_ = true;
    }
  }
  Json result = Json::object();
  try {
    auto client = clerk->client();
    auto environment = clerk->environment();
    result["environment"] = write_tree(environment);
    result["client"] = write_tree(client);
  } catch (const ClerkNotLoadedError& e) {
    return failure(e.what());
  }
  result["publishableKey"] = key_;
  return {true, std::move(result)};
}

BridgeReply ClerkBridge::get_client_authorization_header() {
  auto clerk = this->clerk();
  if (!clerk) return failure(std::string(kInvalidKeyMessage));
  auto header = clerk->get_client_authorization_header();
  return {true, header ? Json(*header) : Json(nullptr)};
}

BridgeReply ClerkBridge::set_client_authorization_header(const Json& args) {
  auto clerk = this->clerk();
  if (!clerk) return failure(std::string(kInvalidKeyMessage));
  std::optional<std::string> header;
  if (args.is_object()) {
    auto it = args.find("header");
    if (it != args.end() && it->is_string()) header = it->get<std::string>();
    else if (it != args.end() && !it->is_null())
      return failure("invalid args `header` for command `set_client_authorization_header`: expected a string or null");
  }
  clerk->set_client_authorization_header(std::move(header));
  return {true, Json(nullptr)};
}

void ClerkBridge::on_client(ClientClient client, std::optional<ClientSession> session, std::optional<ClientUser> user,
                            std::optional<ClientOrganization> organization) {
  Json payload = Json::object();
  payload["client"] = write_tree(client);
  payload["session"] = session ? write_tree(*session) : Json(nullptr);
  payload["user"] = user ? write_tree(*user) : Json(nullptr);
  payload["organization"] = organization ? write_tree(*organization) : Json(nullptr);
  Json event = {{"source", kBridgeSenderMark}, {"payload", std::move(payload)}};
  try {
    if (options_.send_event) options_.send_event(event);
  } catch (const std::exception& e) {
    logger()->warn("Clerk: sending {} failed: {}", kAuthEventName, e.what());
  }
}

void ClerkBridge::handle_event(const Json& event) {
  if (!handling_events_) return;
  if (!event.is_object()) return;
  auto source = event.find("source");
  auto payload = event.find("payload");
  if (source == event.end() || !source->is_string() || payload == event.end() || !payload->is_object()) return;
  auto client_json = payload->find("client");
  if (client_json == payload->end()) return;
  ClientClient client;
  try {
    client = read_tree<ClientClient>(*client_json);
    // The others are not used, but an event with one of the wrong form does not parse.
    auto present = [&](const char* key) -> const Json* {
      auto it = payload->find(key);
      return it == payload->end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* v = present("session")) read_tree<ClientSession>(*v);
    if (auto* v = present("user")) read_tree<ClientUser>(*v);
    if (auto* v = present("organization")) read_tree<ClientOrganization>(*v);
  } catch (const std::exception&) {
    return;
  }
  if (source->get_ref<const std::string&>() == kBridgeSenderMark) return;
  // The event carries session tokens: only who sent it and which client it names are logged.
  logger()->debug("Clerk: {} from {} for client {}", kAuthEventName, source->get_ref<const std::string&>(), client.id);
  auto clerk = this->clerk();
  if (!clerk) return;
  try {
    clerk->set_client(std::move(client));
  } catch (const std::exception&) {
  }
}

}  // namespace vornelith::quillon
