#include "mcp/session_context.hpp"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "semantic_diff/text_lines.hpp"
#include "state/database_slot.hpp"

namespace vornelith::mcp::session_context {

namespace {

namespace stdfs = std::filesystem;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string strip_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return std::string(text);
}

std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string path_text(const stdfs::path& p) { return utf8::to_valid(p.string()); }

bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// The components of `key` below `base`, compared component by component; none when `key` does
// not lie under it.
std::optional<std::vector<std::string>> components_below(const stdfs::path& base, std::string_view key) {
  auto parts = [](const stdfs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c.string());
    return out;
  };
  auto b = parts(base);
  auto k = parts(stdfs::path(std::string(key)));
  if (k.size() < b.size() || !std::equal(b.begin(), b.end(), k.begin())) return std::nullopt;
  return std::vector<std::string>(k.begin() + static_cast<std::ptrdiff_t>(b.size()), k.end());
}

std::optional<SessionMatch> first_match(const db::Database& db, std::string_view sql, std::string_view key) {
  auto row = db.query_one(sql, key);
  if (!row) return std::nullopt;
  return SessionMatch{row->get<std::string>("session_id"), row->get<std::string>("project_id")};
}

constexpr std::string_view kByEnvironment =
    "SELECT s.id AS session_id, e.project_id AS project_id FROM sessions_v2 s JOIN environments e "
    "ON s.environment_id = e.id WHERE REPLACE(e.worktree_path, '\\', '/') = ?1 AND s.deleted_at IS NULL "
    "ORDER BY s.created_at DESC LIMIT 1";
constexpr std::string_view kByProjectRoot =
    "SELECT s.id AS session_id, p.id AS project_id FROM sessions_v2 s JOIN projects p ON s.project_id = p.id "
    "WHERE REPLACE(p.path, '\\', '/') = ?1 AND s.deleted_at IS NULL ORDER BY s.created_at DESC LIMIT 1";
// The stored path and a slash must be an exact prefix of the key: LIKE would let "_" and "%" in a
// path match any character and ignore letter case, so one project could claim another's files.
constexpr std::string_view kInsideProject =
    "SELECT s.id AS session_id, p.id AS project_id FROM sessions_v2 s JOIN projects p ON s.project_id = p.id "
    "WHERE substr(?1, 1, length(REPLACE(p.path, '\\', '/')) + 1) = REPLACE(p.path, '\\', '/') || '/' "
    "AND s.deleted_at IS NULL ORDER BY s.created_at DESC LIMIT 1";
constexpr std::string_view kProjectOfDirectory =
    "SELECT id FROM projects WHERE REPLACE(path, '\\', '/') = ?1 "
    "OR substr(?1, 1, length(REPLACE(path, '\\', '/')) + 1) = REPLACE(path, '\\', '/') || '/' LIMIT 1";

