#pragma once
// Repair of a project's bare repository in the session store: git's consistency check, and only
// when the caller confirms, a fresh bare clone of the project's remote in its place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

// What the consistency check at the start of the call found, and whether the store was re-cloned.
struct RepairProjectBareReport {
  bool fsck_clean = false;
  int32_t fsck_exit_code = -1;  // -1 when the check was ended by a signal or timed out
  std::string fsck_stderr;
  bool recloned = false;

  static constexpr std::string_view kRecordName = "RepairProjectBareReport";
  static constexpr auto fields() {
    using R = RepairProjectBareReport;
    return codec::field_list(codec::field("fsckClean", &R::fsck_clean), codec::field("fsckExitCode", &R::fsck_exit_code),
                           codec::field("fsckStderr", &R::fsck_stderr), codec::field("recloned", &R::recloned));
  }
};

// Whether a failed check only found what every session worktree shows: its HEAD names the
// session's line ref, which git calls strange. True exactly when git exited with status 8 and
// every line of its standard error is "error: worktrees/<id>/HEAD points to something strange
// (refs/vornelith/sessions/<sid>/lines/<line>)" for a worktree of `bare_repo` whose HEAD names
// that ref.
bool fsck_found_only_session_worktree_heads(const std::filesystem::path& bare_repo, int exit_code,
                                            std::string_view stderr_text);

// Checks the project's store repository; a clean one is never touched. A damaged one is cloned
// again from the project's remote only with `confirm_reclone`; the old repository stays until the
// new clone is in place ("re-clone failed: ..." leaves it as it was).
RepairProjectBareReport repair_project_ruzorivuv_bare(state::AppState& app, std::string_view project_id,
                                                      bool confirm_reclone);

}  // namespace vornelith::projects
