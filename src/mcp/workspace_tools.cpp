// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/workspace_tools.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <git2.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_door.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "environment/repository_pool.hpp"
#include "mcp/session_context.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/beneath_root.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "session/probes.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::mcp::workspace_tools {

namespace {

namespace stdfs = std::filesystem;
namespace ws = environment::workspace;

constexpr std::string_view kNoChanges = "No changes detected.";
constexpr std::string_view kNoChangesForPath = "No changes detected for the given path.";
// The patch text a summary's list of changed files may cost: the patches themselves are not used.
constexpr size_t kSummaryPatchBytes = 16 << 20;

// The one test telling the two kinds of directory apart (links followed, as a linked worktree's
// `.git` file may be reached through one).
bool is_git_checkout(const std::string& directory) {
  std::error_code ec;
  return stdfs::exists(stdfs::path(directory) / ".git", ec);
}

// Without a trailing separator, links resolved where the path exists. A path that exists whole,
// as every one a tool call asks about does, costs one realpath: weakly_canonical looks at every
// leading part of the path twice over, which cost each tool call a hundred system calls.
stdfs::path canonical_or_same(stdfs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (auto resolved = fs::resolved_path(p)) return std::move(*resolved);
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The repositories a session's checkout may share its objects with: the session store's and the
// project's (a linked worktree's `.git` file points into one of them). The project's is opened
// only when the store's is not the one: opening it reads every configuration file first.
struct SharedRepositories {
  state::AppState app;
  std::string project_id;
  std::optional<stdfs::path> store;

  bool admits(const stdfs::path& common) const {
    if (store && common == *store) return true;
    std::optional<std::string> project_path;
    {
      std::shared_lock lock(app.database_slot->mutex);
      if (app.database_slot->database) {
        try {
          project_path = db::get_project(*app.database_slot->database, project_id).path;
        } catch (const std::exception&) {
        }
      }
    }
    if (!project_path) return false;
    environment::git2_init();
    git_repository* raw = nullptr;
    if (environment::git_door::open_ext(&raw, project_path->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
      return false;
    }
    environment::RepoPtr repo(raw);
    return common == canonical_or_same(git_repository_commondir(raw));
  }
};

SharedRepositories shared_repositories(const state::AppState& app, const session_context::SessionMatch& match) {
  SharedRepositories out{app, match.project_id, std::nullopt};
  // The door's record of the session names its store as the paths below would, kept once found:
  // no session row and project row read again for every call.
  if (auto record = environment::git_door::session_record(short_sid_for_session_id(match.session_id))) {
    out.store = canonical_or_same(record->store);
    return out;
  }
  try {
    out.store = canonical_or_same(session_services::session_workspace::resolve_ruzorivuv_paths(out.app, match.session_id).bare_repo_path);
  } catch (const std::exception&) {
  }
  return out;
}

// The checkout's repository, refused when its `.git` leads elsewhere: a working directory other
// than the directory itself (core.worktree), or objects that are neither its own nor shared with
// the project or the session store. Else the agent could have any repository this program can
// read listed, diffed and summarised. Its index file is held open from here on, so that a link
// or a pipe the agent puts there is refused instead of followed or waited on. Throws with the
// reason.
environment::GitService confine_checkout(environment::GitService git, const std::string& directory,
                                          const SharedRepositories& shared) {
  const auto root = canonical_or_same(directory);
  // A sandboxed session's repository, as the door opened it from the session's record, has no
  // work tree off the walls: its reads of the worktree run on the session's walled step, and its
  // entry holds nothing for them to follow.
  if (!git_repository_workdir(git.repo()) && git_repository_is_worktree(git.repo()) == 1) {
    auto record = environment::git_door::session_record_of(directory);
    if (record && canonical_or_same(git_repository_commondir(git.repo())) == canonical_or_same(record->store) &&
        canonical_or_same(record->work_tree) == root)
      return git;
  }
  const auto workdir = git.workdir();
  // Named as asked (libgit2 adds a separator), it is the directory just resolved: resolved once,
  // no moment between two resolutions for a link to be swapped in.
  const auto same_name = [](std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
    while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
    return a == b;
  };
  if (!workdir || (!same_name(workdir->native(), directory) && canonical_or_same(*workdir) != root)) {
    throw std::runtime_error("the repository's working directory is not this directory");
  }
  const auto common = canonical_or_same(git_repository_commondir(git.repo()));
  if (!is_within(common, root) && !shared.admits(common)) {
    throw std::runtime_error("the repository's `.git` leads outside this directory");
  }
  git.hold_index_file();
  return git;
}

environment::GitService open_confined_checkout(const std::string& directory, const SharedRepositories& shared) {
  return confine_checkout(environment::GitService::open(directory), directory, shared);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// The file's current text beneath `root`: its bytes as UTF-8, or a leaf link's text; empty when
// it is absent, unreadable, reached only through a link or "..", or not valid UTF-8.
std::string read_new_side(const stdfs::path& root, const std::string& path) {
  if (!ruzorivuv::beneath::is_safe_relative_path(path)) return {};
  try {
    ruzorivuv::beneath::Root dir(root);
    auto bytes = dir.read(path);
    if (!bytes || !utf8::is_valid(*bytes)) return {};
    return std::move(*bytes);
  } catch (const std::exception&) {
    return {};
  }
}

std::string summarize(const std::string& path, std::string_view old_text, std::string_view new_text) {
  return semantic_diff::format_semantic_summary(semantic_diff::compute_semantic_diff(path, old_text, new_text));
}

WorkerOutcome git_summary_worker(const std::string& directory, const SharedRepositories& shared,
                                 const std::optional<std::string>& filter) {
  std::optional<environment::GitService> git;
  try {
    git.emplace(open_confined_checkout(directory, shared));
  } catch (const std::exception& e) {
    return {fmt::format("Failed to open repository: {}", e.what()), true};
  }
  // Both sides of each changed file, read where the worktree may be read (a sandboxed session's
  // under its walls); the summaries made afterwards, from the texts alone.
  struct Sides {
    std::string path, old_text, new_text;
    std::optional<uint64_t> unread;  // the size of a file too large to read
  };
  std::vector<Sides> sides;
  size_t more = 0;
  bool changed = false;
  std::optional<std::string> failure;
  git->with_worktree([&](const environment::GitService& on) {
    // Only the changed files' names are wanted (the summaries read the files whole): no context,
    // and a budget of files.
    environment::BoundedDiff diffs;
    try {
      diffs = on.diff_within(0, environment::DiffBudget{kAnswerFiles, kSummaryPatchBytes}, filter);
    } catch (const std::exception& e) {
      failure = fmt::format("Failed to get diff: {}", e.what());
      return;
    }
    more = diffs.more_files;
    changed = !diffs.files.empty() || more;
    const auto workdir = on.workdir();
    std::optional<ruzorivuv::beneath::Root> tree;
    try {
      if (workdir) tree.emplace(*workdir);
    } catch (const std::exception&) {
    }
    size_t bytes = 0;
    for (const auto& file : diffs.files) {
      if (bytes > kAnswerBytes) {
        ++more;
        continue;
      }
      // One the diff did not read either is named by its size.
      if (tree && ruzorivuv::beneath::is_safe_relative_path(file.path)) {
        std::optional<struct stat> st;
        try {
          st = tree->status(file.path);
        } catch (const std::exception&) {
        }
        if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) > environment::kDiffFileLimit) {
          sides.push_back({file.path, {}, {}, static_cast<uint64_t>(st->st_size)});
          continue;
        }
      }
      std::string old_text;
      try {
        if (auto bytes = on.read_file_from_ref("HEAD", file.path)) old_text = utf8::to_valid(*bytes);
      } catch (const std::exception&) {
      }
      // An absolute path, a ".." or a ".git" component is left out: nothing outside the checkout.
      if (!workdir || !ruzorivuv::beneath::is_safe_relative_path(file.path)) continue;
      sides.push_back({file.path, std::move(old_text), read_new_side(*workdir, file.path)});
      bytes += sides.back().old_text.size() + sides.back().new_text.size() + 1;
    }
  });
  if (failure) return {std::move(*failure), true};
  if (!changed) return {std::string(kNoChanges), false};
  std::vector<std::string> summaries;
  size_t bytes = 0;
  for (const auto& side : sides) {
    if (bytes > kAnswerBytes) {
      ++more;
      continue;
    }
    summaries.push_back(side.unread ? fmt::format("=== {} ===\nThe file is {} bytes, over the {} bytes a summary "
                                                  "reads: not summarised.\n",
                                                  side.path, *side.unread, environment::kDiffFileLimit)
                                    : summarize(side.path, side.old_text, side.new_text));
    bytes += summaries.back().size() + 1;
  }
  std::string text = join_lines(summaries);
  if (more) text += more_files_line(more);
  return {std::move(text), false};
}

WorkerOutcome timeline_summary_worker(const std::string& directory, const ComparisonBase& base,
                                      const std::optional<std::string>& filter) {
  std::optional<ws::ChainTipOverlay> overlay;
  try {
    overlay.emplace(build_comparison_overlay(base));
  } catch (const std::exception& e) {
    return {fmt::format("Failed to build overlay: {}", e.what()), true};
  }
  ws::WorkspaceDelta delta;
  try {
    delta = ws::capture_delta_with_overlay_opts(directory, *overlay, false);
  } catch (const std::exception& e) {
    return {fmt::format("Failed to compute delta: {}", e.what()), true};
  }
  if (delta.operations.empty()) return {std::string(kNoChanges), false};
  // The old side is the reference the delta was captured against, so a seed branch that moved
  // since cannot pass its own changes off as the session's.
  auto reference_text = [&](const std::string& path) {
    try {
      if (auto bytes = overlay->read(path)) return utf8::to_valid(*bytes);
    } catch (const std::exception&) {
    }
    return std::string();
  };
  // The new sides the delta holds as a patch, read again beneath the directory in one step under a
  // sandboxed session's walls (as the capture read it).
  std::map<std::string, std::string> patched;
  for (const auto& operation : delta.operations) {
    const auto* modify = std::get_if<ws::ModifyOp>(&operation.op);
    if (!modify || modify->content || (filter && *filter != modify->path)) continue;
    if (patched.size() >= kAnswerFiles) break;
    patched[modify->path];
  }
  if (!patched.empty()) {
    try {
      environment::git_door::program_step(directory, [&](bool) {
        for (auto& [path, text] : patched) text = read_new_side(directory, path);
      });
    } catch (const std::exception& e) {
      return {fmt::format("Failed to compute delta: {}", e.what()), true};
    }
  }
  std::vector<std::string> summaries;
  size_t bytes = 0, more = 0;
  for (const auto& operation : delta.operations) {
    const std::string& path = operation.path();
    if (filter && *filter != path) continue;
    if (summaries.size() >= kAnswerFiles || bytes > kAnswerBytes) {
      ++more;
      continue;
    }
    std::string old_text, new_text;
    if (const auto* add = std::get_if<ws::AddOp>(&operation.op)) {
      new_text = utf8::to_valid(add->content.bytes);
    } else if (const auto* modify = std::get_if<ws::ModifyOp>(&operation.op)) {
      old_text = reference_text(path);
      if (modify->content) {
        new_text = utf8::to_valid(modify->content->bytes);
      } else if (auto it = patched.find(path); it != patched.end()) {
        new_text = std::move(it->second);
      }
    } else {
      old_text = reference_text(path);
    }
    summaries.push_back(summarize(path, old_text, new_text));
    bytes += summaries.back().size() + 1;
  }
  if (summaries.empty()) return {std::string(kNoChangesForPath), false};
  std::string text = join_lines(summaries);
  if (more) text += more_files_line(more);
  return {std::move(text), false};
}

std::string pr_line(const session_services::SessionInfo& s) {
  return fmt::format(
      "Pull request: #{} ({}){} - use `pr_diff` to see what reviewers see, `pr_review_threads` for open comments.",
      *s.pr_number, s.pr_state ? *s.pr_state : std::string("open"), s.pr_url ? fmt::format(" ({})", *s.pr_url) : "");
}

}  // namespace

std::optional<ComparisonBase> find_comparison_base(const state::AppState& app, const std::string& session_id,
                                                   const std::string& project_id) {
  ComparisonBase base;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return std::nullopt;
    try {
      base.project_path = db::get_project(*app.database_slot->database, project_id).path;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (app.database_slot->database) {
      base.seed_branch =
          session::resolve_session_seed_branch(*app.database_slot->database, session_id, base.project_path, {});
    } else {
      base.seed_branch = project_config::resolve_dev_prod_branches(base.project_path).development;
    }
  }
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (app.database_slot->database) {
      try {
        if (auto row = db::get_session_transactional_state(*app.database_slot->database, session_id)) {
          base.upstream_base_tip = row->upstream_base_tip_oid;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return base;
}

ws::ChainTipOverlay build_comparison_overlay(const ComparisonBase& base) {
  if (base.upstream_base_tip) {
    environment::git2_init();
    git_oid tip{};
    const std::string& text = *base.upstream_base_tip;
    if (git_oid_fromstrn(&tip, text.data(), text.size()) == 0) {
      return ws::ChainTipOverlay::build_at_commit(base.project_path, tip);
    }
  }
  return ws::ChainTipOverlay::build(base.project_path, base.seed_branch);
}

size_t count_workspace_files(const std::string& directory) {
  std::error_code ec;
  stdfs::directory_iterator it(directory, ec);
  if (ec) return 0;
  size_t count = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    count += is_dir ? count_workspace_files(it->path().string()) : 1;
  }
  return count;
}

boost::asio::awaitable<JsonRpcResponse> run_worker(const state::AppState& app, const std::string& session_id,
                                                   std::optional<Json> id, std::function<WorkerOutcome()> job) {
  std::optional<std::optional<WorkerOutcome>> outcome;
  std::string failure;
  try {
    auto running = run_session_blocking(app, session_id, std::move(job));
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!outcome) co_return failed_answer(std::move(id), "Worker failed: " + failure);
  if (!*outcome) co_return failed_answer(std::move(id), std::string(kTooManySessionCalls));
  if ((*outcome)->is_error) co_return failed_answer(std::move(id), std::move((*outcome)->text));
  co_return text_answer(std::move(id), std::move((*outcome)->text));
}

namespace {

WorkerOutcome git_status_worker(const state::AppState& app, const session_context::SessionMatch& match,
                                const std::string& directory) {
  // An agent asks for its status every turn: the repository is kept opened between calls
  // (reopened when its files change) and confined afresh on each.
  std::optional<environment::GitService> git;
  environment::TakenRepository taken;
  try {
    taken = environment::repository_pool().take(directory);
    git.emplace(confine_checkout(environment::GitService(std::move(taken.repo)), directory,
                                 shared_repositories(app, match)));
  } catch (const std::exception& e) {
    return {fmt::format("Failed to open repository: {}", e.what()), true};
  }
  environment::GitStatus status;
  try {
    status = git->status_with_base(std::nullopt);
  } catch (const std::exception& e) {
    return {fmt::format("Failed to get status: {}", e.what()), true};
  }
  taken.repo = std::move(*git).take_repository();
  git.reset();
  environment::repository_pool().give_back(directory, std::move(taken));
  // The files listed are bounded by count and by the bytes of their paths; the rest are counted.
  size_t kept = 0;
  workspace::ListedBound bound;
  while (kept < status.files.size() && bound.take(status.files[kept].path.size())) ++kept;
  const size_t more = status.files.size() - kept;
  status.files.resize(kept);
  std::string text;
  try {
    text = codec::encode(status).dump(2);
  } catch (const std::exception&) {
  }
  if (more) text += more_files_line(more);
  return {std::move(text), false};
}

WorkerOutcome timeline_status_worker(const state::AppState& app, const session_context::SessionMatch& match,
                                     const std::string& directory) {
  // Listed under a sandboxed session's walls: a directory exchanged for a link meanwhile lists
  // nothing its agent could not.
  size_t files = 0;
  try {
    environment::git_door::program_step(directory, [&](bool) { files = count_workspace_files(directory); });
  } catch (const std::exception& e) {
    return {fmt::format("Failed to list the workspace: {}", e.what()), true};
  }
  std::optional<session_services::SessionInfo> record;
  if (auto manager = app.session_service()) record = manager->get_session(match.session_id);

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Workspace status for session {} (timeline-managed):", match.session_id.substr(0, 8)));
  if (record) {
    if (present(record->title)) lines.push_back("Session: " + *record->title);
    if (present(record->branch_name)) lines.push_back("Branch: " + *record->branch_name);
    if (present(record->base_branch)) lines.push_back("Base branch: " + *record->base_branch);
    if (record->pr_number) lines.push_back(pr_line(*record));
    if (present(record->issue_id)) {
      lines.push_back("Issue: " + *record->issue_id + (record->issue_title ? ": " + *record->issue_title : ""));
    }
  }
  lines.push_back(fmt::format("{} files in workspace", files));
  lines.push_back("Use create_checkpoint to save changes.");
  return {join_lines(lines), false};
}

WorkerOutcome git_diff_worker(const state::AppState& app, const session_context::SessionMatch& match,
                              const std::string& directory) {
  // Kept opened between calls as for the status, which an agent asks for as often.
  std::optional<environment::GitService> git;
  environment::TakenRepository taken;
  try {
    taken = environment::repository_pool().take(directory);
    git.emplace(confine_checkout(environment::GitService(std::move(taken.repo)), directory,
                                 shared_repositories(app, match)));
  } catch (const std::exception& e) {
    return {fmt::format("Failed to open repository: {}", e.what()), true};
  }
  environment::BoundedDiff diffs;
  try {
    diffs = git->diff_within(3, environment::DiffBudget{kAnswerFiles, kAnswerBytes});
  } catch (const std::exception& e) {
    return {fmt::format("Failed to get diff: {}", e.what()), true};
  }
  taken.repo = std::move(*git).take_repository();
  git.reset();
  environment::repository_pool().give_back(directory, std::move(taken));
  if (diffs.cut && !diffs.files.empty()) diffs.files.back().diff += fmt::format("\n… cut at {} bytes\n", kAnswerBytes);
  std::string text;
  try {
    text = codec::encode(diffs.files).dump(2);
  } catch (const std::exception&) {
  }
  if (diffs.more_files) text += more_files_line(diffs.more_files);
  return {std::move(text), false};
}

WorkerOutcome timeline_diff_worker(const state::AppState& app, const session_context::SessionMatch& match,
                                   const std::string& directory) {
  const auto base = find_comparison_base(app, match.session_id, match.project_id);
  if (!base) return {"Could not resolve project path.", true};
  std::optional<ws::ChainTipOverlay> overlay;
  try {
    overlay.emplace(build_comparison_overlay(*base));
  } catch (const std::exception& e) {
    return {fmt::format("Failed to build overlay: {}", e.what()), true};
  }
  ws::WorkspaceDelta delta;
  try {
    delta = ws::capture_delta_with_overlay_opts(directory, *overlay, false);
  } catch (const std::exception& e) {
    return {fmt::format("Failed to compute diff: {}", e.what()), true};
  }
  std::vector<std::string> lines;
  size_t bytes = 0, more = 0;
  for (const auto& operation : delta.operations) {
    std::string line;
    if (const auto* add = std::get_if<ws::AddOp>(&operation.op)) {
      line = fmt::format("+ {} ({} bytes)", add->path, add->content.bytes.size());
    } else if (const auto* modify = std::get_if<ws::ModifyOp>(&operation.op)) {
      const size_t size = modify->content ? modify->content->bytes.size() : modify->patch ? modify->patch->size() : 0;
      line = fmt::format("M {} ({} bytes)", modify->path, size);
    } else {
      line = "- " + operation.path();
    }
    if (lines.size() >= kAnswerFiles || bytes + line.size() > kAnswerBytes) {
      ++more;
      continue;
    }
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  if (lines.empty() && !more) lines.emplace_back(kNoChanges);
  std::string text = join_lines(lines);
  if (more) text += more_files_line(more);
  return {std::move(text), false};
}

}  // namespace

// The git and file work of both tools is the session's job, on its lane: never on a network
// thread, one at a time for the session.
boost::asio::awaitable<JsonRpcResponse> handle_workspace_status(std::optional<Json> arguments,
                                                                std::optional<Json> id, state::AppState app) {
  const auto directory = text_member(arguments, "directory");
  if (!directory) co_return invalid_params(std::move(id), std::string(kMissingDirectoryArgument));
  const auto match = session_context::resolve_session_by_directory(app, *directory);
  if (!match) co_return text_answer(std::move(id), std::string(kNoActiveSession));
  std::function<WorkerOutcome()> job = [app, match = *match, dir = *directory]() {
    return is_git_checkout(dir) ? git_status_worker(app, match, dir) : timeline_status_worker(app, match, dir);
  };
  co_return co_await run_worker(app, match->session_id, std::move(id), std::move(job));
}

boost::asio::awaitable<JsonRpcResponse> handle_workspace_diff(std::optional<Json> arguments, std::optional<Json> id,
                                                              state::AppState app) {
  const auto directory = text_member(arguments, "directory");
  if (!directory) co_return invalid_params(std::move(id), std::string(kMissingDirectoryArgument));
  const auto match = session_context::resolve_session_by_directory(app, *directory);
  if (!match) co_return text_answer(std::move(id), std::string(kNoActiveSession));
  std::function<WorkerOutcome()> job = [app, match = *match, dir = *directory]() {
    return is_git_checkout(dir) ? git_diff_worker(app, match, dir) : timeline_diff_worker(app, match, dir);
  };
  co_return co_await run_worker(app, match->session_id, std::move(id), std::move(job));
}

boost::asio::awaitable<JsonRpcResponse> handle_workspace_semantic_summary(std::optional<Json> arguments,
                                                                          std::optional<Json> id,
                                                                          state::AppState app) {
  const auto directory = text_member(arguments, "directory");
  if (!directory) co_return invalid_params(std::move(id), std::string(kMissingDirectoryArgument));
  auto filter = text_member(arguments, "path");
  const auto match = session_context::resolve_session_by_directory(app, *directory);
  if (!match) co_return text_answer(std::move(id), std::string(kNoActiveSession));

  if (is_git_checkout(*directory)) {
    // Named, not a temporary of the co_await expression: GCC destroys those twice.
    std::function<WorkerOutcome()> job = [app, match = *match, dir = *directory, filter]() mutable {
      return git_summary_worker(dir, shared_repositories(app, match), filter);
    };
    co_return co_await run_worker(app, match->session_id, std::move(id), std::move(job));
  }
  std::function<WorkerOutcome()> job = [app, match = *match, dir = *directory, filter]() -> WorkerOutcome {
    auto base = find_comparison_base(app, match.session_id, match.project_id);
    if (!base) return {"Could not resolve project path.", true};
    return timeline_summary_worker(dir, *base, filter);
  };
  co_return co_await run_worker(app, match->session_id, std::move(id), std::move(job));
}

}  // namespace vornelith::mcp::workspace_tools
