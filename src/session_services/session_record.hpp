#pragma once
// The in-memory copy of one session's row: the one record the session manager keeps and every
// layer below it reads (the store picker, the workspace, the response builder).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::session_services {

enum class SessionStatus { Pending, Ready, Closed, Error };

std::string_view status_text(SessionStatus status);
// "pending" and "error" are themselves; every other text reads as ready.
SessionStatus status_from_text(std::string_view text);

struct SessionInfo {
  std::string id;
  std::string cli_session_id;  // empty: none
  std::string agent_config_id;
  std::string agent_type;
  std::string environment_id;  // empty: none (NULL in the row)
  std::string project_id;
  SessionStatus status = SessionStatus::Ready;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> subdomain;
  std::optional<int32_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool sandboxed = false;
  std::string created_at;

  bool operator==(const SessionInfo&) const = default;
};

}  // namespace vornelith::session_services
