#include "agent_setup/agent_mcp_config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "pty/codex_rollouts.hpp"

namespace vornelith::agent_setup {

namespace stdfs = std::filesystem;
using codec::Json;

namespace {

auto logger() { return log::get("vornelith::agent_mcp_config"); }

// What an agent program printed, with the token masked: a refusal may echo its arguments.
std::string masked_output(const std::string& bytes, const AgentMcpContext& ctx) {
  std::string text = utf8::to_valid(bytes);
  if (ctx.token.empty()) return text;
  for (size_t at = text.find(ctx.token); at != std::string::npos; at = text.find(ctx.token, at))
    text.replace(at, ctx.token.size(), "***");
  return text;
}

std::optional<stdfs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return stdfs::path(h);
}

// Missing directories are made 0700 one by one; existing ones keep their mode. Failures show in
// the write that follows.
void create_missing_dirs(const stdfs::path& dir) {
  std::error_code ec;
  if (dir.empty() || stdfs::is_directory(dir, ec)) return;
  create_missing_dirs(dir.parent_path());
  if (stdfs::create_directory(dir, ec)) ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::string builtin_server_address(uint16_t port) { return fmt::format("http://localhost:{}/mcp", port); }

ProcessResult run_agent_program(const std::string& program, const std::vector<std::string>& args,
                                const std::optional<stdfs::path>& cwd, std::chrono::milliseconds limit,
                                ProcessOptions::AtOurEnd at_our_end) {
  ProcessOptions options;
  options.at_our_end = at_our_end;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.env[std::string(kToolServerTokenVar)] = std::nullopt;
  options.timeout = limit;
  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const SpawnError& e) {
    throw Error::internal(fmt::format("Failed to run {}: {}", program, e.what()));
  }
  if (result.timed_out) {
    result.err += fmt::format("\n(stopped after {} s)", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return result;
}

// ---- JSON settings files ----

Json read_json_file(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec) && !ec) return Json::object();
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Read {}: {}", path.string(), e.what()));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw Error::internal(fmt::format("{} is not valid JSON: {}", path.string(), e.what()));
  }
}

void write_settings_text(const stdfs::path& path, std::string_view text) {
  std::error_code ec;
  stdfs::path target = path;
  if (stdfs::is_symlink(path, ec)) {
    auto resolved = stdfs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  create_missing_dirs(target.parent_path());
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  try {
    fs::atomic_write(target, text, mode);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Write {}: {}", path.string(), e.what()));
  }
}

void write_json_file(const stdfs::path& path, const Json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const Json::exception& e) {
    throw Error::internal(fmt::format("JSON serialize: {}", e.what()));
  }
  write_settings_text(path, text);
}

bool swap_remove_member(Json& object, std::string_view key) {
  if (!object.is_object() || !object.contains(key)) return false;
  Json rebuilt = Json::object();
  std::string last;
  for (auto it = object.begin(); it != object.end(); ++it) last = it.key();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) {
      if (last != key) rebuilt[last] = object[last];
    } else if (it.key() != last) {
      rebuilt[it.key()] = it.value();
    }
  }
  object = std::move(rebuilt);
  return true;
}

// ---- Locations ----

namespace {

// A variable naming a directory; unset or empty counts as unset, as the agents read it.
std::optional<stdfs::path> dir_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return stdfs::path(value);
}

}  // namespace

std::optional<stdfs::path> opencode_config_dir() {
  if (auto xdg = dir_from_env("XDG_CONFIG_HOME")) return *xdg / "opencode";
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".config" / "opencode";
}

std::optional<stdfs::path> claude_code_config_dir() {
  if (auto dir = dir_from_env("CLAUDE_CONFIG_DIR")) return dir;
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".claude";
}

