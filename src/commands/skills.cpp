#include "commands/skills.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "agents/command_resolution.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/tool_manager_env.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "settings/shared_settings.hpp"
#include "state/app_state.hpp"

namespace vornelith::commands::skills {

namespace stdfs = std::filesystem;
using codec::Json;

namespace {

auto logger() { return log::get("vornelith::skills"); }

std::mutex g_endpoints_mutex;
SkillsEndpoints g_endpoints;

struct SkillLockEntry {
  std::string source;
  std::string source_url;
  std::string plugin_name;
  std::string installed_at;
  std::string updated_at;

  static constexpr std::string_view kRecordName = "SkillLockEntry";
  static constexpr auto fields() {
    using codec::field;
    using codec::kDefault;
    using S = SkillLockEntry;
    return codec::field_list(field("source", &S::source, kDefault), field("sourceUrl", &S::source_url, kDefault),
                           field("pluginName", &S::plugin_name, kDefault),
                           field("installedAt", &S::installed_at, kDefault),
                           field("updatedAt", &S::updated_at, kDefault));
  }
};

struct SkillLockFile {
  std::map<std::string, SkillLockEntry> skills;

  static constexpr std::string_view kRecordName = "SkillLockFile";
  static constexpr auto fields() { return codec::field_list(codec::field("skills", &SkillLockFile::skills, codec::kDefault)); }
};

struct SkillSearchResponse {
  std::vector<SkillSearchResult> skills;

  static constexpr std::string_view kRecordName = "SkillSearchResponse";
  static constexpr auto fields() { return codec::field_list(codec::field("skills", &SkillSearchResponse::skills)); }
};

std::optional<stdfs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return stdfs::path(h);
}

std::string home_dir_string() {
  auto h = home();
  return h ? utf8::to_valid(h->string()) : std::string(".");
}

// The first executable `npx` in a PATH value, else the program's own lookup.
std::optional<std::string> find_npx_with(const std::map<std::string, std::string>* env) {
  if (env) {
    if (auto path = env->find("PATH"); path != env->end()) {
      if (auto found = find_program("npx", path->second)) return utf8::to_valid(found->string());
    }
  }
  return agents::resolve_command("npx");
}

std::map<std::string, std::string> resolved_env(state::AppState& app, const std::string& dir) {
  const auto env = app.version_manager_resolver->resolve_env(dir);
  return {env.env_vars.begin(), env.env_vars.end()};
}

std::optional<std::string> find_npx(state::AppState& app, const std::optional<std::string>& dir) {
  if (!dir) return find_npx_with(nullptr);
  const auto env = resolved_env(app, *dir);
  return find_npx_with(&env);
}

std::string run_npx(state::AppState& app, const std::vector<std::string>& args, const std::string& cwd) {
  const auto env = resolved_env(app, cwd);
  auto npx = find_npx_with(&env);
  if (!npx) throw Error::internal("npx not found. Install Node.js to manage skills.");
  ProcessOptions options;
  options.argv.push_back(*npx);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.env["NO_COLOR"] = "1";
  for (const auto& [k, v] : env) options.env[k] = v;
  {
    std::shared_lock lock(app.settings->mutex);
    if (!app.settings->config.skills_telemetry_enabled) options.env["DISABLE_TELEMETRY"] = "1";
  }
  options.timeout = npx_limit();
  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const SpawnError& e) {
    throw Error::internal(std::string("Failed to run npx: ") + e.what());
  }
  std::string err = utf8::to_valid(result.err);
  if (result.timed_out) err += fmt::format("\nnpx was stopped after {} s", npx_limit().count() / 1000);
  if (!err.empty() && !result.success()) throw Error::internal("npx skills failed: " + strip_ansi(err));
  return strip_ansi(utf8::to_valid(result.out));
}

std::string get_project_path(state::AppState& app, const std::string& project_id) {
  if (project_id.empty()) return home_dir_string();
  return db::get_project(app.database(), project_id).path;
}

void emit_changed(state::AppState& app, const std::string& project_id, bool global) {
  try {
    events::emit_event(*app.events, "skills:changed", Json{{"project_id", project_id}, {"global", global}});
  } catch (const std::exception& e) {
    logger()->warn("Failed to emit skills:changed: {}", e.what());
  }
}

std::vector<std::string> with_global(std::vector<std::string> args, bool global) {
  if (global) args.push_back("--global");
  return args;
}

http::Response get(const std::string& url, const char* failure) {
  http::Request request;
  request.url = url;
  try {
    return http::api_client()->send(request);
  } catch (const std::exception& e) {
    throw Error::internal(std::string(failure) + error_chain(e));
  }
}

// ---- Commands ----

Json search_skills(state::AppState&, std::string query) {
  const std::string url = skills_endpoints().registry + "/api/search?q=" + http::percent_encode(query);
  http::Response response = get(url, "Skills registry search failed: ");
  if (!response.ok())
    throw Error::internal("Skills registry API returned " + response.status_text());
  try {
    return codec::encode(codec::from_json_text<SkillSearchResponse>(response.body).skills);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to parse skills registry response: ") + e.what());
  }
}

Json get_skill_detail(state::AppState&, std::string source, std::string skill_id) {
  const auto ends = skills_endpoints();
  const std::string source_url = ends.github_web + "/" + source;
  http::Response response =
      get(ends.github_raw + "/" + source + "/main/skills/" + skill_id + "/SKILL.md", "Failed to fetch skill detail: ");
  auto detail = [&](const std::string& name, const std::string& description, const std::string& content) {
    return Json{{"name", name}, {"description", description}, {"content", content}, {"sourceUrl", source_url}};
  };
  if (!response.ok()) return detail(skill_id, "", "");
  SkillMd md = parse_skill_md(utf8::to_valid(response.body), skill_id);
  return detail(md.name, md.description, md.body);
}

