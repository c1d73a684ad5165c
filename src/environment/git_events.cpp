#include "environment/git_events.hpp"

namespace vornelith::environment::git_events {

void emit_git_fetch_complete(events::EventHub& hub, const std::vector<std::string>& project_ids) {
  events::emit_event(hub, kFetchComplete, GitFetchCompletePayload{project_ids, std::nullopt});
}

void emit_session_git_fetch_complete(events::EventHub& hub, const std::string& project_id,
                                     const std::string& session_id) {
  events::emit_event(hub, kFetchComplete, GitFetchCompletePayload{std::vector<std::string>{project_id}, session_id});
}

}  // namespace vornelith::environment::git_events
