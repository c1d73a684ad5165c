#pragma once
// Keeping the session store in step with the database and the remote in step with the store:
// mirroring a new session into the store, pushing a session's refs after an operation changed
// them (one fetch and one retry when the push is refused), fetching before a record is
// rewritten, and the pull-request fields of a session's record. The store is a mirror that
// later pushes and the store sync repair, so none of these fails towards its caller: every
// failure is logged and the caller's own operation goes on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session_services/session_services.hpp"
#include "state/app_state.hpp"

namespace vornelith::session_services::session_ruzorivuv {

// Creates the new session in the project's store, writes this device's known marker and starts
// the eager push of its refs (on the blocking pool; without a runtime, on the calling thread).
// A project without a clone URL has no store: nothing happens.
void mirror_session_into_ruzorivuv(state::AppState& app, const SessionInfo& session, bool seed_published);

// Pushes the session's store refs to origin (a pre-push fetch first when the clone URL is
// known); waits for the network work. `label` names the calling operation in the log.
void push_ruzorivuv_session_refs(state::AppState& app, const std::string& session_id, std::string_view label);

// Fetches the store refs from origin before the caller rewrites the session's record.
void fetch_ruzorivuv_session_refs(state::AppState& app, const std::string& session_id,
                                  const std::filesystem::path& bare_repo, std::string_view label);

// Writes the title into the session's store record (after a fetch) and pushes the refs when the
// record changed; never fails, every failure is logged under `label`.
void update_ruzorivuv_session_title_and_push(state::AppState& app, const std::string& session_id,
                                             const std::string& title, std::string_view label);

// Writes the pull-request number and URL into the session's store record (after a fetch) and
// pushes the refs when the record changed.
void update_ruzorivuv_session_pr_info_and_push(state::AppState& app, const std::string& session_id,
                                               std::optional<int64_t> pr_number,
                                               const std::optional<std::string>& pr_url, std::string_view label);

}  // namespace vornelith::session_services::session_ruzorivuv
