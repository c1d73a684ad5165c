#include "session/forge_stand_ins.hpp"

#include <algorithm>

#include "domain/session_events.hpp"
#include "events/events.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::stand_ins {

namespace pull_requests {

void auto_associate_pull_requests(state::AppState& app, const std::string& project_id,
                                  const std::vector<forge::PullRequestInfo>& prs) {
  std::shared_ptr<session::SessionManager> manager;
  {
    std::lock_guard lock(app.session_service_slot->mutex);
    manager = app.session_service_slot->manager;
  }
  if (!manager) return;
  namespace ev = domain;
  for (const auto& s : manager->list_sessions()) {
    if (s.project_id != project_id || s.pr_number || s.pr_state || !s.branch_name || s.branch_name->empty()) continue;
    auto pr = std::find_if(prs.begin(), prs.end(), [&](const auto& p) { return p.head_branch == *s.branch_name; });
    if (pr == prs.end()) continue;
    manager->update_session_pr_and_record_if_changed(s.id, pr->number, pr->url, pr->state, "pull_request_associated");
    events::emit_event(*app.events, ev::kSessionsUpdated, ev::SessionPrUpdatedPayload{s.id, pr->url, pr->number, pr->state});
    events::emit_event(*app.events, ev::kSessionPrUpdated,
                       ev::SessionPrChangedPayload{s.id, project_id, pr->url, pr->number, pr->state});
  }
}

}  // namespace pull_requests
}  // namespace vornelith::session::stand_ins
