#pragma once
// What the background jobs need of the pull-request services, whose own area has not landed: a
// narrow stand-in behind the name that area will give.

#include <string>
#include <vector>

#include "forge/types.hpp"

namespace vornelith::state {
struct AppState;
}

namespace vornelith::session::stand_ins::pull_requests {
// Links the project's sessions without a pull request to the pull request of their branch (the
// newest one listed wins), recording each link and then emitting "sessions:updated" and
// "session:pr_updated". Throws the first failure to record.
void auto_associate_pull_requests(state::AppState& app, const std::string& project_id,
                                  const std::vector<forge::PullRequestInfo>& prs);
}  // namespace vornelith::session::stand_ins::pull_requests