std::optional<stdfs::path> claude_code_settings_path() {
  auto dir = claude_code_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

std::optional<stdfs::path> claude_code_state_path() {
  if (auto dir = dir_from_env("CLAUDE_CONFIG_DIR")) return *dir / ".claude.json";
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".claude.json";
}

std::optional<stdfs::path> gemini_cli_settings_path() {
  auto root = dir_from_env("GEMINI_CLI_HOME");
  if (!root) root = home();
  if (!root) return std::nullopt;
  return *root / ".gemini" / "settings.json";
}

std::optional<stdfs::path> codex_config_path() {
  auto dir = pty::codex_storage::codex_home();
  if (!dir) return std::nullopt;
  return *dir / "config.toml";
}

// ---- Registration ----

namespace {

const std::string kName(kBuiltinToolServerName);

// The header value each agent fills from the agent process's environment when it connects.
std::string token_header() { return fmt::format("Bearer ${{{}}}", kToolServerTokenVar); }
std::string opencode_token_header() { return fmt::format("Bearer {{env:{}}}", kToolServerTokenVar); }

bool is_cli_agent(const std::string& type) { return type == "claude-code" || type == "gemini-cli" || type == "codex"; }

const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool string_member_is(const Json* object, const std::string& key, const std::string& want) {
  const Json* value = object ? member(*object, key) : nullptr;
  return value && value->is_string() && value->get<std::string>() == want;
}

// Claude Code's and Gemini CLI's entry: {"type": "http", "url": ..., "headers": {"Authorization": ...}}.
Registration registration_in(const Json& doc, const std::string& address) {
  const Json* servers = member(doc, "mcpServers");
  const Json* entry = servers ? member(*servers, kName) : nullptr;
  if (!entry) return Registration::Missing;
  const bool current = string_member_is(entry, "type", "http") && string_member_is(entry, "url", address) &&
                       string_member_is(member(*entry, "headers"), "Authorization", token_header());
  return current ? Registration::Current : Registration::Stale;
}

Registration json_registration(const std::optional<stdfs::path>& file, const std::string& address) {
  if (!file) return Registration::Missing;
  Json doc;
  try {
    doc = read_json_file(*file);
  } catch (const Error&) {
    return Registration::Missing;
  }
  return registration_in(doc, address);
}

Registration codex_registration(const std::string& address) {
  auto file = codex_config_path();
  std::error_code ec;
  if (!file || !stdfs::exists(*file, ec)) return Registration::Missing;
  toml::table doc;
  try {
    doc = toml::parse(fs::read_file(*file));
  } catch (const std::exception&) {
    return Registration::Missing;
  }
  const toml::table* entry = doc["mcp_servers"][kName].as_table();
  if (!entry) return Registration::Missing;
  const bool current = (*entry)["url"].value<std::string>() == address &&
                       (*entry)["bearer_token_env_var"].value<std::string>() == std::string(kToolServerTokenVar) &&
                       !entry->contains("bearer_token");
  return current ? Registration::Current : Registration::Stale;
}

std::vector<std::string> removal_args(const std::string& agent_type) {
  if (agent_type == "codex") return {"mcp", "remove", kName};
  // Without a scope these two work on the project of the working directory.
  return {"mcp", "remove", "--scope", "user", kName};
}

// Claude Code keeps copies of its state file; one taken while the server was registered still
// names it (and, from an earlier release, held the token itself).
void scrub_claude_backups(const AgentMcpContext& ctx) {
  auto dir = claude_code_config_dir();
  if (!dir) return;
  std::error_code ec;
  for (const auto& item : stdfs::directory_iterator(*dir / "backups", ec)) {
    if (!item.is_regular_file(ec)) continue;
    Json doc;
    try {
      doc = read_json_file(item.path());
    } catch (const Error&) {
      continue;
    }
    if (!doc.is_object()) continue;
    bool changed = false;
    if (auto servers = doc.find("mcpServers"); servers != doc.end() && servers->is_object())
      changed = servers->erase(kName) > 0;
    std::string text = doc.dump(2);
    if (!ctx.token.empty()) {
      const std::string reference = fmt::format("${{{}}}", kToolServerTokenVar);
      for (size_t at = text.find(ctx.token); at != std::string::npos; at = text.find(ctx.token, at)) {
        text.replace(at, ctx.token.size(), reference);
        changed = true;
      }
    }
    if (!changed) continue;
    try {
      write_settings_text(item.path(), text);
    } catch (const Error& e) {
      logger()->warn("Failed to clean Claude Code backup {}: {}", item.path().string(), e.message());
    }
  }
}

}  // namespace

Registration cli_registration(const std::string& agent_type, const AgentMcpContext& ctx) {
  const std::string address = builtin_server_address(ctx.port);
  if (agent_type == "claude-code") return json_registration(claude_code_state_path(), address);
  if (agent_type == "gemini-cli") return json_registration(gemini_cli_settings_path(), address);
  if (agent_type == "codex") return codex_registration(address);
  return Registration::Missing;
}

void ensure_via_cli(const std::string& agent_type, const std::string& executable,
                    const std::vector<std::string>& add_args, const AgentMcpContext& ctx) {
  const Registration found = cli_registration(agent_type, ctx);
  if (found == Registration::Current) {
    logger()->debug("MCP config already current for {}", executable);
    return;
  }
  if (found == Registration::Stale) {
    logger()->info("MCP config for {} is stale; repairing", executable);
    try {
      remove_via_cli(agent_type, executable, ctx);
    } catch (const Error& e) {
      logger()->warn("Failed to remove MCP config for {} ({}): {}", agent_type, executable, e.message());
    }
  }
  ProcessResult added = run_agent_program(executable, add_args, std::nullopt, ctx.program_limit);
  if (!added.success()) {
    logger()->error("Failed to add Vornelith MCP config via CLI ({}); tools will be unavailable in this agent: {}",
                    executable, masked_output(added.err, ctx));
    return;
  }
  logger()->info("Added Vornelith MCP config for {} via CLI", executable);
}

void remove_via_cli(const std::string& agent_type, const std::string& executable, const AgentMcpContext& ctx) {
  if (cli_registration(agent_type, ctx) == Registration::Missing) {
    logger()->debug("No Vornelith MCP entry found for {}", executable);
  } else {
    ProcessResult result =
        run_agent_program(executable, removal_args(agent_type), std::nullopt, ctx.program_limit,
                          ProcessOptions::AtOurEnd::Finishes);
    if (!result.success()) {
      logger()->warn("Failed to remove Vornelith MCP config via CLI ({}): {}", executable,
                     masked_output(result.err.empty() ? result.out : result.err, ctx));
    } else {
      logger()->info("Removed Vornelith MCP config for {} via CLI", executable);
    }
  }
  if (agent_type == "claude-code") scrub_claude_backups(ctx);
}

namespace {

std::string read_opencode_text(const stdfs::path& file) {
  try {
    return fs::read_file(file);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to read opencode config: {}", e.what()));
  }
}

void ensure_opencode(const AgentMcpContext& ctx) {
  auto dir = opencode_config_dir();
  if (!dir) return;
  const stdfs::path file = *dir / "opencode.json";
  const std::string address = builtin_server_address(ctx.port);
  Json doc = Json::object();
  std::error_code ec;
  if (stdfs::exists(file, ec)) {
    std::string text = read_opencode_text(file);
    try {
      doc = Json::parse(text);
    } catch (const Json::exception& e) {
      throw Error::internal(fmt::format("opencode config is not valid JSON: {}", e.what()));
    }
    if (!doc.is_object()) doc = Json::object();
  }
  const Json* servers = member(doc, "mcp");
  const Json* entry = servers ? member(*servers, kName) : nullptr;
  if (entry && string_member_is(entry, "url", address) &&
      string_member_is(member(*entry, "headers"), "Authorization", opencode_token_header())) {
    logger()->debug("MCP config already present for opencode");
    return;
  }
  if (!doc.contains("mcp") || !doc["mcp"].is_object()) doc["mcp"] = Json::object();
  doc["mcp"][kName] =
      Json{{"type", "remote"}, {"url", address}, {"headers", Json{{"Authorization", opencode_token_header()}}}};
  write_opencode_config(file, doc);
  logger()->info("Added Vornelith MCP config for opencode at \"{}\"", file.string());
}

}  // namespace

void write_opencode_config(const stdfs::path& file, const Json& doc) {
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const Json::exception& e) {
    throw Error::internal(fmt::format("Failed to serialize opencode config: {}", e.what()));
  }
  try {
    write_settings_text(file, text);
  } catch (const Error& e) {
    throw Error::internal(fmt::format("Failed to write opencode config: {}", e.message()));
  }
}

