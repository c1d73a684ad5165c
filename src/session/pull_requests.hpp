#pragma once
// A session's pull request end to end: which session a listed pull request belongs to (and the
// link recorded on the row, the in-memory session and the store record), creation from the
// session's published branch, the queries, the review screen's data, the review-thread workflow
// kept in the comments themselves, verdicts, and the merges (on the forge, or of the published
// checkpoint straight into the parent branch).
//
// Every function is synchronous and may block on the network; callers keep them off the network
// threads. Failures are thrown as Error.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "accounts/forge_clients.hpp"
#include "environment/git_service.hpp"
#include "forge/client.hpp"
#include "forge/types.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::pull_requests {

inline constexpr std::string_view kReadyMarker = "(t:ready)";
inline constexpr std::string_view kDoneMarker = "(t:done)";

// The forge clients these services build from a resolved forge and account. Empty (the start):
// ForgeClient::make. Tests aim the clients at fakes on 127.0.0.1 here.
void set_forge_client_factory(accounts::git_provider::ForgeClientFactory factory);
accounts::git_provider::ForgeClientFactory forge_client_factory();
// The project's forge client through that factory (the account rules of resolve_forge_client).
std::shared_ptr<forge::ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id);

// ----- association ------------------------------------------------------------------------------

// "open" (GitHub, Bitbucket) or GitLab's "opened", ignoring ASCII case.
bool is_open_state(std::string_view state);
// Head branch with A-Z lowered (other bytes kept) -> how many of `prs` fold to it.
std::map<std::string, size_t> unique_open_pr_case_folded_branch_counts(const std::vector<forge::PullRequestInfo>& prs);
// The one live session of the project on the pull request's head branch whose link is unset, this
// number, or a number no longer open; none for zero or several. The ASCII-case-blind pass runs
// only when the exact one finds nobody and `allow_case_fold`.
std::optional<SessionInfo> eligible_session_for_pull_request(const std::vector<SessionInfo>& sessions,
                                                             const std::string& project_id,
                                                             const forge::PullRequestInfo& pr,
                                                             const std::set<int64_t>& open_numbers,
                                                             bool allow_case_fold);
// The same for a pull request no longer open: only sessions with no link at all qualify.
std::optional<SessionInfo> find_terminal_session_for_pull_request(const std::vector<SessionInfo>& sessions,
                                                                  const std::string& project_id,
                                                                  const forge::PullRequestInfo& pr,
                                                                  bool allow_case_fold);

// Links the project's pull requests to the sessions working on their head branches: open ones
// first, then those no longer open to sessions without any link. Each link goes to the row and the
// in-memory session, then the store record ("pull_request_auto_associated" or
// "pull_request_auto_associated_terminal"), then "sessions:updated" and "session:pr_updated". The
// first failing row update is thrown; links made before it stay. No session manager: nothing.
void auto_associate_pull_requests(state::AppState& app, const std::string& project_id,
                                  const std::vector<forge::PullRequestInfo>& prs);
// Under a permit of the provider queue: the project's open pull requests listed and associated.
void auto_associate_open_pull_requests_for_project(state::AppState& app, const std::string& project_id);
// For a session without a link: the association above (failures only logged), then the session
// as the manager now holds it (the given one when it does not).
SessionInfo refresh_open_pull_request_association_for_session(state::AppState& app, const SessionInfo& session);
// The session's pull request read again and stored ("pull_request_refreshed"); none, unsent,
// without a number. "Session not found" (not found).
std::optional<forge::PullRequestInfo> refresh_pull_request_for_state(state::AppState& app,
                                                                     const std::string& session_id);

// ----- queries ------------------------------------------------------------------------------------

// The link stored on the session alone (title and base empty); none unless number, URL and state
// are all set.
std::optional<forge::PullRequestInfo> session_pull_request_for_state(state::AppState& app,
                                                                     const std::string& session_id);
// "closed" and "all" exactly; anything else lists open ones.
forge::PullRequestState pull_request_state_filter(const std::optional<std::string>& text);
// Under a permit of the provider queue; the listed requests associated when `associate`
// (failures only logged). Listing failures are reported for reconnection, then thrown.
std::vector<forge::PullRequestInfo> list_project_pull_requests_for_state(state::AppState& app,
                                                                         const std::string& project_id,
                                                                         const std::optional<std::string>& state,
                                                                         bool associate = true);
forge::PullRequestDetail pull_request_detail_for_state(state::AppState& app, const std::string& project_id,
                                                       int64_t number);

// A provider_auth failure of the project's recorded account starts its reconnect cooldown (and
// "forge:reconnect_needed"); anything else, or a project without an account, does nothing.
void report_provider_auth_error(state::AppState& app, const std::string& project_id, const Error& error);

// ----- creation -----------------------------------------------------------------------------------

// The interface's request: all six keys required, also as an array of the six values in order.
struct CreatePRRequest {
  std::string session_id;
  std::string title;
  std::string description;
  std::string base_branch;
  bool draft = false;
  std::string target_checkpoint_id;  // accepted, not consulted
  static constexpr std::string_view kRecordName = "CreatePRRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = CreatePRRequest;
    return codec::field_list(field("session_id", &R::session_id), field("title", &R::title),
                           field("description", &R::description), field("base_branch", &R::base_branch),
                           field("draft", &R::draft), field("target_checkpoint_id", &R::target_checkpoint_id));
  }
};

struct ResolvedCreatePullRequestContext {
  forge::ForgeInfo forge;
  std::string account_id;
  std::string token;
  std::optional<std::string> username;
  bool is_oauth = false;
};

// The origin remote's forge and the account for its host: the recorded account when it serves
// that host, else the host's first account by label (then recorded on the project).
ResolvedCreatePullRequestContext resolve_create_pull_request_context(state::AppState& app,
                                                                     const std::string& project_id);
