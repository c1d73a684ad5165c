#include "app/deep_link.hpp"

#include "accounts/forge_clients.hpp"

#include <boost/asio/post.hpp>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "events/payloads.hpp"
#include "state/database_slot.hpp"
#include "state/pending_connect_result.hpp"

namespace vornelith::app {
namespace {

constexpr std::string_view kScheme = "vornelith://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes that byte, "+" stays "+"; undecoded when the result is not UTF-8.
std::string percent_decode(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return utf8::is_valid(out) ? out : std::string(value);
}

std::optional<std::string> param(const DeepLinkParams& link, const char* key) {
  auto it = link.parameters.find(key);
  if (it == link.parameters.end()) return std::nullopt;
  return it->second;
}

// Consumes the live linking flow of this provider, if there is one.
bool take_connect_flow(state::AppState& app, const std::string& provider) {
  std::lock_guard lock(app.connect_flows->mutex);
  auto& flows = app.connect_flows->expires;
  auto now = std::chrono::steady_clock::now();
  std::erase_if(flows, [&](const auto& f) { return f.second <= now; });
  return flows.erase(provider) > 0;
}

void store_connect_token(state::AppState& app, const DeepLinkParams& link, const std::string& provider,
                         const std::string& hostname) {
  auto logger = log::get("vornelith::app::deep_link");
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return;
  const db::Database& db = *app.database_slot->database;
  auto label = param(link, "label");
  auto username = param(link, "username");
  auto refresh_token = param(link, "refresh_token");
  std::vector<db::ForgeTokenRow> accounts;
  try {
    accounts = db::get_forge_tokens_for_hostname(db, hostname);
  } catch (...) {
  }
  for (const auto& account : accounts) {
    if (account.forge_type != provider || account.label != label) continue;
    db::ForgeTokenUpdate update;
    update.token = *link.token;
    update.label = label;
    update.username = username;
    update.refresh_token = refresh_token;
    // A new refresh token without a user name belongs to a sign-in that names no user.
    if (refresh_token && !username) update.username = std::string();
    try {
      db::update_forge_token(db, account.id, update);
      logger->info("connect: updated {} token for {}", provider, hostname);
    } catch (...) {
      logger->error("connect: failed to update token: {}", to_error(std::current_exception()).display());
    }
    return;
  }
  db::NewForgeToken token{new_uuid_v4(), hostname, provider, *link.token, label, username, refresh_token, std::nullopt};
  try {
    db::create_forge_token(db, token);
    logger->info("connect: stored {} token for {}", provider, hostname);
  } catch (...) {
    logger->error("connect: failed to store token: {}", to_error(std::current_exception()).display());
  }
}

void run_connect(state::AppState& app, const DeepLinkParams& link) {
  auto logger = log::get("vornelith::app::deep_link");
  std::string provider = param(link, "provider").value_or("");
  if (!link.token) {
    logger->warn("connect deep link missing token");
    return;
  }
  std::string hostname = param(link, "hostname").value_or("");
  if (provider.empty() || hostname.empty()) {
    logger->warn("connect deep link missing provider or hostname");
    return;
  }
  // Any web page can open a link; only one that answers a flow the user started may change an
  // account. The query (with its token) stays out of the log.
  if (!take_connect_flow(app, provider)) {
    logger->warn("Ignoring connect deep link for {} on {}: no linking flow is pending", provider, hostname);
    return;
  }
  store_connect_token(app, link, provider, hostname);
  codec::Json payload = events::ConnectCompletedPayload{provider, hostname, param(link, "label")}.to_json_value();
  {
    std::lock_guard lock(app.pending_connect_result->mutex);
    app.pending_connect_result->result = payload;
  }
  events::emit_local_event(*app.events, "connect:completed", payload);
  // A freshly connected account is reported again at its next failure, without waiting.
  accounts::account_health::clear_all_auth_cooldowns();
  events::emit_event(*app.events, "forge:tokens_changed", codec::Json());
}

}  // namespace

std::optional<DeepLinkParams> parse_vornelith_uri(std::string_view text) {
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  size_t q = rest.find('?');
  std::string_view action = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  while (action.ends_with('/')) action.remove_suffix(1);
  DeepLinkParams link;
  link.action = std::string(action);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(piece.substr(0, eq));
    std::string value = percent_decode(piece.substr(eq + 1));
    if (key == "code") {
      link.code = std::move(value);
    } else if (key == "token") {
      link.token = std::move(value);
    } else {
      link.parameters[key] = std::move(value);
    }
  }
  return link;
}

