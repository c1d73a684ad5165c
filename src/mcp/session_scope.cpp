// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/session_scope.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <shared_mutex>

#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_contract.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/database_slot.hpp"

namespace vornelith::mcp::session_scope {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotYours =
    "belongs to no directory of this session. A sandboxed agent's Vornelith tools only reach its own session's "
    "work. You should not retry this tool call.";

JsonRpcResponse refusal(const std::optional<Json>& id, std::string what) {
  return JsonRpcResponse::error_response(id, kInternalError, what + " " + std::string(kNotYours));
}

struct SessionRow {
  std::string project_id;
  std::optional<std::string> environment_path;
};

std::optional<SessionRow> live_session(const state::AppState& app, const std::string& session_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    auto row = app.database_slot->database->query_one(
        // An environment's worktree is the session's own only when no other live session shares it.
        "SELECT s.project_id AS project_id, CASE WHEN EXISTS (SELECT 1 FROM sessions_v2 o WHERE "
        "o.environment_id = s.environment_id AND o.id <> s.id AND o.deleted_at IS NULL) THEN NULL "
        "ELSE e.worktree_path END AS worktree_path FROM sessions_v2 s "
        "LEFT JOIN environments e ON s.environment_id = e.id WHERE s.id = ?1 AND s.deleted_at IS NULL",
        session_id);
    if (!row) return std::nullopt;
    return SessionRow{row->get<std::string>("project_id"), row->get<std::optional<std::string>>("worktree_path")};
  } catch (...) {
    return std::nullopt;
  }
}

// An absolute path of plain components: no ".", "..", or empty one between separators.
bool plain_absolute(std::string_view key) {
  if (!key.starts_with('/')) return false;
  std::string_view rest = key.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool lies_in(std::string_view key, std::string_view root) {
  return key == root || (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/');
}

// Where the directory really is lies in the root too: no link beneath the root leads out of it.
bool really_in(const std::string& directory, const std::string& root) {
  std::error_code ec;
  stdfs::path real_root = stdfs::canonical(root, ec);
  if (ec) return false;
  stdfs::path real = stdfs::weakly_canonical(directory, ec);
  if (ec) return false;
  return lies_in(real.string(), real_root.string());
}

// The session's root holding `directory`, or none.
std::optional<std::string> own_root_of(const state::AppState& app, const std::string& session_id,
                                       std::string_view directory) {
  std::string key = session_context::normalize_path_str_for_lookup(directory);
  if (!plain_absolute(key)) return std::nullopt;
  for (const std::string& root : own_directories(app, session_id)) {
    std::string root_key = session_context::normalize_path_str_for_lookup(root);
    if (!plain_absolute(root_key) || !lies_in(key, root_key)) continue;
    if (!really_in(key, root_key)) return std::nullopt;
    // The root must name this session by the rules every tool resolves with.
    auto match = session_context::resolve_session_by_directory(app, root_key);
    if (!match || match->session_id != session_id) continue;
    return root_key;
  }
  return std::nullopt;
}

// True when `text` names a recorded checkpoint (its id or commit, or a prefix of four or more
// characters of either) of another session and none of this one.
bool names_other_sessions_checkpoint(const state::AppState& app, const std::string& session_id, const std::string& text) {
  if (text.empty()) return false;
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return false;
  try {
    constexpr std::string_view kMatch =
        "(id = ?1 OR head_oid = ?1 OR (length(?1) >= 4 AND (substr(id, 1, length(?1)) = ?1 OR "
        "substr(head_oid, 1, length(?1)) = ?1)))";
    auto& db = *app.database_slot->database;
    auto own = db.query_one("SELECT 1 AS found FROM session_checkpoints WHERE session_id = ?2 AND " +
                                std::string(kMatch) + " LIMIT 1",
                            text, session_id);
    if (own) return false;
    auto other = db.query_one("SELECT 1 AS found FROM session_checkpoints WHERE session_id <> ?2 AND " +
                                  std::string(kMatch) + " LIMIT 1",
                              text, session_id);
    return other.has_value();
  } catch (...) {
    // Unreadable records: nothing can show the checkpoint is this session's.
    return true;
  }
}

std::optional<std::filesystem::path> store_of_project(const state::AppState& app, const std::string& project_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    auto project = db::get_project(*app.database_slot->database, project_id);
    if (!project.clone_url || project.clone_url->empty()) return std::nullopt;
    return ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project.clone_url);
  } catch (...) {
    return std::nullopt;
  }
}