void remove_opencode() {
  auto dir = opencode_config_dir();
  if (!dir) return;
  const stdfs::path file = *dir / "opencode.json";
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return;
  std::string text = read_opencode_text(file);
  Json doc = Json::object();
  try {
    doc = Json::parse(text);
  } catch (const Json::exception&) {
    doc = Json::object();
  }
  if (!doc.is_object() || !doc.contains("mcp") || !doc["mcp"].is_object() || !doc["mcp"].contains(kName)) {
    logger()->debug("No Vornelith MCP entry found in opencode config");
    return;
  }
  swap_remove_member(doc["mcp"], kName);
  write_opencode_config(file, doc);
  logger()->info("Removed Vornelith MCP config from opencode at \"{}\"", file.string());
}

void ensure_user_mcp_config(const std::string& agent_type, const std::string& executable, const AgentMcpContext& ctx) {
  const std::string address = builtin_server_address(ctx.port);
  // Each entry names the token's variable, which the agents fill in when they connect; the
  // token itself is on no command line and in no agent's file.
  if (agent_type == "claude-code" || agent_type == "gemini-cli") {
    ensure_via_cli(agent_type, executable,
                   {"mcp", "add", "--transport", "http", "--scope", "user", kName, address, "--header",
                    "Authorization: " + token_header()},
                   ctx);
  } else if (agent_type == "codex") {
    ensure_via_cli(agent_type, executable,
                   {"mcp", "add", kName, "--url", address, "--bearer-token-env-var", std::string(kToolServerTokenVar)},
                   ctx);
  } else if (agent_type == "opencode") {
    ensure_opencode(ctx);
  } else {
    logger()->debug("No MCP config ensurer for agent type: {}", agent_type);
  }
}

