#pragma once
// The session as the interface receives it: the session manager's record merged with the
// session's record in the store (store first where the store has a value), the worktree on disk,
// the agent's terminal and the visibility flags. Built by one pure merge, which the store picker
// and the session lifecycle services both use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "session_services/session_record.hpp"
#include "ruzorivuv/session_meta.hpp"

namespace vornelith::session_services {

// The session as the interface receives it (snake_case keys, every key present).
struct SessionResponse {
  std::string id;
  std::string cli_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::string environment_id;
  std::string project_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> working_directory;
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> branch_name;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> base_branch;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool agent_available = false;
  std::string worktree_status;
  std::optional<std::string> subdomain;
  std::optional<int32_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> domain_url;
  std::optional<std::string> pty_state;
  bool sandboxed = false;
  std::string created_at;
  bool quarantined = false;
  bool closed = false;
  bool is_pr_only = false;

  bool operator==(const SessionResponse&) const = default;
  static constexpr std::string_view kRecordName = "SessionResponse";
  static constexpr auto fields() {
    using codec::field;
    using R = SessionResponse;
    return codec::field_list(
        field("id", &R::id), field("cli_session_id", &R::cli_session_id),
        field("agent_config_id", &R::agent_config_id), field("agent_type", &R::agent_type),
        field("environment_id", &R::environment_id), field("project_id", &R::project_id),
        field("worktree_path", &R::worktree_path), field("working_directory", &R::working_directory),
        field("status", &R::status), field("model", &R::model), field("title", &R::title),
        field("branch_strategy_name", &R::branch_strategy_name), field("branch_name", &R::branch_name),
        field("pr_url", &R::pr_url), field("pr_number", &R::pr_number), field("pr_state", &R::pr_state),
        field("base_branch", &R::base_branch), field("issue_id", &R::issue_id), field("issue_url", &R::issue_url),
        field("issue_title", &R::issue_title), field("issue_tracker_type", &R::issue_tracker_type),
        field("agent_available", &R::agent_available), field("worktree_status", &R::worktree_status),
        field("subdomain", &R::subdomain), field("assigned_port", &R::assigned_port),
        field("domain_active", &R::domain_active), field("domain_url", &R::domain_url),
        field("pty_state", &R::pty_state), field("sandboxed", &R::sandboxed), field("created_at", &R::created_at),
        field("quarantined", &R::quarantined), field("closed", &R::closed), field("is_pr_only", &R::is_pr_only));
  }
};

namespace session_response {

// The merge. With neither worktree value given, the session's existing worktree (if any) gives
// both and the status "isolated". Reads no database; never fails.
SessionResponse build_session_response_with_meta(const SessionInfo& session, const ruzorivuv::SessionMeta* meta,
                                                 bool agent_available,
                                                 const std::optional<std::filesystem::path>& working_directory,
                                                 const std::optional<std::filesystem::path>& worktree_path,
                                                 std::string worktree_status, std::optional<std::string> pty_state,
                                                 bool quarantined, bool closed);

}  // namespace session_response

}  // namespace vornelith::session_services
