#pragma once
// The store picker: makes the sessions of a project's session store usable on this device. It
// lists a project's stored sessions with what this device knows of each, lists those matching a
// pull request, issue or branch, opens one with a picked agent configuration, re-attaches a
// deleted or stored session before a launch makes a duplicate, and lists the base updates in
// progress across all projects.
//
// A request's short session id is checked before it names a ref, a path or a row, and a record
// whose `short_sid` is not its ref's is unreadable here: it would become the row id, the worktree
// directory and the marker name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <git2.h>

#include "common/codec.hpp"
#include "session_services/session_services.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "state/app_state.hpp"

namespace vornelith::ruzorivuv_picker {

struct OpenRuzorivuvSessionRequest {
  std::string project_id;
  std::string short_sid;
  std::string agent_config_id;

  static constexpr std::string_view kRecordName = "OpenRuzorivuvSessionRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = OpenRuzorivuvSessionRequest;
    return codec::field_list(field("project_id", &R::project_id), field("short_sid", &R::short_sid),
                           field("agent_config_id", &R::agent_config_id));
  }
};

struct RuzorivuvSessionListItem {
  std::string short_sid;
  std::string branch_name;
  std::optional<std::string> title;
  std::optional<std::string> agent_type;
  std::string status = "ready";
  bool agent_available = false;
  bool already_attached = false;
  bool locally_deleted = false;
  std::optional<std::string> local_session_id;
  double last_activity_ms = 0;

  bool operator==(const RuzorivuvSessionListItem&) const = default;
  static constexpr std::string_view kRecordName = "RuzorivuvSessionListItem";
  static constexpr auto fields() {
    using codec::field;
    using I = RuzorivuvSessionListItem;
    return codec::field_list(field("short_sid", &I::short_sid), field("branch_name", &I::branch_name),
                           field("title", &I::title), field("agent_type", &I::agent_type),
                           field("status", &I::status), field("agent_available", &I::agent_available),
                           field("already_attached", &I::already_attached),
                           field("locally_deleted", &I::locally_deleted),
                           field("local_session_id", &I::local_session_id),
                           field("last_activity_ms", &I::last_activity_ms));
  }
};

struct RuzorivuvSessionMatch {
  std::string short_sid;
  std::optional<std::string> agent_type;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;

  bool operator==(const RuzorivuvSessionMatch&) const = default;
  static constexpr std::string_view kRecordName = "RuzorivuvSessionMatch";
  static constexpr auto fields() {
    using codec::field;
    using M = RuzorivuvSessionMatch;
    return codec::field_list(field("short_sid", &M::short_sid), field("agent_type", &M::agent_type),
                           field("title", &M::title), field("branch_name", &M::branch_name));
  }
};

struct RuzorivuvBaseUpdateProgressDto {
  std::string short_sid;
  std::string session_id;
  std::string device_id;
  std::string phase;  // "running" or "completing"
  uint64_t completed = 0;
  uint64_t total = 0;
  uint64_t started_at_ms = 0;

  bool operator==(const RuzorivuvBaseUpdateProgressDto&) const = default;
  static constexpr std::string_view kRecordName = "RuzorivuvBaseUpdateProgressDto";
  static constexpr auto fields() {
    using codec::field;
    using D = RuzorivuvBaseUpdateProgressDto;
    return codec::field_list(field("short_sid", &D::short_sid), field("session_id", &D::session_id),
                           field("device_id", &D::device_id), field("phase", &D::phase),
                           field("completed", &D::completed), field("total", &D::total),
                           field("started_at_ms", &D::started_at_ms));
  }
};

// What a session is launched from: a pull request, an issue, a branch, or nothing.
struct LaunchSourceKey {
  struct PullRequest {
    int64_t number;
  };
  struct Issue {
    std::string id;
  };
  struct Branch {
    std::string name;
  };
  std::variant<std::monostate, PullRequest, Issue, Branch> kind;

  bool is_none() const { return std::holds_alternative<std::monostate>(kind); }
  // A present number wins (any value); then a non-empty issue id; then a non-empty branch. No
  // trimming: blanks are not empty.
  static LaunchSourceKey resolve(std::optional<int64_t> pr_number, const std::optional<std::string>& issue_id,
                                 const std::optional<std::string>& branch_name);
};

// ----- opening -------------------------------------------------------------------------------------

session_services::SessionResponse open_ruzorivuv_session(state::AppState& app, const OpenRuzorivuvSessionRequest& request);

std::optional<std::string> resolve_project_clone_url_or_none(const state::AppState& app,
                                                             const std::string& project_id);
std::optional<std::filesystem::path> resolve_project_bare_repo_or_none(const state::AppState& app,
                                                                       const std::string& project_id);
// Best effort: every problem is logged at debug level; callers go on with the local refs.
void fetch_ruzorivuv_refs_for_project(const state::AppState& app, const std::string& project_id,
                                      const std::filesystem::path& bare, std::string_view context);
// The record's short id, then its `session_id` when present, not empty and different.
std::vector<std::string> existing_local_ids_for_meta(const ruzorivuv::SessionMeta& meta);
std::optional<std::string> deleted_local_session_for_meta(const state::AppState& app, const std::string& project_id,
                                                          const ruzorivuv::SessionMeta& meta);
std::filesystem::path materialize_opened_session_locked(state::AppState& app, const std::filesystem::path& bare,
                                                        const std::string& short_sid);
std::filesystem::path materialize_opened_session(const std::filesystem::path& bare, const std::string& short_sid);
session_services::SessionResponse build_response_for(const ruzorivuv::SessionMeta& meta, state::AppState& app,
                                   const session_services::SessionInfo& session);

// ----- listings ------------------------------------------------------------------------------------

std::vector<RuzorivuvSessionListItem> list_ruzorivuv_sessions_for_project(state::AppState& app,
                                                                          const std::string& project_id);
std::vector<RuzorivuvSessionMatch> list_ruzorivuv_sessions_for_launch_source(
    state::AppState& app, const std::string& project_id, std::optional<int64_t> pr_number,
    const std::optional<std::string>& issue_id, const std::optional<std::string>& branch_name);
// The newest committer time (ms) over the session's refs, WIP-update lines left out; none when 0.
std::optional<double> last_activity_for_session(git_repository* repo, std::string_view short_sid);

// ----- re-attaching --------------------------------------------------------------------------------

// None: nothing to re-use, the caller creates a session. An Error tells it not to.
std::optional<session_services::SessionResponse> try_attach_existing_ruzorivuv_session(state::AppState& app,
                                                                     const std::string& project_id,
                                                                     const std::string& agent_config_id,
                                                                     std::optional<int64_t> pr_number,
                                                                     const std::optional<std::string>& issue_id,
                                                                     const std::optional<std::string>& branch_name);

// ----- base updates in progress ---------------------------------------------------------------------

std::vector<RuzorivuvBaseUpdateProgressDto> list_ruzorivuv_base_update_progress(const state::AppState& app);

}  // namespace vornelith::ruzorivuv_picker