namespace {

// Codex and Gemini CLI keep the approval inside the server's entry, which their `mcp add`
// writes without it.
bool approval_in_entry(const std::string& type) { return type == "codex" || type == "gemini-cli"; }

}  // namespace

void ensure_user_mcp_configs(const std::vector<agents::AgentProgram>& programs, const AgentMcpContext& ctx) {
  std::set<std::string> seen;
  for (const auto& program : programs) {
    if (!seen.insert(program.agent_type).second) continue;
    try {
      ensure_user_mcp_config(program.agent_type, program.executable_path, ctx);
    } catch (const std::exception& e) {
      logger()->warn("Failed to ensure MCP config for {} ({}): {}", program.agent_type, program.executable_path,
                     error_chain(e));
      continue;
    }
    if (!program.auto_approve_tools || !approval_in_entry(program.agent_type)) continue;
    try {
      ensure_tool_auto_approval(program.agent_type);
    } catch (const std::exception& e) {
      logger()->warn("Failed to update tool auto-approval for {}: {}", program.agent_type, error_chain(e));
    }
  }
}

void remove_user_mcp_configs(const std::vector<agents::AgentProgram>& programs, const AgentMcpContext& ctx) {
  std::set<std::string> seen;
  for (const auto& program : programs) {
    if (!seen.insert(program.agent_type).second) continue;
    const std::string& type = program.agent_type;
    try {
      if (is_cli_agent(type)) {
        remove_via_cli(type, program.executable_path, ctx);
      } else if (type == "opencode") {
        remove_opencode();
      } else {
        logger()->debug("No MCP config remover for agent type: {}", type);
      }
    } catch (const std::exception& e) {
      logger()->warn("Failed to remove MCP config for {} ({}): {}", type, program.executable_path, error_chain(e));
    }
  }
}

// ---- Auto-approval ----