std::string install_skill(state::AppState& app, std::string project_id, std::string source, std::string skill_name,
                          bool global) {
  const std::string cwd = get_project_path(app, project_id);
  std::string out = run_npx(app, with_global({"skills", "add", source, "-s", skill_name, "-a", "*", "-y"}, global), cwd);
  emit_changed(app, project_id, global);
  return out;
}

std::string remove_skill(state::AppState& app, std::string project_id, std::string skill_name, bool global) {
  const std::string cwd = get_project_path(app, project_id);
  std::string out = run_npx(app, with_global({"skills", "remove", skill_name, "-a", "*", "-y"}, global), cwd);
  emit_changed(app, project_id, global);
  return out;
}

std::string update_skills(state::AppState& app, std::string project_id, bool global) {
  const std::string cwd = get_project_path(app, project_id);
  std::string out = run_npx(app, with_global({"skills", "update", "--all"}, global), cwd);
  emit_changed(app, project_id, global);
  return out;
}

std::string check_skill_updates(state::AppState& app, std::string project_id) {
  return run_npx(app, {"skills", "check"}, get_project_path(app, project_id));
}

Json list_installed_skills(state::AppState& app, std::string project_id) {
  return codec::encode(parse_lock_file(stdfs::path(get_project_path(app, project_id)) / "skills-lock.json"));
}

Json list_global_skills(state::AppState&) {
  auto path = global_lock_path();
  return codec::encode(path ? parse_lock_file(*path) : std::vector<InstalledSkill>{});
}

Json check_skills_available(state::AppState& app, std::optional<std::string> project_id) {
  std::optional<std::string> npx;
  if (!project_id || project_id->empty()) {
    npx = find_npx(app, std::nullopt);
  } else {
    npx = find_npx(app, get_project_path(app, *project_id));
  }
  return Json{{"available", npx.has_value()}, {"npx_path", npx ? Json(*npx) : Json(nullptr)}};
}

}  // namespace

SkillsEndpoints skills_endpoints() {
  std::lock_guard lock(g_endpoints_mutex);
  return g_endpoints;
}

void set_skills_endpoints(SkillsEndpoints endpoints) {
  std::lock_guard lock(g_endpoints_mutex);
  g_endpoints = std::move(endpoints);
}

std::chrono::milliseconds& npx_limit() {
  static std::chrono::milliseconds limit{5 * 60 * 1000};
  return limit;
}

std::optional<stdfs::path> global_lock_path() {
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".agents" / ".skill-lock.json";
}

std::vector<InstalledSkill> parse_lock_text(std::string_view text) {
  const auto file = codec::from_json_text<SkillLockFile>(text);
  std::vector<InstalledSkill> out;
  for (const auto& [name, e] : file.skills)
    out.push_back({name, e.source, e.source_url, e.plugin_name, e.installed_at, e.updated_at});
  return out;
}

std::vector<InstalledSkill> parse_lock_file(const stdfs::path& path) {
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const std::exception&) {
    return {};
  }
  if (!utf8::is_valid(text)) return {};
  try {
    return parse_lock_text(text);
  } catch (const std::exception& e) {
    logger()->warn("Failed to parse skill lock file {}: {}", path.string(), e.what());
    return {};
  }
}

std::string strip_ansi(std::string_view text) {
  constexpr char kEsc = 27, kBel = 7;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != kEsc) {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char next = text[i + 1];
    if (next == '[') {
      i += 2;
      while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i++]);
        if (b >= 64 && b <= 126) break;
      }
    } else if (next == ']') {
      i += 2;
      while (i < text.size()) {
        if (text[i] == kBel) {
          ++i;
          break;
        }
        if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else {
      ++i;  // the escape alone; what follows is read as usual
    }
  }
  return out;
}

SkillMd parse_skill_md(std::string_view content, std::string_view default_name) {
  auto trim = [](std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string_view::npos) return std::string_view();
    size_t b = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(a, b - a + 1);
  };
  SkillMd whole{std::string(default_name), "", std::string(content)};
  std::string_view t = trim(content);
  if (!t.starts_with("---")) return whole;
  std::string_view rest = t.substr(3);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return whole;
  std::string_view front = rest.substr(0, close);
  SkillMd md{std::string(default_name), "", std::string(trim(rest.substr(close + 4)))};
  auto unquote = [](std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    return std::string(v);
  };
  size_t start = 0;
  while (start <= front.size()) {
    size_t lf = front.find('\n', start);
    std::string_view line = front.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with("name:")) {
      md.name = unquote(trim(line.substr(5)));
    } else if (line.starts_with("description:")) {
      md.description = unquote(trim(line.substr(12)));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return md;
}

void register_skill_commands(CommandTable& table) {
  table.add("search_skills", search_skills, {"query"});
  table.add("get_skill_detail", get_skill_detail, {"source", "skill_id"});
  table.add("install_skill", install_skill, {"project_id", "source", "skill_name", "global"});
  table.add("remove_skill", remove_skill, {"project_id", "skill_name", "global"});
  table.add("update_skills", update_skills, {"project_id", "global"});
  table.add("check_skill_updates", check_skill_updates, {"project_id"});
  table.add("list_installed_skills", list_installed_skills, {"project_id"});
  table.add("list_global_skills", list_global_skills);
  table.add("check_skills_available", check_skills_available, {"project_id"});
}

}  // namespace vornelith::commands::skills