void run_deep_link(state::AppState& app, const DeepLinkParams& link) {
  if (link.action == "auth") {
    if (link.token) {
      std::lock_guard lock(app.pending_auth_ticket->mutex);
      app.pending_auth_ticket->ticket = link.token;
    }
    events::emit_local_event(*app.events, "auth:ticket-received",
                             codec::encode(events::AuthTicketReceivedPayload{link.token}));
  } else if (link.action == "share") {
    events::emit_local_event(*app.events, "share:link-opened",
                             codec::encode(events::ShareLinkOpenedPayload{link.code, link.token}));
  } else if (link.action == "connect") {
    run_connect(app, link);
  } else {
    log::get("vornelith::app::deep_link")->warn("Unknown deep link action: {}", link.action);
  }
}

void handle_deep_link(state::AppState& app, DeepLinkParams link) {
  if (auto runtime = app.runtime.lock()) {
    boost::asio::post(runtime->blocking(), [app, link = std::move(link)]() mutable { run_deep_link(app, link); });
  } else {
    run_deep_link(app, link);
  }
}

bool exec_needs_no_quoting(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= ' ' || std::string_view("\"'\\><~|&;$*?#()`%=").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

namespace {

std::string exec_argument(const std::string& path) {
  if (exec_needs_no_quoting(path)) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void register_deep_link_scheme(const std::filesystem::path& data_home, const std::filesystem::path& executable) {
  const auto entry = data_home / kHandlerEntry;
  std::string exec = exec_argument(executable.string());
  // A desktop entry escapes backslashes once more in its string values.
  std::string escaped;
  for (char c : exec) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  std::filesystem::create_directories(entry.parent_path());
  fs::atomic_write(entry,
                   "[Desktop Entry]\nType=Application\nName=Vornelith\nExec=" + escaped +
                       " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/vornelith;\n",
                   0644);
  ProcessOptions options;
  options.argv = {"xdg-mime", "default", "vornelith-handler.desktop", "x-scheme-handler/vornelith"};
  options.timeout = std::chrono::seconds(10);
  try {
    ProcessResult result = run_process(options);
    if (!result.success()) throw Error::environmental("xdg-mime failed: " + result.err);
  } catch (const SpawnError&) {
    // No xdg-utils: the entry alone still lets desktops that read it find the handler.
  }
}

void repair_handler_entry(const std::filesystem::path& data_home, const std::filesystem::path& executable) {
  try {
    const auto entry = data_home / kHandlerEntry;
    const std::string path = executable.string();
    if (!exec_needs_no_quoting(path)) return;
    std::string content = fs::read_file(entry);
    const std::string quoted = "Exec=\"" + path + "\"";
    const std::string plain = "Exec=" + path;
    std::string repaired;
    size_t at = 0;
    for (size_t hit; (hit = content.find(quoted, at)) != std::string::npos; at = hit + quoted.size())
      repaired += content.substr(at, hit - at) + plain;
    repaired += content.substr(at);
    if (repaired != content) fs::atomic_write(entry, repaired, 0644);
  } catch (...) {
  }
}

bool handle_first_link(state::AppState& app, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (auto link = parse_vornelith_uri(arg)) {
      handle_deep_link(app, std::move(*link));
      return true;
    }
  }
  return false;
}

}  // namespace vornelith::app