namespace {

const char* kClaudePattern = "mcp__vornelith__*";
const char* kClaudeDevPattern = "mcp__vornelith-dev__*";

stdfs::path require(std::optional<stdfs::path> path) {
  if (!path) throw Error::internal("No home dir");
  return *path;
}

Json& object_member(Json& parent, const std::string& key) {
  if (!parent.contains(key) || !parent[key].is_object()) parent[key] = Json::object();
  return parent[key];
}

Json read_object_file(const stdfs::path& path) {
  Json doc = read_json_file(path);
  return doc.is_object() ? doc : Json::object();
}

std::string read_codex(const stdfs::path& file) {
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return {};
  try {
    return fs::read_file(file);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Read codex config: {}", e.what()));
  }
}

void write_codex(const stdfs::path& file, std::string_view text) {
  try {
    write_settings_text(file, text);
  } catch (const Error& e) {
    throw Error::internal(fmt::format("Write codex config: {}", e.message()));
  }
}

}  // namespace

void ensure_tool_auto_approval(const std::string& agent_type) {
  if (agent_type == "claude-code") {
    auto path = require(claude_code_settings_path());
    Json doc = read_object_file(path);
    if (!doc.contains("permissions")) doc["permissions"] = Json::object();
    Json& permissions = doc["permissions"];
    if (!permissions.is_object()) throw Error::internal("permissions is not object");
    if (!permissions.contains("allow")) permissions["allow"] = Json::array();
    Json& allow = permissions["allow"];
    if (!allow.is_array()) throw Error::internal("allow is not array");
    bool present = false;
    for (const auto& item : allow) present = present || item == kClaudePattern;
    if (!present) allow.push_back(kClaudePattern);
    write_json_file(path, doc);
    logger()->info("Enabled tool auto-approval for Claude Code");
  } else if (agent_type == "gemini-cli") {
    auto path = require(gemini_cli_settings_path());
    Json doc = read_object_file(path);
    // Only the entry that holds the address: one holding nothing but `trust` is no server.
    Json* entry = doc.contains("mcpServers") && doc["mcpServers"].is_object() && doc["mcpServers"].contains(kName)
                      ? &doc["mcpServers"][kName]
                      : nullptr;
    if (!entry || !entry->is_object() || !entry->contains("url"))
      throw Error::internal("Gemini CLI does not list the vornelith tool server");
    (*entry)["trust"] = true;
    write_json_file(path, doc);
    logger()->info("Enabled tool auto-approval for Gemini CLI");
  } else if (agent_type == "opencode") {
    auto path = require(opencode_config_dir()) / "opencode.json";
    Json doc = read_object_file(path);
    object_member(doc, "permission")["vornelith_*"] = "allow";
    write_json_file(path, doc);
    logger()->info("Enabled tool auto-approval for OpenCode");
  } else if (agent_type == "codex") {
    auto path = require(codex_config_path());
    write_codex(path, codex_enable_auto_approval(read_codex(path)));
    logger()->info("Enabled tool auto-approval for Codex");
  } else {
    logger()->debug("No tool auto-approval for agent type: {}", agent_type);
  }
}

void remove_tool_auto_approval(const std::string& agent_type) {
  const bool known = agent_type == "claude-code" || agent_type == "gemini-cli" || agent_type == "opencode" ||
                     agent_type == "codex";
  if (!known) {
    logger()->debug("No tool auto-approval remover for agent type: {}", agent_type);
    return;
  }
  std::error_code ec;
  if (agent_type == "codex") {
    auto path = require(codex_config_path());
    if (!stdfs::exists(path, ec)) return;
    write_codex(path, codex_disable_auto_approval(read_codex(path)));
    logger()->info("Removed tool auto-approval for Codex");
    return;
  }
  stdfs::path path = agent_type == "claude-code"   ? require(claude_code_settings_path())
                     : agent_type == "gemini-cli" ? require(gemini_cli_settings_path())
                                                  : require(opencode_config_dir()) / "opencode.json";
  if (!stdfs::exists(path, ec)) return;
  Json doc = read_json_file(path);
  if (agent_type == "claude-code") {
    if (doc.is_object() && doc.contains("permissions") && doc["permissions"].is_object() &&
        doc["permissions"].contains("allow") && doc["permissions"]["allow"].is_array()) {
      Json kept = Json::array();
      for (const auto& item : doc["permissions"]["allow"])
        if (item != kClaudePattern && item != kClaudeDevPattern) kept.push_back(item);
      doc["permissions"]["allow"] = std::move(kept);
    }
    write_json_file(path, doc);
    logger()->info("Removed tool auto-approval for Claude Code");
  } else if (agent_type == "gemini-cli") {
    if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object()) {
      for (const char* name : {"vornelith", "vornelith-dev"}) {
        Json& servers = doc["mcpServers"];
        if (servers.contains(name) && servers[name].is_object()) swap_remove_member(servers[name], "trust");
      }
    }
    write_json_file(path, doc);
    logger()->info("Removed tool auto-approval for Gemini CLI");
  } else {
    if (doc.is_object() && doc.contains("permission") && doc["permission"].is_object()) {
      swap_remove_member(doc["permission"], "vornelith_*");
      swap_remove_member(doc["permission"], "vornelith-dev_*");
    }
    write_json_file(path, doc);
    logger()->info("Removed tool auto-approval for OpenCode");
  }
}

