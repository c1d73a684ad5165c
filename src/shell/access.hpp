#pragma once
// The access table of the shell's plugin commands ("plugin:<plugin>|<command>"): which of them a
// page may call, from which window and web view and kind of page, and within which limits on URLs.
// One capability grants the "main" window's embedded interface (local pages only) a closed list of
// commands; nothing else is granted. The program's own commands are not looked up here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::shell::access {

// Where the calling page comes from: the interface the shell serves itself (local), or a page
// loaded from an address (remote).
struct PageOrigin {
  bool local = true;
  std::string url;  // for a remote page
};

// Limits that travel with a grant: "url" patterns allowed and denied.
struct ScopeSet {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CommandGrant {
  // The kind of page that may use the grant: local, or remote pages whose URL matches the pattern.
  std::optional<std::string> remote_url_pattern;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<uint64_t> scope_id;  // the grant's entry in command_scopes
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<uint64_t, ScopeSet> command_scopes;
  std::map<std::string, ScopeSet, std::less<>> global_scopes;
  bool own_commands_checked = false;
};

// The program's table, built once.
const AccessTable& access_table();

struct AccessResult {
  bool admitted = false;
  bool own_command = false;              // not a plugin command: never looked up
  std::vector<const CommandGrant*> grants;  // the matching grants of an admitted plugin command
  std::string refusal;                   // "Command <name> not allowed by ACL"
  std::string plugin;                    // of a plugin command
  std::string command;
};

// The access test for one command a page invokes.
AccessResult check_command_access(const AccessTable& table, std::string_view command_name,
                                  std::string_view window_label, std::string_view webview_label,
                                  const PageOrigin& origin);

// The limits of an admitted call: the command scopes of its grants, then its plugin's global scope.
std::vector<ScopeSet> scopes_of(const AccessTable& table, const AccessResult& access);

// A glob over the whole text, case-sensitive: "*" any run of characters (also "/"), "?" any one.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the HTTP plugin may fetch `url` within these limits ("url" patterns read as URL patterns,
// an absent search, fragment or path widened to any). Refused: "url not allowed on the configured
// scope: <url>".
bool http_url_allowed(const std::vector<ScopeSet>& scopes, std::string_view url);

// Whether the opener may open `url` within these limits ("url" patterns as globs over the whole URL).
// Refused: "Not allowed to open url <url>".
bool opener_url_allowed(const std::vector<ScopeSet>& scopes, std::string_view url);

}  // namespace vornelith::shell::access
