#include "domain/project_repair.hpp"

#include "common/error.hpp"
#include "db/project_entities.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/fsck.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_error.hpp"

namespace vornelith::domain {

RepairProjectBareReport repair_project_ruzorivuv_bare(state::AppState& app, std::string_view project_id,
                                                      bool confirm_reclone) {
  const db::Project project = db::get_project(app.database(), project_id);
  if (!project.clone_url || project.clone_url->empty()) {
    throw Error::invalid_operation(
        "Project has no remote clone URL; cannot repair a substrate bare repo without origin.");
  }
  const std::string& url = *project.clone_url;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), url);
  // The URL may carry a token in its user info: never into an error text.
  if (!bare) throw Error::internal("Cannot derive substrate bare path from clone URL " + environment::redact_url(url));

  ruzorivuv::fsck::FsckOutcome outcome;
  try {
    outcome = ruzorivuv::fsck::run_fsck(*bare);
  } catch (const ruzorivuv::StoreError& e) {
    throw Error::internal(std::string("fsck I/O error: ") + e.what());
  } catch (const std::exception& e) {
    throw Error::internal(std::string("fsck spawn panicked: ") + e.what());
  }
  RepairProjectBareReport report;
  report.fsck_clean = outcome.clean;
  report.fsck_exit_code = outcome.exit_code;
  report.fsck_stderr = outcome.stderr_text;
  if (outcome.clean || !confirm_reclone) return report;

  try {
    ruzorivuv::fsck::reclone_from_origin(*bare, url);
  } catch (const ruzorivuv::StoreError& e) {
    throw Error::internal(std::string("re-clone failed: ") + environment::redact_urls_in_text(e.what()));
  } catch (const std::exception& e) {
    throw Error::internal(std::string("re-clone spawn panicked: ") + e.what());
  }
  report.recloned = true;
  return report;
}

}  // namespace vornelith::domain