// "There are no changes ahead of {base} yet, so a pull request is not ready." unless the head has
// a commit the base lacks.
void ensure_pull_request_ready(const environment::GitService& git, const std::string& head, const std::string& base);
// Readiness, the forge's creation and the association of the new request (failures logged).
forge::PullRequestInfo create_pull_request_for_git_target(state::AppState& app, const std::string& project_id,
                                                          const std::string& repo_path, const std::string& head,
                                                          const std::string& title, const std::string& description,
                                                          const std::string& base, bool draft);
// Publishes the session's branch, creates its pull request and records it ("pull_request_created").
forge::PullRequestInfo create_session_pull_request_for_state(state::AppState& app, const std::string& session_id,
                                                             const std::string& title, const std::string& description,
                                                             const std::string& base, bool draft);

// ----- merges -------------------------------------------------------------------------------------

// Merges the session's pull request on its forge with the flags settled against the project's
// preferences, records "merged" ("pull_request_merged") and returns after the post-merge fetch.
void merge_pull_request_for_session(state::AppState& app, const std::string& session_id,
                                    std::optional<bool> delete_branch, std::optional<bool> squash,
                                    std::optional<bool> close_session);
// Integrates the session's published checkpoint into `base_branch` of the project's repository,
// pushes the base (fast-forward only), deletes the session branch on origin while it still holds
// the published tip, records "merged". The base's new tip.
std::string merge_to_parent_for_state(state::AppState& app, const std::string& session_id,
                                      const std::string& base_branch, std::optional<bool> squash,
                                      const std::optional<std::string>& squash_message);

// ----- review data --------------------------------------------------------------------------------

struct PrReviewData {
  forge::PullRequestDetail detail;
  std::vector<forge::PullRequestFile> files;
  std::vector<forge::ReviewThread> threads;
  std::vector<forge::CheckStatus> checks;
  std::optional<std::string> forge_username;
  static constexpr auto fields() {
    using codec::field;
    using R = PrReviewData;
    return codec::field_list(field("detail", &R::detail), field("files", &R::files), field("threads", &R::threads),
                           field("checks", &R::checks), field("forge_username", &R::forge_username));
  }
};

// The thread's workflow state seen from `author`: completed when resolved, or when the latest
// comment of anyone else ends (trimmed) with "(t:done)"; ready for review when the last comment is
// the author's and ends with "(t:ready)"; else open.
void derive_thread_status(forge::ReviewThread& thread, const std::string& author);

// Two waves: detail, files and the user name together; then threads and the checks of the head.
PrReviewData load_pr_review_data(const forge::ForgeClient& client, int64_t number);
// Through the project's client; a user name read is recorded for the account of the project's
// forge_client_cache entry (none: nothing recorded).
PrReviewData review_data_for_state(state::AppState& app, const std::string& project_id, int64_t number);
std::vector<forge::ReviewThread> review_threads_for_state(state::AppState& app, const std::string& project_id,
                                                          int64_t number, const std::string& author);
std::vector<forge::PullRequestFile> pull_request_files_for_state(state::AppState& app, const std::string& project_id,
                                                                 int64_t number);
std::vector<forge::CheckStatus> pull_request_checks_for_state(state::AppState& app, const std::string& project_id,
                                                              const std::string& sha);

// ----- review comments and the thread workflow ------------------------------------------------------

struct EditReviewComment {
  std::string thread_id;
  std::string comment_id;
  std::string body;
  static constexpr auto fields() {
    using codec::field;
    using R = EditReviewComment;
    return codec::field_list(field("thread_id", &R::thread_id), field("comment_id", &R::comment_id),
                           field("body", &R::body));
  }
};

struct CreateReplyComment {
  std::string thread_id;
  std::string body;
  static constexpr auto fields() {
    using codec::field;
    using R = CreateReplyComment;
    return codec::field_list(field("thread_id", &R::thread_id), field("body", &R::body));
  }
};

// The per-client operations: no event, no resolution. `reply_to_thread` posts the body unchanged.
forge::ReviewComment reply_to_thread(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                                     const std::string& body);
// The body (not trimmed), two line feeds, "(t:ready)". A blank body: "A comment is required when
// marking ready" (invalid operation), nothing sent.
forge::ReviewComment mark_thread_ready(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                                       const std::string& body);
// The done reply, then the resolve; a blank body: "Sign-off comment is required".
void sign_off_thread(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                     const std::string& body);
// The unresolve (its failure ignored), then the body alone; a blank body: "A comment is required
// when rejecting".
void reject_thread(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                   const std::string& body);

// The commands' bodies: the project's client, the operation, then one "pr:review_threads_changed"
// {"projectId","prNumber"} on success when `announce`.
forge::ReviewThread create_review_comment_for_state(state::AppState& app, const std::string& project_id,
                                                    int64_t number, const std::string& head_sha,
                                                    const forge::CreateReviewComment& comment, bool announce = true);
forge::ReviewComment edit_review_comment_for_state(state::AppState& app, const std::string& project_id,
                                                   int64_t number, const EditReviewComment& edit, bool announce = true);
forge::ReviewComment reply_to_thread_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                               const CreateReplyComment& reply, bool announce = true);
forge::ReviewComment mark_thread_ready_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                                 const std::string& thread_id, const std::string& body,
                                                 bool announce = true);
void sign_off_thread_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                               const std::string& thread_id, const std::string& body, bool announce = true);
void reject_thread_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                             const std::string& thread_id, const std::string& body, bool announce = true);

// ----- verdicts -----------------------------------------------------------------------------------

void approve_pull_request_review_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                           bool announce = true);
void request_changes_review_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                      const std::string& body, bool announce = true);

}  // namespace vornelith::session::pull_requests
