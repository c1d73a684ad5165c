/*
 * Runs git's consistency check on a project's bare repository and, when the caller confirms,
 * replaces a damaged one with a fresh clone of its remote. The repository's path comes from the
 * project's clone URL, which may first be adopted from the folder's origin. Session worktrees make
 * git report their HEADs, so a failed check still passes as clean if each reported line has the
 * expected shape and the worktree's HEAD on disk bears it out. The check always comes before a
 * re-clone.
 */
#include "projects/project_repair.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_cli.hpp"
#include "events/events.hpp"
#include "projects/projects.hpp"
#include "ruzorivuv/fsck.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_error.hpp"

namespace vornelith::projects {

namespace {

// The <sid> or <line> part of a line ref: not empty, one path component.
bool is_component(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

// Both ids must be single components. For refs/vornelith/sessions/s1/lines/main the prefix is cut,
// "/lines/" is found at 2, and "s1" and "main" pass; a line part of "a/b" fails on its slash.
bool is_session_line_ref(std::string_view ref) {
  constexpr std::string_view kSessions = "refs/vornelith/sessions/";
  constexpr std::string_view kLines = "/lines/";
  if (!ref.starts_with(kSessions)) return false;
  ref.remove_prefix(kSessions.size());
  const size_t at = ref.find(kLines);
  return at != std::string_view::npos && is_component(ref.substr(0, at)) &&
         is_component(ref.substr(at + kLines.size()));
}

// The worktree's HEAD file in the store names `ref`.
bool worktree_head_names(const std::filesystem::path& bare_repo, std::string_view id, std::string_view ref) {
  std::string head;
  try {
    head = fs::read_file(bare_repo / "worktrees" / std::string(id) / "HEAD");
  } catch (const std::exception&) {
    // A HEAD that cannot be read confirms nothing, so the reported line then counts as damage.
    return false;
  }
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head == "ref: " + std::string(ref);
}

// One line of git's report that says only that a session worktree's HEAD names its line ref.
bool is_session_worktree_head_line(const std::filesystem::path& bare_repo, std::string_view line) {
  constexpr std::string_view kStart = "error: worktrees/";
  constexpr std::string_view kMiddle = "/HEAD points to something strange (";
  if (!line.starts_with(kStart) || !line.ends_with(")")) return false;
  line.remove_prefix(kStart.size());
  line.remove_suffix(1);
  const size_t middle = line.find(kMiddle);
  if (middle == std::string_view::npos) return false;
  const std::string_view id = line.substr(0, middle);
  const std::string_view ref = line.substr(middle + kMiddle.size());
  // The id becomes a path component of the file read next, so "." and ".." are refused first.
  if (!is_component(id) || id == "." || id == "..") return false;
  return is_session_line_ref(ref) && worktree_head_names(bare_repo, id, ref);
}

}  // namespace

bool fsck_found_only_session_worktree_heads(const std::filesystem::path& bare_repo, int exit_code,
                                            std::string_view stderr_text) {
  // Tested for equality, not as a bit: a status of 10 is refused although it contains 8.
  if (exit_code != 8) return false;
  // Only one final newline is dropped. A further blank line reaches the loop as an empty line,
  // matches nothing and makes the result false.
  if (stderr_text.ends_with('\n')) stderr_text.remove_suffix(1);
  if (stderr_text.empty()) return false;
  for (size_t start = 0;;) {
    const size_t end = stderr_text.find('\n', start);
    const std::string_view line =
        stderr_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_session_worktree_head_line(bare_repo, line)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

RepairProjectBareReport repair_project_ruzorivuv_bare(state::AppState& app, std::string_view project_id,
                                                      bool confirm_reclone) {
  db::Project project = db::get_project(app.database(), project_id);
  // A project registered before its folder had an origin takes the origin it has now.
  const bool had_url = project.clone_url && !project.clone_url->empty();
  // The call may fill in project.clone_url, so had_url has to be taken before it; the event goes
  // out only when the URL went from missing to present.
  const std::optional<std::string> found = adopt_folder_origin(app.database(), project);
  if (!had_url && project.clone_url && !project.clone_url->empty())
    events::emit_event(*app.events, "projects:updated", project);
  if (!found) {
    throw Error::invalid_operation(
        "Project has no remote clone URL; cannot repair a substrate bare repo without origin.");
  }
  const std::string& url = *found;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), url);
  // The URL may carry a token in its user info: never into an error text.
  if (!bare) throw Error::internal("Cannot derive substrate bare path from clone URL " + environment::redact_url(url));

  ruzorivuv::fsck::FsckOutcome outcome;
  // A check that could not run throws from either handler, so it is never taken for damage that
  // leads to a re-clone.
  try {
    outcome = ruzorivuv::fsck::run_fsck(*bare);
  } catch (const ruzorivuv::StoreError& e) {
    throw Error::internal(std::string("fsck I/O error: ") + e.what());
  } catch (const std::exception& e) {
    throw Error::internal(std::string("fsck spawn panicked: ") + e.what());
  }
  RepairProjectBareReport report;
  // A store with session worktrees never passes git's check as it is; that alone is no damage.
  report.fsck_clean =
      outcome.clean || fsck_found_only_session_worktree_heads(*bare, outcome.exit_code, outcome.stderr_text);
  // Status and text are reported as git gave them, so fsck_clean can be true beside an exit code
  // of 8.
  report.fsck_exit_code = outcome.exit_code;
  report.fsck_stderr = outcome.stderr_text;
  if (report.fsck_clean || !confirm_reclone) return report;

  try {
    ruzorivuv::fsck::reclone_from_origin(*bare, url);
  } catch (const ruzorivuv::StoreError& e) {
    throw Error::internal(std::string("re-clone failed: ") + environment::redact_urls_in_text(e.what()));
  } catch (const std::exception& e) {
    throw Error::internal(std::string("re-clone spawn panicked: ") + e.what());
  }
  // The other fields still describe the repository before the re-clone: fsck_clean stays false
  // here.
  report.recloned = true;
  return report;
}

}  // namespace vornelith::projects
