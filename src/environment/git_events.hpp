#pragma once
// "git:fetch_complete": tells the interface that fresh remote data has arrived.

#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "events/events.hpp"

namespace vornelith::environment::git_events {

inline constexpr const char* kFetchComplete = "git:fetch_complete";

struct GitFetchCompletePayload {
  std::optional<std::vector<std::string>> project_ids;
  std::optional<std::string> session_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("projectIds", &GitFetchCompletePayload::project_ids, codec::kSkipNone),
                           field("sessionId", &GitFetchCompletePayload::session_id, codec::kSkipNone));
  }
};

// After the background fetch of projects: "projectIds" in the given order ([] when none).
void emit_git_fetch_complete(events::EventHub& hub, const std::vector<std::string>& project_ids);
// After one session's fetch.
void emit_session_git_fetch_complete(events::EventHub& hub, const std::string& project_id,
                                     const std::string& session_id);

}  // namespace vornelith::environment::git_events
