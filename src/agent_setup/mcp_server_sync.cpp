#include "agent_setup/mcp_server_sync.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/secrets.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/tool_servers.hpp"
#include "agent_setup/agent_mcp_config.hpp"
#include "projects/project_env.hpp"
#include "session_services/session_services.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "state/app_state.hpp"
#include "state/database_slot.hpp"

namespace vornelith::agent_setup {

namespace stdfs = std::filesystem;
using codec::Json;

namespace {

auto logger() { return log::get("vornelith::mcp_server_sync"); }

constexpr size_t kNonceLen = 12, kTagLen = 16;
constexpr const char* kDecryptFailed = "Decryption failed (wrong machine or tampered data)";

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Ctx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(p); }
};

std::string key_of(std::string_view material) {
  auto digest = sha256(material);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

// ---- Sealed values ----

std::string encrypt_payload(std::string_view key_material, std::string_view plaintext) {
  const std::string key = key_of(key_material);
  std::string nonce;
  try {
    nonce = random_bytes(kNonceLen);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Failed to generate nonce: {}", e.what()));
  }
  std::string out = nonce;
  out.resize(kNonceLen + plaintext.size() + kTagLen);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
  Ctx c;
  int len = 0, fin = 0;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, u(key), u(nonce)) != 1) {
    throw std::runtime_error("Failed to create AES key: cipher set-up failed");
  }
  if (EVP_EncryptUpdate(c.p, ct, &len, u(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plaintext.size()) != 1) {
    throw std::runtime_error("Encryption failed: cipher error");
  }
  return out;
}

std::string decrypt_payload(std::string_view key_material, std::string_view blob) {
  if (blob.size() < kNonceLen) throw std::runtime_error("Encrypted blob too short");
  if (blob.size() < kNonceLen + kTagLen) throw std::runtime_error(kDecryptFailed);
  const std::string key = key_of(key_material);
  const size_t ct_len = blob.size() - kNonceLen - kTagLen;
  std::string plain(ct_len, '\0');
  std::string tag(blob.substr(kNonceLen + ct_len));
  Ctx c;
  int len = 0, fin = 0;
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, u(key), u(blob)) != 1) {
    throw std::runtime_error("Failed to create AES key: cipher set-up failed");
  }
  if (EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len, u(blob) + kNonceLen,
                        static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    throw std::runtime_error(kDecryptFailed);
  }
  return plain;
}

std::string env_vars_key_material() { return secrets::default_vault()->derive("mcp-server-env-vars"); }

std::string encrypt_env_vars(const std::vector<McpEnvVarValue>& values) {
  std::string json;
  try {
    json = codec::to_json_text(values);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Failed to serialize env vars: {}", e.what()));
  }
  return base64_encode(encrypt_payload(env_vars_key_material(), json));
}

std::vector<McpEnvVarValue> decrypt_env_vars(std::string_view sealed) {
  auto blob = base64_decode(sealed);
  if (!blob) throw std::runtime_error("Failed to decode base64: invalid base64 text");
  std::string plain;
  try {
    plain = decrypt_payload(env_vars_key_material(), *blob);
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != kDecryptFailed) throw;
    // Sealed by an earlier release under the machine identifier.
    try {
      plain = decrypt_payload(get_machine_id(), *blob);
    } catch (const std::exception&) {
      throw e;
    }
  }
  try {
    return codec::from_json_text<std::vector<McpEnvVarValue>>(plain);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Failed to deserialize env vars: {}", e.what()));
  }
}

std::string resolve_env_references(std::string_view value, const EnvMap& env) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
      size_t close = value.find('}', i + 2);
      std::string name(value.substr(i + 2, close == std::string_view::npos ? std::string_view::npos : close - i - 2));
      if (auto it = env.find(name); it != env.end()) out += it->second;
      i = close == std::string_view::npos ? value.size() : close + 1;
    } else {
      out += value[i++];
    }
  }
  return out;
}

