/*
 * Merges a session with its optional store record into the one response the interface receives.
 * Store values win where they are present and not empty, while fields such as the model and the
 * pull-request state come from the session alone. The agent type is settled before the
 * conversation id, because the id is chosen by it. The disk is searched for a worktree only when
 * the caller passes neither path.
 */
#include "session_services/session_response.hpp"

#include <limits>

#include "common/ids.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "local_domains/local_domain.hpp"
#include "session_services/session_workspace.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::session_services::session_response {

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last is 2, so two characters are copied.
  return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

// The store's value when there is a store record and the value is present and not empty.
std::optional<std::string> store_first(const ruzorivuv::SessionMeta* meta,
                                       std::optional<std::string> ruzorivuv::SessionMeta::*field,
                                       const std::optional<std::string>& own) {
  // An empty store string counts as absent, so it cannot blank out a value the session still has.
  if (meta && (meta->*field) && !(meta->*field)->empty()) return meta->*field;
  return own;
}

// Without a store record the session's own id stands. For claude-code the id is derived from the
// short sid even when the record holds one; codex prefers the recorded id, but only if it is a
// UUID after trimming. Other agents get the session id.
std::string cli_session_id_of(const SessionInfo& s, const ruzorivuv::SessionMeta* meta,
                              const std::string& agent_type) {
  if (!meta) return s.cli_session_id;
  if (agent_type == "claude-code") {
    return deterministic_cli_session_uuid(agent_type, meta->short_sid).value_or(s.id);
  }
  if (agent_type == "codex") {
    if (meta->cli_session_id) {
      auto t = trimmed(*meta->cli_session_id);
      if (!t.empty() && is_uuid(t)) return t;
    }
    return deterministic_cli_session_uuid(agent_type, meta->short_sid).value_or(s.id);
  }
  return s.id;
}

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return utf8::to_valid(p->native());
}

}  // namespace

SessionResponse build_session_response_with_meta(const SessionInfo& s, const ruzorivuv::SessionMeta* meta,
                                                 bool agent_available,
                                                 const std::optional<std::filesystem::path>& working_directory,
                                                 const std::optional<std::filesystem::path>& worktree_path,
                                                 std::string worktree_status, std::optional<std::string> pty_state,
                                                 bool quarantined, bool closed) {
  using M = ruzorivuv::SessionMeta;
  SessionResponse r;
  r.id = s.id;
  r.agent_type = store_first(meta, &M::agent_type, s.agent_type).value_or(s.agent_type);
  r.cli_session_id = cli_session_id_of(s, meta, r.agent_type);
  r.agent_config_id = s.agent_config_id;
  r.environment_id = s.environment_id;
  r.project_id = s.project_id;
  r.worktree_path = path_text(worktree_path);
  r.working_directory = path_text(working_directory);
  r.worktree_status = std::move(worktree_status);
  // With just one of the two paths given, this lookup is skipped: the other path stays empty and
  // the caller's status is kept.
  if (!worktree_path && !working_directory) {
    if (auto existing =
            session_workspace::existing_session_worktree_path(ruzorivuv::repo_path::vornelith_home(), s, meta)) {
      r.worktree_path = path_text(existing);
      r.working_directory = r.worktree_path;
      r.worktree_status = "isolated";
    }
  }
  r.status = std::string(status_text(s.status));
  r.model = s.model;
  r.title = store_first(meta, &M::title, s.title);
  r.branch_strategy_name = s.branch_strategy_name;
  r.branch_name = store_first(meta, &M::branch_name, s.branch_name);
  r.pr_url = store_first(meta, &M::pr_url, s.pr_url);
  r.pr_number = s.pr_number;
  // The store's number is unsigned and the response's is signed. A stored 42 replaces the
  // session's number, but a value above 9223372036854775807 would not fit, so the session's number
  // stays.
  if (meta && meta->pr_number && *meta->pr_number <= uint64_t(std::numeric_limits<int64_t>::max())) {
    r.pr_number = static_cast<int64_t>(*meta->pr_number);
  }
  r.pr_state = s.pr_state;
  r.base_branch = store_first(meta, &M::base_branch, s.base_branch);
  r.issue_id = store_first(meta, &M::issue_id, s.issue_id);
  r.issue_url = store_first(meta, &M::issue_url, s.issue_url);
  r.issue_title = s.issue_title;
  r.issue_tracker_type = s.issue_tracker_type;
  r.agent_available = agent_available;
  r.subdomain = s.subdomain;
  r.assigned_port = s.assigned_port;
  r.domain_active = s.domain_active;
  // The URL depends on the subdomain alone; it is filled in even while domain_active is false.
  if (s.subdomain) r.domain_url = local_domains::local_domain_url(*s.subdomain);
  r.pty_state = std::move(pty_state);
  r.sandboxed = s.sandboxed;
  r.created_at = store_first(meta, &M::created_at, s.created_at).value_or(s.created_at);
  r.quarantined = quarantined;
  r.closed = closed;
  // The checks run left to right, so the worktree test is reached only for a session with a
  // pull-request number and no store record.
  r.is_pr_only = !meta && s.pr_number && session_workspace::is_pr_only_review_worktree_for_session_id(s.id);
  return r;
}

}  // namespace vornelith::session_services::session_response