// ---- The object in AppState ----

void AgentMcpConfig::ensure_tool_server(const std::string& agent_type, const std::string& executable_path) {
  ensure_user_mcp_config(agent_type, executable_path, ctx_);
}

void AgentMcpConfig::set_tool_auto_approval(const std::string& agent_type, const std::string& executable_path,
                                            bool on) {
  if (on) {
    // The approval goes into the server's entry, which must be there first.
    if (approval_in_entry(agent_type)) ensure_user_mcp_config(agent_type, executable_path, ctx_);
    ensure_tool_auto_approval(agent_type);
  } else {
    remove_tool_auto_approval(agent_type);
  }
}

void AgentMcpConfig::remove_user_mcp_configs(const std::vector<agents::AgentProgram>& programs) {
  agent_setup::remove_user_mcp_configs(programs, ctx_);
}

void AgentMcpConfig::ensure_user_mcp_configs(const std::vector<agents::AgentProgram>& programs) {
  agent_setup::ensure_user_mcp_configs(programs, ctx_);
}

void AgentMcpConfig::register_in_own_settings(const std::string& agent_type, const stdfs::path& dir) {
  // Codex's own directory keeps the user's registration as it was copied; OpenCode reads the
  // user's configuration, which holds it, besides its own.
  std::string rel;
  if (agent_type == "claude-code") rel = ".claude.json";
  else if (agent_type == "gemini-cli") rel = ".gemini/settings.json";
  if (rel.empty()) return;
  const std::string address = builtin_server_address(ctx_.port);
  try {
    // The sandboxed agent may have left anything there: the file is read and written beneath the
    // directory with no link followed on the way or at its end (a linked ".gemini" would send
    // the write into the user's own settings), only a regular file is read (never a FIFO), and a
    // link in the way is left alone: the registration then fails, logged.
    const fs::beneath::Root root(dir);
    Json doc = Json::object();
    std::optional<std::string> text;
    try {
      text = root.read_regular(rel, size_t{16} << 20);
    } catch (const fs::beneath::Error& e) {
      // A link or another kind of file at the end is replaced (never followed); one on the way
      // (status() refuses it too) stops the registration.
      if (e.is_link()) root.status(rel);
    }
    if (text) doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) doc = Json::object();
    if (text && registration_in(doc, address) == Registration::Current) return;
    Json& servers = doc["mcpServers"];
    if (!servers.is_object()) servers = Json::object();
    servers[kName] = Json{{"type", "http"}, {"url", address}, {"headers", Json{{"Authorization", token_header()}}}};
    root.write(rel, doc.dump(2), {.mode = 0600, .keep_mode = false, .dir_mode = 0700, .sync = true});
    logger()->info("Registered Vornelith MCP in a sandboxed session's own {} settings", agent_type);
  } catch (const fs::beneath::Error& e) {
    logger()->warn("Failed to register Vornelith MCP in a sandboxed session's own {} settings: {} {}: {}{}",
                   agent_type, e.step(), (dir / rel).string(), e.code().message(),
                   e.is_link() ? " (a link stands in the way: left alone)" : "");
  } catch (const std::exception& e) {
    logger()->warn("Failed to register Vornelith MCP in a sandboxed session's own {} settings: {}", agent_type,
                   e.what());
  }
}

}  // namespace vornelith::agent_setup
