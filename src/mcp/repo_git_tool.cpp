// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/repo_git_tool.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/session_ids.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_door.hpp"
#include "mcp/repo_git_args.hpp"
#include "mcp/repo_git_view.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_services.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_services.hpp"
#include "semantic_diff/text_lines.hpp"
#include "state/database_slot.hpp"

namespace vornelith::mcp::repo_git_tool {

namespace {

namespace stdfs = std::filesystem;

std::string trim_end(const std::string& text) {
  std::string_view trimmed = semantic_diff::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The first `limit` bytes of valid UTF-8, without a character cut in two.
std::string cut_at(const std::string& text, size_t limit) {
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string answer_text(const ProcessResult& result) {
  std::string text = utf8::to_valid(result.out);
  if (text.size() > kOutputLimit)
    text = cut_at(text, kOutputLimit) +
           fmt::format("\n\n[output truncated at {} bytes — narrow with -n, --max-count, or a pathspec]", kOutputLimit);
  std::string err = trim_end(utf8::to_valid(result.err));
  if (err.size() > kOutputLimit) err = cut_at(err, kOutputLimit) + "\n[standard error truncated]";
  if (!err.empty()) {
    if (!text.empty()) text += "\n\n";
    text += "--- stderr ---\n" + err;
  }
  return text;
}

std::string refusal(const std::string& reason) {
  return fmt::format("Refused: {}.\nrepo_git only runs read-only inspection commands against the project's bare "
                     "repo. To merge or push, use `prepare_merge` / `push` / `prepare_pull_request`.",
                     reason);
}

// Whether the session's row says it was created sandboxed; a row that cannot be read counts as
// sandboxed (not known to be unconfined).
bool recorded_sandboxed(const state::AppState& app, const std::string& session_id) {
  try {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return true;
    return db::session_sandboxed(*app.database_slot->database, session_id).value_or(true);
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<std::string> project_path(const state::AppState& app, const std::string& project_id) {
  try {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return std::nullopt;
    return db::get_project(*app.database_slot->database, project_id).path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<JsonRpcResponse> handle_repo_git(std::optional<Json> arguments, std::optional<Json> id,
                                                        state::AppState app) {
  auto directory = text_member(arguments, "directory");
  if (!directory) co_return invalid_params(std::move(id), std::string(kMissingDirectoryArgument));
  const Json* list = member(arguments, "args");
  if (!list) co_return invalid_params(std::move(id), "Missing `args` argument");
  if (!list->is_array()) co_return invalid_params(std::move(id), "`args` must be an array of strings");
  std::vector<std::string> args;
  for (const auto& element : *list) {
    if (!element.is_string()) co_return invalid_params(std::move(id), "All elements of `args` must be strings");
    args.push_back(element.get<std::string>());
  }
  if (args.empty())
    co_return invalid_params(std::move(id), R"(`args` must include at least the git subcommand (e.g. ["log", "-20"]))");
  if (auto reason = validate_repo_git_args(args))
    co_return failed_answer(std::move(id), refusal(*reason));
  auto match = session_context::resolve_session_by_directory(app, *directory);
  if (!match) co_return text_answer(std::move(id), std::string(kNoActiveSession));
  auto path = project_path(app, match->project_id);
  if (!path) co_return failed_answer(std::move(id), "Could not resolve project path.");
  const std::vector<std::string> object_names = object_name_texts(args);
  ProcessOptions options;
  options.env = {{"GIT_PAGER", "cat"}, {"PAGER", "cat"}, {"GIT_EXTERNAL_DIFF", std::nullopt}};
  // Given up on (its time limit) or ended with the program, git is told so first: a status or
  // diff refreshing the checkout's index removes the index.lock it holds, which a kill would leave
  // refusing the user's next commit.
  options.at_our_end = ProcessOptions::AtOurEnd::Term;
  options.timeout = std::chrono::seconds(30);
  options.clock = tool_services(app)->repo_git_clock;
  // Past the answer's limit nothing is kept: a grep of a huge file costs no more than the answer.
  options.output_limit = kOutputLimit + 1;
  // A sandboxed session's git reads no more than its agent may: its own worktree, through a view
  // of the store, and nothing of the checkout's.
  std::optional<session_services::SessionInfo> session;
  {
    std::shared_lock lock(app.session_manager->mutex);
    if (app.session_manager->manager) session = app.session_manager->manager->get_session(match->session_id);
  }
  // One the manager no longer lists (closed, its row and worktree still there) cannot be confined
  // as its agent: a sandboxed one's run does not happen rather than read the checkout unconfined.
  if (!session && recorded_sandboxed(app, match->session_id))
    co_return internal_error(std::move(id), "Session not found: " + match->session_id);
  if (session && session->sandboxed) {
    if (auto reason = validate_view_args(args)) co_return failed_answer(std::move(id), refusal(*reason));
  } else {
    session.reset();
  }
  // Standard input stays /dev/null: `cat-file --batch` and the like would otherwise read ours.
  auto blocking = run_session_blocking(app, match->session_id, [app, args, options, id, session, object_names,
                                                               checkout = stdfs::path(*path)]() mutable -> JsonRpcResponse {
    // On the lane: the session's record is read from the database, its entry with libgit2.
    std::optional<environment::git_door::SessionRecord> record;
    if (session) {
      record = environment::git_door::session_record(short_sid_for_session_id(session->id));
      if (!record) return failed_answer(id, "Could not resolve the session's worktree.");
    }
    // git works in the directory the paths are checked against: the checkout, or for a sandboxed
    // session its worktree.
    const stdfs::path root = record ? record->work_tree : checkout;
    if (auto reason = validate_repo_git_paths(args, root, record ? "this session's worktree" : "the project's checkout"))
      return failed_answer(id, refusal(*reason));
    options.argv = repo_git_argv(args, root);
    ProcessResult result;
    std::shared_ptr<void> confinement;
    // A sandboxed session's git reads its own view of the store's refs (every session's lie there)
    // and names no object outside them.
    std::optional<repo_git_view::View> view;
    try {
      if (session) {
        view.emplace(repo_git_view::View::make(app.data_dir.value_or(paths::data_dir()) / "repo-git-views",
                                               environment::git_door::layout_of(record->store).common_dir,
                                               record->work_tree, record->short_sid));
        if (auto reason = repo_git_view::foreign_object(*view, object_names))
          return failed_answer(id, fmt::format("Refused: {}.\nA sandboxed session's repo_git reads the project's "
                                               "shared history and its own session's refs and objects only.",
                                               *reason));
        // Granted the view besides what its agent reads: the store's parts the view's objects lie
        // in are the agent's already; the checkout's working tree is not.
        confinement = session_services::sandboxed_launch::confine_run(app, *session, "repo_git", record->work_tree,
                                                                      options, {view->dir()});
      }
      // The project's own objects, not those the agent's environment names for its worktree.
      for (const char* name : {"GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_DIR", "GIT_WORK_TREE",
                               "GIT_COMMON_DIR", "GIT_INDEX_FILE"})
        options.env.erase(name);
      if (view)
        for (const auto& [name, value] : view->environment()) options.env[name] = value;
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to run git: ") + e.what());
    }
    try {
      result = run_process(options);
    } catch (const SpawnError& e) {
      return failed_answer(id, std::string("Failed to run git: ") + std::strerror(e.error_number));
    }
    if (result.timed_out)
      return failed_answer(id, "git command timed out after 30s. Narrow the query with -n / --max-count / a pathspec.");
    if (result.exit_code == 0) return text_answer(id, answer_text(result));
    return failed_answer(id, answer_text(result));
  });
  auto admitted = co_await std::move(blocking);
  if (!admitted) co_return failed_answer(std::move(id), std::string(kTooManySessionCalls));
  JsonRpcResponse response = std::move(*admitted);
  co_return response;
}

}  // namespace vornelith::mcp::repo_git_tool
