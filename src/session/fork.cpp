// Forking a session from the moment of its terminal recording that the user picked.

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/fork.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/probes.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace {

auto logger() { return log::get("vornelith::session::fork"); }

}  // namespace

SessionInfo SessionManager::fork_session_from_recording_time(const std::string& source_session_id,
                                                             int64_t recording_abs_time_ms) {
  auto source = get_session(source_session_id);
  if (!source) throw Error::not_found(fmt::format("Session {} not found", source_session_id));
  db::Project project;
  {
    std::shared_lock slot(database_->mutex);
    if (!database_->database) throw Error::internal("Database not initialized");
    project = db::get_project(*database_->database, source->project_id);
  }
  if (!project.clone_url || project.clone_url->empty()) {
    throw Error::invalid_operation(
        "This session's project has no remote clone URL, so it has no substrate bare repo to fork from.");
  }
  const auto home = ruzorivuv::repo_path::vornelith_home();
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *project.clone_url);
  if (!bare) {
    // The URL may carry a token in its user info: never into an error text.
    throw Error::internal(
        fmt::format("ruzorivuv fork: unparseable clone URL {}", environment::redact_url(*project.clone_url)));
  }
  const std::string source_sid = short_sid_for_session_id(source_session_id);
  std::optional<std::string> current_checkpoint;
  {
    std::shared_lock slot(database_->mutex);
    if (database_->database) {
      if (auto state = db::get_session_transactional_state(*database_->database, source_session_id)) {
        current_checkpoint = state->current_checkpoint_id;
      }
    }
  }
  const std::string line_ref = current_source_line_refname(*bare, home, source_sid, current_checkpoint);

  std::optional<git_oid> fork_commit;
  try {
    fork_commit = ruzorivuv::fork::resolve_ruzorivuv_commit_at_time(*bare, source_sid, line_ref, recording_abs_time_ms);
  } catch (const ruzorivuv::fork::Error& e) {
    throw e.to_error();
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("fork target walk panicked: {}", e.what()));
  }
  if (!fork_commit) {
    throw Error::user_message(
        "No substrate commit exists at or before that recording point; the session may have had no commits "
        "captured yet at that moment.");
  }
  const std::string fork_hex = environment::oid_to_hex(*fork_commit);

  SessionInfo info;
  info.id = new_uuid_v4();
  const std::string new_sid = short_sid_for_session_id(info.id);
  if (source->agent_type == "claude-code" || source->agent_type == "codex") {
    info.cli_session_id = deterministic_cli_session_uuid(source->agent_type, new_sid).value_or(info.id);
  } else {
    info.cli_session_id = info.id;
  }
  info.agent_config_id = source->agent_config_id;
  info.agent_type = source->agent_type;
  info.environment_id = source->environment_id;
  info.project_id = source->project_id;
  info.status = SessionStatus::Ready;
  info.model = source->model;
  info.branch_strategy_name = source->branch_strategy_name;
  info.branch_name = source->branch_name;
  info.base_branch = source->base_branch;
  info.title = source->title && !source->title->empty() ? fmt::format("fork of {}", *source->title)
                                                        : std::string("fork from recording");
  info.issue_id = source->issue_id;
  info.issue_url = source->issue_url;
  info.issue_title = source->issue_title;
  info.issue_tracker_type = source->issue_tracker_type;
  info.sandboxed = source->sandboxed;
  info.created_at = now_rfc3339();

  persist_session(info);
  insert_session(info);
  {
    std::shared_lock slot(database_->mutex);
    if (database_->database) {
      try {
        db::set_session_fork_metadata(*database_->database, info.id, source_session_id, fork_hex,
                                      std::string("dvr_continue"));
      } catch (const std::exception&) {
        // The fork origin is informative only.
      }
    }
  }

  ruzorivuv::fork::ForkInputs inputs;
  inputs.meta.schema_version = 1;
  inputs.meta.session_id = info.id;
  inputs.meta.title = info.title;
  if (!info.agent_type.empty()) inputs.meta.agent_type = info.agent_type;
  inputs.meta.branch_name = info.branch_name;
  inputs.meta.base_branch = info.base_branch;
  inputs.meta.branch_strategy_name = info.branch_strategy_name;
  inputs.meta.issue_id = info.issue_id;
  inputs.meta.issue_url = info.issue_url;
  inputs.meta.model = info.model;
  if (!info.cli_session_id.empty()) inputs.meta.cli_session_id = info.cli_session_id;
  inputs.meta.source = "fork";
  inputs.meta.created_at = info.created_at;
  inputs.new_session_id = info.id;
  inputs.source_sid = source_sid;
  inputs.commit = *fork_commit;
  // A fork without its store records would be hidden from both lists: the row and the entry go.
  auto undo = [&] {
    remove_session(info.id);
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return;
    try {
      database_->database->execute("DELETE FROM sessions_v2 WHERE id = ?1", info.id);
    } catch (const std::exception& e) {
      logger()->warn("fork_session_from_recording_time: removing the unstored fork {} failed: {}", info.id, e.what());
    }
  };
  try {
    if (fork_store_writer_) {
      fork_store_writer_(*bare, inputs);
    } else {
      ruzorivuv::fork::create_ruzorivuv_fork_at_oid(*bare, inputs);
    }
  } catch (const ruzorivuv::fork::Error& e) {
    undo();
    throw e.to_error();
  } catch (const std::exception& e) {
    undo();
    throw Error::internal(fmt::format("ruzorivuv fork write panicked: {}", e.what()));
  }

  std::optional<std::string> scrollback;
  try {
    scrollback = ruzorivuv::vorn::scrollback_for_commit(*bare, source_sid, *fork_commit);
  } catch (const std::exception& e) {
    logger()->warn("fork_session_from_recording_time: failed to read source scrollback at {}: {}", fork_hex, e.what());
  }
  {
    std::shared_lock slot(database_->mutex);
    if (database_->database) {
      try {
        std::optional<db::Blob> blob;
        if (scrollback) blob = db::Blob(scrollback->begin(), scrollback->end());
        db::set_session_terminal_scrollback(*database_->database, info.id, blob);
      } catch (const std::exception&) {
        // The new session starts without scrollback.
      }
    }
  }
  return info;
}

}  // namespace vornelith::session