std::optional<SessionMatch> resolve_locked(const db::Database& db, const std::optional<stdfs::path>& data_dir,
                                           const std::string& key) {
  if (auto sid = vornelith_w_short_sid_from_normalized(key)) {
    try {
      for (const auto& row : db.query("SELECT id, project_id FROM sessions_v2 WHERE deleted_at IS NULL")) {
        std::string id = row.get<std::string>("id");
        if (id == *sid || short_sid_for_session_id(id) == *sid) return SessionMatch{id, row.get<std::string>("project_id")};
      }
    } catch (...) {
      // Only this rule lets a failure fall through to the next.
    }
  }
  if (auto m = first_match(db, kByEnvironment, key)) return m;
  if (auto m = first_match(db, kByProjectRoot, key)) return m;
  if (auto m = first_match(db, kInsideProject, key)) return m;
  if (!data_dir) return std::nullopt;
  if (auto below = components_below(*data_dir / "workspaces", key); below && !below->empty()) {
    auto row = db.query_one("SELECT id, project_id FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NULL LIMIT 1",
                            below->front());
    if (row) return SessionMatch{row->get<std::string>("id"), row->get<std::string>("project_id")};
  }
  if (auto below = components_below(*data_dir / "worktrees", key); below && below->size() >= 2) {
    auto row = db.query_one(
        "SELECT id, project_id FROM sessions_v2 WHERE id = ?1 AND project_id = ?2 AND deleted_at IS NULL LIMIT 1",
        (*below)[1], (*below)[0]);
    if (row) return SessionMatch{row->get<std::string>("id"), row->get<std::string>("project_id")};
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_path_str_for_lookup(std::string_view text) {
  std::string s = slashes(strip_trailing_separators(text));
  if (s.size() >= 4 && s.starts_with("//?/")) s.erase(0, 4);
  if (s.size() <= 2) return s;
  if (ascii_letter(s[0]) && s[1] == ':' && s[2] == '/') {
    s[0] = upper(s[0]);
    return s;
  }
  if (s.size() != 3 && s[0] == '/' && ascii_letter(s[1]) && s[2] == '/')
    return std::string(1, upper(s[1])) + ":" + s.substr(2);
  return s;
}

std::optional<std::string> vornelith_w_short_sid_from_normalized(std::string_view key) {
  std::string prefix = normalize_path_str_for_lookup(path_text(ruzorivuv::repo_path::vornelith_home() / "w")) + "/";
  if (key.size() <= prefix.size() - 1 || !key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  rest = rest.substr(0, rest.find('/'));
  rest = semantic_diff::trim_white_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<SessionMatch> resolve_session_by_directory(const state::AppState& app, std::string_view directory) {
  std::string key = normalize_path_str_for_lookup(directory);
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    return resolve_locked(*app.database_slot->database, app.data_dir, key);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> resolve_project_by_directory(const state::AppState& app, std::string_view directory) {
  if (auto match = resolve_session_by_directory(app, directory)) return match->project_id;
  std::string key = slashes(strip_trailing_separators(directory));
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    auto row = app.database_slot->database->query_one(kProjectOfDirectory, key);
    if (row) return row->get<std::string>("id");
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> resolve_work_dir(const state::AppState& app, const session_services::SessionInfo& session) {
  const std::string sid = short_sid_for_session_id(session.id);
  try {
    stdfs::path store = ruzorivuv::worktree::session_worktree_path(ruzorivuv::repo_path::vornelith_home(), sid);
    if (path_exists(store) && path_exists(store / ".git")) return path_text(store);
  } catch (...) {
  }
  if (app.data_dir) {
    stdfs::path workspace = *app.data_dir / "workspaces" / session.id;
    std::error_code ec;
    if (stdfs::is_directory(workspace, ec)) return path_text(workspace);
    stdfs::path worktree = *app.data_dir / "worktrees" / session.project_id / session.id;
    if (path_exists(worktree)) {
      environment::git2_init();
      git_repository* raw = nullptr;
      if (environment::git_door::open(&raw, worktree.c_str()) == 0) {
        environment::RepoPtr repo(raw);
        return path_text(worktree);
      }
    }
  }
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    return path_text(db::get_project(*app.database_slot->database, session.project_id).path);
  } catch (...) {
    return std::nullopt;
  }
}

bool is_review_directory_for_session(std::string_view directory, std::string_view session_id) {
  const std::string sid = short_sid_for_session_id(session_id);
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, std::string(directory).c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                      nullptr) != 0)
    return false;
  environment::RepoPtr repo(raw);
  git_reference* head_raw = nullptr;
  if (git_reference_lookup(&head_raw, repo.get(), "HEAD") != 0) return false;
  environment::ReferencePtr head(head_raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return false;
  const char* target = git_reference_symbolic_target(head.get());
  return target && std::string_view(target) == ruzorivuv::worktree::review_ref_name(sid);
}

JsonRpcResponse no_session_error(std::optional<Json> id, std::string_view directory) {
  return JsonRpcResponse::error_response(
      std::move(id), kInternalError,
      "This directory is not managed by Vornelith. The Vornelith MCP server only handles directories with an active "
      "session in the Vornelith application. You should not retry this tool call. Directory: " +
          std::string(directory));
}

}  // namespace vornelith::mcp::session_context
