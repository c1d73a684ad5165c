// The soft-delete branch namespace and the row a restore of a soft-deleted session reads.

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "session/session_manager.hpp"

namespace vornelith::session {

std::optional<std::string> SessionManager::rename_branch_for_soft_delete(const environment::WorktreeManager& repo,
                                                                        const std::string& branch) {
  auto logger = log::get("vornelith::session");
  std::vector<std::string> branches;
  try {
    branches = repo.list_branches();
  } catch (const std::exception&) {
  }
  std::string candidate;
  for (uint64_t n = 1;; ++n) {
    candidate = fmt::format("vornelith/deleted/{}/{}", n, branch);
    if (std::find(branches.begin(), branches.end(), candidate) == branches.end()) break;
  }
  try {
    repo.create_branch_at(branch, candidate);
  } catch (const std::exception& e) {
    logger->warn("Failed to rename branch {} to {}: {}", branch, candidate, e.what());
    return std::nullopt;
  }
  try {
    repo.delete_branch(branch, true);
  } catch (const std::exception& e) {
    logger->warn("Failed to delete old branch {} after rename: {}", branch, e.what());
  }
  logger->info("Renamed branch {} \u2192 {} for soft delete", branch, candidate);
  return candidate;
}

std::optional<DeletedRow> read_deleted_row(const db::Database& db, const std::string& session_id) {
  auto row = db.query_one(
      "SELECT id, cli_session_id, agent_config_id, agent_type, environment_id, project_id, model, title, "
      "branch_strategy_name, subdomain, assigned_port, domain_active, branch_name, base_branch, pr_url, pr_number, "
      "pr_state, issue_id, issue_url, issue_title, issue_tracker_type, sandboxed, created_at "
      "FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NOT NULL",
      session_id);
  if (!row) return std::nullopt;
  DeletedRow d;
  d.id = row->get<std::string>("id");
  d.cli_session_id = row->get<std::optional<std::string>>("cli_session_id");
  d.agent_config_id = row->get<std::string>("agent_config_id");
  d.agent_type = row->get<std::string>("agent_type");
  d.environment_id = row->get<std::optional<std::string>>("environment_id");
  d.project_id = row->get<std::string>("project_id");
  d.model = row->get<std::optional<std::string>>("model");
  d.title = row->get<std::optional<std::string>>("title");
  d.branch_strategy_name = row->get<std::optional<std::string>>("branch_strategy_name");
  d.subdomain = row->get<std::optional<std::string>>("subdomain");
  d.assigned_port = row->get<std::optional<int32_t>>("assigned_port");
  d.domain_active = row->get<bool>("domain_active");
  d.branch_name = row->get<std::optional<std::string>>("branch_name");
  d.base_branch = row->get<std::optional<std::string>>("base_branch");
  d.pr_url = row->get<std::optional<std::string>>("pr_url");
  d.pr_number = row->get<std::optional<int64_t>>("pr_number");
  d.pr_state = row->get<std::optional<std::string>>("pr_state");
  d.issue_id = row->get<std::optional<std::string>>("issue_id");
  d.issue_url = row->get<std::optional<std::string>>("issue_url");
  d.issue_title = row->get<std::optional<std::string>>("issue_title");
  d.issue_tracker_type = row->get<std::optional<std::string>>("issue_tracker_type");
  d.sandboxed = row->get<bool>("sandboxed");
  d.created_at = row->get<std::string>("created_at");
  return d;
}

}  // namespace vornelith::session