// True when `text` names a commit of the project's store that neither the shared history nor
// this session's own refs reach: another session's checkpoint or work.
bool names_unreachable_commit(const state::AppState& app, const std::string& session_id, const std::string& project_id,
                              const std::string& text) {
  auto store = store_of_project(app, project_id);
  if (!store) return false;
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, store->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return false;
  environment::RepoPtr repo(raw);
  git_object* object_raw = nullptr;
  // Only an object id or its prefix: a ref name would be read by the tool as its own session's.
  if (text.size() < 4 || text.size() > GIT_OID_HEXSZ ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  if (git_revparse_single(&object_raw, repo.get(), text.c_str()) != 0) return false;
  environment::ObjectPtr object(object_raw);
  git_object* commit_raw = nullptr;
  if (git_object_peel(&commit_raw, object.get(), GIT_OBJECT_COMMIT) != 0) return false;
  environment::ObjectPtr commit(commit_raw);
  const git_oid target = *git_object_id(commit.get());
  const std::string short_sid = short_sid_for_session_id(session_id);
  git_reference_iterator* it_raw = nullptr;
  if (git_reference_iterator_new(&it_raw, repo.get()) != 0) return true;
  environment::ReferenceIteratorPtr it(it_raw);
  git_reference* ref_raw = nullptr;
  while (git_reference_next(&ref_raw, it.get()) == 0) {
    environment::ReferencePtr ref(ref_raw);
    if (!readable_ref(git_reference_name(ref.get()), short_sid)) continue;
    git_object* tip_raw = nullptr;
    if (git_reference_peel(&tip_raw, ref.get(), GIT_OBJECT_COMMIT) != 0) continue;
    environment::ObjectPtr tip(tip_raw);
    const git_oid* tip_id = git_object_id(tip.get());
    if (git_oid_equal(tip_id, &target) || git_graph_descendant_of(repo.get(), tip_id, &target) == 1) return false;
  }
  return true;
}

}  // namespace

bool readable_ref(std::string_view name, std::string_view short_sid) {
  return store_refs::is_visible_to(name, short_sid);
}

std::vector<std::string> own_directories(const state::AppState& app, const std::string& session_id) {
  std::vector<std::string> out;
  auto row = live_session(app, session_id);
  if (!row) return out;
  try {
    out.push_back(ruzorivuv::worktree::session_worktree_path(ruzorivuv::repo_path::vornelith_home(),
                                                             short_sid_for_session_id(session_id))
                      .string());
  } catch (...) {
  }
  if (row->environment_path && !row->environment_path->empty()) out.push_back(*row->environment_path);
  if (app.data_dir) {
    out.push_back((*app.data_dir / "workspaces" / session_id).string());
    out.push_back((*app.data_dir / "worktrees" / row->project_id / session_id).string());
  }
  return out;
}

std::variant<std::optional<Json>, JsonRpcResponse> scoped_arguments(const state::AppState& app,
                                                                    const std::string& session_id,
                                                                    std::optional<Json> arguments,
                                                                    const std::optional<Json>& id) {
  const auto session = live_session(app, session_id);
  if (!session) return JsonRpcResponse::error_response(id, kUnauthorized, "Unauthorized");
  if (!arguments || !arguments->is_object()) return arguments;
  if (auto found = arguments->find("directory"); found != arguments->end() && found->is_string()) {
    const std::string directory = found->get<std::string>();
    auto root = own_root_of(app, session_id, directory);
    if (!root) return refusal(id, "Directory " + utf8::to_valid(directory));
    *found = *root;
  }
  for (const char* key : {"checkpoint_id", "source_checkpoint_id"}) {
    auto found = arguments->find(key);
    if (found == arguments->end() || !found->is_string()) continue;
    const std::string checkpoint = found->get<std::string>();
    if (names_other_sessions_checkpoint(app, session_id, checkpoint) ||
        names_unreachable_commit(app, session_id, session->project_id, checkpoint))
      return refusal(id, "Checkpoint " + utf8::to_valid(checkpoint));
  }
  return arguments;
}

ToolCallFn scoped_tool_call(std::string session_id, ToolCallFn inner) {
  return [session_id = std::move(session_id), inner = std::move(inner)](
             std::optional<Json> id, std::string name, std::optional<Json> arguments,
             state::AppState app) -> boost::asio::awaitable<JsonRpcResponse> {
    // A checkpoint named is looked for in the store's history (libgit2): on the session's lane,
    // never on a network thread.
    const bool names_checkpoint = arguments && arguments->is_object() &&
                                  (arguments->contains("checkpoint_id") || arguments->contains("source_checkpoint_id"));
    std::variant<std::optional<Json>, JsonRpcResponse> scoped;
    if (names_checkpoint) {
      auto checking = run_session_blocking(app, session_id, [app, session_id, arguments, id]() mutable {
        return scoped_arguments(app, session_id, std::move(arguments), id);
      });
      auto checked = co_await std::move(checking);
      if (!checked) co_return failed_answer(std::move(id), std::string(kTooManySessionCalls));
      scoped = std::move(*checked);
    } else {
      scoped = scoped_arguments(app, session_id, std::move(arguments), id);
    }
    if (auto* refused = std::get_if<JsonRpcResponse>(&scoped)) co_return std::move(*refused);
    // Awaited as a named value (see run_blocking in tool_contract.hpp).
    auto answer = inner(std::move(id), std::move(name), std::move(std::get<std::optional<Json>>(scoped)), std::move(app));
    co_return co_await std::move(answer);
  };
}

}  // namespace vornelith::mcp::session_scope
