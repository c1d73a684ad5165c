#include "shell/access.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>

namespace vornelith::shell::access {

namespace {

struct PluginGrants {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The commands granted to the "main" window's interface, by plugin: each plugin's default set,
// and for the window plugin also what the title bar and its drag regions use.
const PluginGrants kGranted[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "set_decorations", "start_dragging", "theme", "title", "unmaximize"}},
    {"clerk", {"get_client_authorization_header", "initialize", "set_client_authorization_header"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

AccessTable build_table() {
  AccessTable table;
  uint64_t next_scope = 0;
  for (const auto& group : kGranted) {
    for (std::string_view command : group.commands) {
      CommandGrant grant;
      grant.window_patterns = {"main"};
      if (group.plugin == "http") {
        grant.scope_id = next_scope;
        table.command_scopes[next_scope++] = ScopeSet{{"https://*"}, {}};
      }
      std::string key = "plugin:" + std::string(group.plugin) + "|" + std::string(command);
      table.allowed[key].push_back(std::move(grant));
    }
  }
  table.global_scopes["opener"] = ScopeSet{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return table;
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const PageOrigin& origin) {
  if (grant.remote_url_pattern) {
    if (origin.local || !glob_match(*grant.remote_url_pattern, origin.url)) return false;
  } else if (!origin.local) {
    return false;
  }
  for (const auto& p : grant.webview_patterns)
    if (glob_match(p, webview_label)) return true;
  for (const auto& p : grant.window_patterns)
    if (glob_match(p, window_label)) return true;
  return false;
}

// One URL split into the parts a URL pattern compares; the scheme and host lower-cased, the
// scheme's default port dropped.
struct UrlParts {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<UrlParts> split_url(std::string_view url, bool pattern) {
  UrlParts parts;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  parts.protocol = pattern ? std::string(url.substr(0, colon)) : lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      size_t c = info.find(':');
      parts.username = std::string(info.substr(0, c));
      if (c != std::string_view::npos) parts.password = std::string(info.substr(c + 1));
    }
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
      parts.port = std::string(authority.substr(port_colon + 1));
      authority = authority.substr(0, port_colon);
    }
    parts.hostname = pattern ? std::string(authority) : lower(authority);
    if (!pattern && ((parts.protocol == "https" && parts.port == "443") ||
                     (parts.protocol == "http" && parts.port == "80")))
      parts.port.clear();
    if (!pattern && parts.pathname.empty() && rest.empty()) parts.pathname = "/";
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.hash = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    parts.search = std::string(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  if (!rest.empty()) parts.pathname = std::string(rest);
  return parts;
}

// A URL pattern in constructor-string form, widened as the HTTP plugin reads it: an absent or
// empty search or fragment, and an absent, empty or "/" path, match anything; the user name and
// password are not limited; a port left out matches only the scheme's default port.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto p = split_url(pattern, true);
  auto u = split_url(url, false);
  if (!p || !u) return false;
  if (p->search.empty()) p->search = "*";
  if (p->hash.empty()) p->hash = "*";
  if (p->pathname.empty() || p->pathname == "/") p->pathname = "*";
  return glob_match(p->protocol, u->protocol) && glob_match(p->hostname, u->hostname) &&
         glob_match(p->port, u->port) && glob_match(p->pathname, u->pathname) &&
         glob_match(p->search, u->search) && glob_match(p->hash, u->hash);
}

template <class Match>
bool scopes_allow(const std::vector<ScopeSet>& scopes, std::string_view url, Match match) {
  for (const auto& s : scopes)
    for (const auto& d : s.deny)
      if (match(d, url)) return false;
  for (const auto& s : scopes)
    for (const auto& a : s.allow)
      if (match(a, url)) return true;
  return false;
}

}  // namespace

const AccessTable& access_table() {
  static const AccessTable table = build_table();
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

AccessResult check_command_access(const AccessTable& table, std::string_view command_name,
                                  std::string_view window_label, std::string_view webview_label,
                                  const PageOrigin& origin) {
  AccessResult result;
  if (!command_name.starts_with("plugin:")) {
    // The program's own commands go to the command table from whichever page.
    result.admitted = !table.own_commands_checked;
    result.own_command = true;
    if (result.admitted) return result;
  } else {
    std::string_view rest = command_name.substr(7);
    size_t bar = rest.find('|');
    result.plugin = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) result.command = std::string(rest.substr(bar + 1));
  }
  const std::string refusal = "Command " + std::string(command_name) + " not allowed by ACL";
  if (table.denied.find(command_name) != table.denied.end()) {
    result.admitted = false;
    result.refusal = refusal;
    return result;
  }
  auto it = table.allowed.find(command_name);
  if (it != table.allowed.end()) {
    for (const auto& grant : it->second)
      if (grant_matches(grant, window_label, webview_label, origin)) result.grants.push_back(&grant);
  }
  result.admitted = !result.grants.empty();
  if (!result.admitted) result.refusal = refusal;
  return result;
}

std::vector<ScopeSet> scopes_of(const AccessTable& table, const AccessResult& access) {
  std::vector<ScopeSet> out;
  for (const auto* grant : access.grants) {
    if (!grant->scope_id) continue;
    auto it = table.command_scopes.find(*grant->scope_id);
    if (it != table.command_scopes.end()) out.push_back(it->second);
  }
  auto global = table.global_scopes.find(access.plugin);
  if (global != table.global_scopes.end()) out.push_back(global->second);
  return out;
}

bool http_url_allowed(const std::vector<ScopeSet>& scopes, std::string_view url) {
  return scopes_allow(scopes, url, url_pattern_matches);
}

bool opener_url_allowed(const std::vector<ScopeSet>& scopes, std::string_view url) {
  return scopes_allow(scopes, url, [](std::string_view pattern, std::string_view text) {
    return glob_match(pattern, text);
  });
}

}  // namespace vornelith::shell::access