std::string sanitize_server_name(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  int32_t i = 0;
  const auto* s = u(name);
  const auto n = static_cast<int32_t>(name.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    const auto type = c < 0 ? 0 : u_charType(c);
    const bool keep = c >= 0 && (u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER ||
                                 type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
    if (!keep) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

// ---- Installation into the agents ----

bool run_cli_command(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<stdfs::path>& cwd, AgentRunLimit limit) {
  ProcessResult result = run_agent_program(program, args, cwd, limit.limit);
  if (!result.success()) {
    // The program may echo its arguments: the environment values given with -e are masked.
    std::string err = utf8::to_valid(result.err);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "-e") continue;
      const size_t eq = args[i + 1].find('=');
      const std::string value = eq == std::string::npos ? std::string() : args[i + 1].substr(eq + 1);
      if (value.empty()) continue;
      for (size_t at = err.find(value); at != std::string::npos; at = err.find(value, at + 3)) err.replace(at, value.size(), "***");
    }
    logger()->warn("CLI command failed ({}): {}", program, err);
    return false;
  }
  return true;
}

namespace {

// The program and arguments of a stdio server.
std::pair<std::string, std::vector<std::string>> stdio_command(const std::string& identifier,
                                                               const std::optional<std::string>& registry_type) {
  if (registry_type == "custom") {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
      size_t lf = identifier.find('\n', start);
      pieces.push_back(identifier.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    std::string program = pieces.front();
    return {program, std::vector<std::string>(pieces.begin() + 1, pieces.end())};
  }
  return {"npx", {"-y", identifier}};
}

stdfs::path opencode_file() {
  auto dir = opencode_config_dir();
  return dir ? *dir / "opencode.json" : stdfs::path();
}

Json read_opencode_for_install(const stdfs::path& file) {
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return Json::object();
  std::string text;
  try {
    text = fs::read_file(file);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to read opencode config: {}", e.what()));
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    throw Error::internal(fmt::format("opencode config is not valid JSON: {}", e.what()));
  }
  return doc.is_object() ? doc : Json::object();
}

void install_into_opencode(const std::string& name, const Json& entry) {
  if (!opencode_config_dir()) return;
  const stdfs::path file = opencode_file();
  Json doc = read_opencode_for_install(file);
  if (!doc.contains("mcp") || !doc["mcp"].is_object()) doc["mcp"] = Json::object();
  doc["mcp"][name] = entry;
  write_opencode_config(file, doc);
  logger()->info("Added MCP server {} to opencode config", name);
}

Json opencode_stdio_entry(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<McpEnvVarValue>& env, const std::optional<EnvMap>& project_env) {
  Json entry{{"type", "local"}, {"command", program}, {"args", args}};
  Json vars = Json::object();
  for (const auto& v : env) vars[v.name] = v.value;
  if (project_env)
    for (const auto& [k, v] : *project_env)
      if (!vars.contains(k)) vars[k] = v;
  if (!vars.empty()) entry["env"] = std::move(vars);
  return entry;
}

bool takes_scope(const std::string& type) { return type == "claude-code" || type == "gemini-cli"; }

// Agents of the other types count as reached without anything being run.
bool install_remote(const db::AgentConfig& agent, const std::string& name, const McpServerSpec& spec,
                    AgentRunLimit limit) {
  const std::string& url = *spec.remote_url;
  if (takes_scope(agent.agent_type)) {
    return run_cli_command(agent.executable_path,
                           {"mcp", "add", "--transport", "http", "--scope", spec.scope, name, url}, spec.project_dir,
                           limit);
  }
  if (agent.agent_type == "codex") {
    return run_cli_command(agent.executable_path, {"mcp", "add", name, "--url", url}, std::nullopt, limit);
  }
  if (agent.agent_type == "opencode") {
    install_into_opencode(name, Json{{"type", "remote"}, {"url", url}});
    return true;
  }
  logger()->debug("No MCP sync for agent type: {}", agent.agent_type);
  return true;
}

}  // namespace

static bool add_stdio_server_to_agent(const db::AgentConfig& agent, const std::string& name, const McpServerSpec& spec,
                               AgentRunLimit limit) {
  auto [program, args] = stdio_command(*spec.package_identifier, spec.package_registry_type);
  if (takes_scope(agent.agent_type)) {
    std::vector<std::string> argv{"mcp", "add", "--transport", "stdio", "--scope", spec.scope};
    // The values, secrets among them, are readable in the process list while the command runs:
    // these programs take a server's variables only as arguments, and their own configuration
    // files are not ours to write.
    std::set<std::string> own;
    for (const auto& v : spec.env) {
      argv.insert(argv.end(), {"-e", v.name + "=" + v.value});
      own.insert(v.name);
    }
    if (spec.project_env)
      for (const auto& [k, v] : *spec.project_env)
        if (!own.count(k)) argv.insert(argv.end(), {"-e", k + "=" + v});
    argv.insert(argv.end(), {name, "--", program});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_cli_command(agent.executable_path, argv, spec.project_dir, limit);
  }
  if (agent.agent_type == "codex") {
    std::vector<std::string> argv{"mcp", "add", name, "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_cli_command(agent.executable_path, argv, std::nullopt, limit);
  }
  if (agent.agent_type == "opencode") {
    install_into_opencode(name, opencode_stdio_entry(program, args, spec.env, spec.project_env));
    return true;
  }
  logger()->debug("No MCP sync for agent type: {}", agent.agent_type);
  return true;
}

std::vector<std::string> sync_server_to_agents(const std::vector<db::AgentConfig>& configs, const McpServerSpec& spec,
                                               AgentRunLimit limit) {
  const std::string name = sanitize_server_name(spec.server_name);
  std::vector<std::string> reached;
  std::set<std::string> seen;
  for (const auto& agent : configs) {
    if (!seen.insert(agent.agent_type).second) continue;
    bool ok = false;
    try {
      if (spec.transport_type == "stdio") {
        if (!spec.package_identifier) {
          logger()->warn("Stdio server {} has no package identifier", spec.server_name);
          continue;
        }
        // A registration left from before may hold other values: taken out first, as the
        // built-in server's is, so a refusal cannot leave the old one looking current.
        if (agent.agent_type != "opencode") remove_server_from_agents({agent}, spec.server_name, spec.project_dir, limit);
        ok = add_stdio_server_to_agent(agent, name, spec, limit);
      } else if (spec.transport_type == "sse" || spec.transport_type == "streamable-http") {
        if (!spec.remote_url) {
          logger()->warn("Remote server {} has no URL", spec.server_name);
          continue;
        }
        if (agent.agent_type != "opencode") remove_server_from_agents({agent}, spec.server_name, spec.project_dir, limit);
        ok = install_remote(agent, name, spec, limit);
      } else {
        logger()->warn("Unknown transport type: {}", spec.transport_type);
        continue;
      }
    } catch (const std::exception& e) {
      logger()->warn("Failed to sync MCP server {} to {}: {}", name, agent.agent_type, error_chain(e));
      continue;
    }
    if (!ok) {
      logger()->warn("Failed to sync MCP server {} to {}: the agent refused it", name, agent.agent_type);
      continue;
    }
    logger()->info("Synced MCP server {} to {} ({})", name, agent.agent_type, agent.executable_path);
    reached.push_back(agent.agent_type);
  }
  return reached;
}

void remove_server_from_agents(const std::vector<db::AgentConfig>& configs, std::string_view server_name,
                               const std::optional<stdfs::path>& project_dir, AgentRunLimit limit) {
  const std::string name = sanitize_server_name(server_name);
  std::set<std::string> seen;
  for (const auto& agent : configs) {
    if (!seen.insert(agent.agent_type).second) continue;
    try {
      if (takes_scope(agent.agent_type)) {
        // Without a scope these two work on the project of the working directory (Gemini CLI
        // refuses that in a folder it does not trust), not on the user's own list.
        std::vector<std::string> argv{"mcp", "remove", "--scope", project_dir ? "project" : "user", name};
        run_cli_command(agent.executable_path, argv, project_dir, limit);
      } else if (agent.agent_type == "codex") {
        run_cli_command(agent.executable_path, {"mcp", "remove", name}, std::nullopt, limit);
      } else if (agent.agent_type == "opencode") {
        if (!opencode_config_dir()) continue;
        const stdfs::path file = opencode_file();
        std::error_code ec;
        if (!stdfs::exists(file, ec)) continue;
        std::string text;
        try {
          text = fs::read_file(file);
        } catch (const std::exception& e) {
          throw Error::internal(fmt::format("Failed to read opencode config: {}", e.what()));
        }
        Json doc;
        try {
          doc = Json::parse(text);
        } catch (const Json::exception&) {
          continue;
        }
        if (!doc.is_object()) continue;
        if (doc.contains("mcp") && doc["mcp"].is_object()) swap_remove_member(doc["mcp"], name);
        write_opencode_config(file, doc);
        logger()->info("Removed MCP server {} from opencode config", name);
      } else {
        logger()->debug("No MCP removal for agent type: {}", agent.agent_type);
      }
    } catch (const std::exception& e) {
      logger()->warn("Failed to remove MCP server {} from {}: {}", name, agent.agent_type, error_chain(e));
    }
  }
}

namespace {

void commit_recommendations(const stdfs::path& repo, project_config::ProjectConfig config) {
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(repo.string()));
  } catch (...) {
    return;
  }
  std::string yaml;
  try {
    yaml = project_config::to_yaml(config);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to serialize config: {}", e.what()));
  }
  git->commit_to_orphan_branch(std::string(project_config::kConfigPath), yaml, "Update MCP server recommendations",
                               std::string(project_config::kConfigBranch));
}

void drop_entry(project_config::ProjectConfig& config, std::string_view registry_name) {
  std::erase_if(config.mcp_servers, [&](const auto& e) { return e.registry_name == registry_name; });
}

}  // namespace

void update_project_config_mcp_servers(const stdfs::path& repo, const project_config::McpServerRecommendation& entry) {
  auto config = project_config::load_project_config_or_default(repo);
  drop_entry(config, entry.registry_name);
  config.mcp_servers.push_back(entry);
  commit_recommendations(repo, std::move(config));
}

void update_project_config_mcp_servers(const stdfs::path& repo, std::string_view registry_name) {
  auto config = project_config::load_project_config_or_default(repo);
  drop_entry(config, registry_name);
  commit_recommendations(repo, std::move(config));
}

// ---- A project's environment and its re-installation ----

namespace {

db::Database open_database(const ProjectEnvSources& sources, const char* missing) {
  if (!sources.database) throw Error::internal(missing);
  return *sources.database;
}

}  // namespace

ProjectEnvSources env_sources(state::AppState& app) {
  std::optional<db::Database> database;
  {
    std::shared_lock lock(app.database_slot->mutex);
    database = app.database_slot->database;
  }
  std::shared_ptr<session_services::SessionManagerApi> sessions;
  {
    std::shared_lock lock(app.session_manager->mutex);
    sessions = app.session_manager->manager;
  }
  return {*app.events, std::move(database), std::move(sessions)};
}

std::string get_project_path(state::AppState& app, std::string_view project_id) {
  return db::get_project(app.database(), project_id).path;
}

std::vector<db::AgentConfig> get_agent_configs(state::AppState& app) { return db::list_agent_configs(app.database()); }

EnvMap load_project_env_vars(state::AppState& app, std::string_view project_id) {
  return load_project_env_vars(env_sources(app), project_id);
}

EnvMap load_project_env_vars(const ProjectEnvSources& sources, std::string_view project_id) {
  const db::Database db = open_database(sources, "DB not init");
  const db::Project project = db::get_project(db, project_id);
  const auto config = project_config::load_project_config_or_default(project.path);
  std::vector<std::string> patterns;
  for (const auto& p : config.copy_patterns)
    if (p.pattern.starts_with(".env")) patterns.push_back(p.pattern);
  std::sort(patterns.begin(), patterns.end());
  EnvMap env;
  for (const auto& pattern : patterns) {
    std::optional<db::CopyPatternFile> file;
    try {
      file = db::get_copy_pattern_file(db, project_id, pattern);
    } catch (...) {
      continue;
    }
    if (!file) continue;
    std::string_view text(reinterpret_cast<const char*>(file->content.data()), file->content.size());
    if (!utf8::is_valid(text)) continue;
    for (auto& entry : projects::project_env::parse_env_content(text)) env[entry.key] = entry.value;
  }
  if ((!project.web_app && !config.web_app) || !sources.sessions) return env;
  for (const auto& session : sources.sessions->list_sessions()) {
    if (session.project_id != project_id || !session.assigned_port) continue;
    if (!env.count("PORT")) env["PORT"] = std::to_string(*session.assigned_port);
    if (session.subdomain && !env.count("SESSION_URL"))
      env["SESSION_URL"] = fmt::format("https://{}.vorn", *session.subdomain);
    break;
  }
  return env;
}

void resync_project_mcp_servers_for_project(state::AppState& app, std::string_view project_id) {
  resync_project_mcp_servers_for_project(env_sources(app), project_id);
}

void resync_project_mcp_servers_for_project(const ProjectEnvSources& sources, std::string_view project_id) {
  const EnvMap env = load_project_env_vars(sources, project_id);
  const db::Database db = open_database(sources, "Database not initialized");
  const std::string path = db::get_project(db, project_id).path;
  const auto rows = db::list_mcp_servers(db, std::string(project_id));
  const auto agents = db::list_agent_configs(db);
  for (const auto& row : rows) {
    std::vector<McpEnvVarValue> values;
    if (row.encrypted_env_vars) {
      try {
        values = decrypt_env_vars(*row.encrypted_env_vars);
      } catch (const std::exception&) {
      }
    }
    for (auto& v : values) v.value = resolve_env_references(v.value, env);
    McpServerSpec spec{row.registry_name, row.transport_type, row.package_identifier, row.package_registry_type,
                       row.remote_url, std::move(values), "project", stdfs::path(path), env};
    const auto reached = sync_server_to_agents(agents, spec, agent_run_limit());
    db::update_mcp_server_synced_agents(db, row.id, codec::to_json_text(reached));
  }
  events::emit_event(sources.events, "mcp_servers:changed", Json{{"project_id", std::string(project_id)}});
}

}  // namespace vornelith::agent_setup

namespace vornelith::agent_setup {

void emit_project_env_changed_and_resync_mcp(state::AppState& app, std::string_view project_id) {
  emit_project_env_changed_and_resync_mcp(env_sources(app), project_id);
}

void emit_copy_pattern_file_changed_events(state::AppState& app, std::string_view project_id,
                                           std::string_view pattern) {
  events::emit_event(*app.events, "project:files_synced", Json(std::string(project_id)));
  const size_t slash = pattern.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (utf8::is_valid(name) && name.starts_with(".env")) emit_project_env_changed_and_resync_mcp(app, project_id);
}

void emit_project_env_changed_and_resync_mcp(const ProjectEnvSources& sources, std::string_view project_id) {
  events::emit_event(sources.events, "project:env_changed", Json(std::string(project_id)));
  try {
    resync_project_mcp_servers_for_project(sources, project_id);
  } catch (const std::exception& e) {
    logger()->warn("Failed to resync project MCP servers after environment change for {}: {}", project_id,
                   error_chain(e));
  }
}

AgentRunLimit& agent_run_limit() {
  static AgentRunLimit limit;
  return limit;
}

}  // namespace vornelith::agent_setup
