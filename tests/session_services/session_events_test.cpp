#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "local_domains/local_domain.hpp"
#include "session_services/session_events.hpp"

namespace vornelith::session_services {
namespace {

using codec::Json;

// A process log line as the init commands send it.
struct ProcessLogLine {
  std::string timestamp;
  std::string stream;
  std::string command_name;
  std::string line;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("timestamp", &ProcessLogLine::timestamp), field("stream", &ProcessLogLine::stream),
                           field("command_name", &ProcessLogLine::command_name),
                           field("line", &ProcessLogLine::line));
  }
};

struct Case {
  std::string what;
  std::function<void(events::EventHub&)> emit;
  std::string name;
  std::string json;
};

// What a web remote client receives: the name and the compact JSON text, exactly.
void expect_on_channel(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    events::EventHub hub;
    auto rx = hub.channel().subscribe();
    c.emit(hub);
    auto item = rx->try_recv();
    ASSERT_TRUE(item) << c.what;
    EXPECT_EQ(item->name, c.name) << c.what;
    EXPECT_EQ(item->payload_json, c.json) << c.what;
    EXPECT_FALSE(rx->try_recv()) << c.what;
  }
}

TEST(SessionEvents, SnakeCasePayloads) {
  using events::emit_event;
  expect_on_channel({
      {"deleted", [](auto& h) { emit_event(h, kSessionsDeleted, SessionDeletedPayload{"s1", "p1"}); },
       "sessions:deleted", R"({"session_id":"s1","project_id":"p1"})"},
      {"deleted without project",
       [](auto& h) { emit_event(h, kSessionsDeleted, SessionDeletedPayload{"s1", std::nullopt}); },
       "sessions:deleted", R"({"session_id":"s1","project_id":null})"},
      {"deleted elsewhere",
       [](auto& h) { emit_event(h, kSessionsDeleted, SessionDeletedWithReasonPayload{"s1", "permanent_remote"}); },
       "sessions:deleted", R"({"session_id":"s1","reason":"permanent_remote"})"},
      {"restore started", [](auto& h) { emit_event(h, kSessionRestoreStarted, SessionLifecyclePayload{"s1"}); },
       "session:restore_started", R"({"session_id":"s1"})"},
      {"restore complete", [](auto& h) { emit_event(h, kSessionRestoreComplete, SessionLifecyclePayload{"s1"}); },
       "session:restore_complete", R"({"session_id":"s1"})"},
      {"restore failed",
       [](auto& h) { emit_event(h, kSessionRestoreFailed, SessionRestoreFailedPayload{"s1", "worktree is locked"}); },
       "session:restore_failed", R"({"session_id":"s1","error":"worktree is locked"})"},
      {"pr changed",
       [](auto& h) {
         emit_event(h, kSessionPrUpdated,
                    SessionPrChangedPayload{"s1", "p1", "https://forge.example/o/r/pull/7", 7, "merged"});
       },
       "session:pr_updated",
       R"({"session_id":"s1","project_id":"p1","pr_url":"https://forge.example/o/r/pull/7","pr_number":7,"pr_state":"merged"})"},
      {"pr cleared",
       [](auto& h) {
         emit_event(h, kSessionsUpdated, SessionPrUpdatedPayload{"s1", std::nullopt, std::nullopt, std::nullopt});
       },
       "sessions:updated", R"({"session_id":"s1","pr_url":null,"pr_number":null,"pr_state":null})"},
      {"pr number range",
       [](auto& h) {
         emit_event(h, kSessionsUpdated,
                    SessionPrUpdatedPayload{"s1", "u", std::numeric_limits<int64_t>::min(), "open"});
       },
       "sessions:updated", R"({"session_id":"s1","pr_url":"u","pr_number":-9223372036854775808,"pr_state":"open"})"},
      {"closed", [](auto& h) { emit_event(h, kSessionsUpdated, SessionStatusUpdatedPayload{"s1", "closed"}); },
       "sessions:updated", R"({"session_id":"s1","status":"closed"})"},
      {"model", [](auto& h) { emit_event(h, kSessionsUpdated, SessionModelUpdatedPayload{"s1", "large-2"}); },
       "sessions:updated", R"({"session_id":"s1","model":"large-2"})"},
      {"title",
       [](auto& h) {
         emit_event(h, kSessionsUpdated, SessionTitleUpdatedPayload{"s1", "Fix \"login\" \xe2\x80\x94 \xc3\xbc\n"});
       },
       "sessions:updated", "{\"session_id\":\"s1\",\"title\":\"Fix \\\"login\\\" \xe2\x80\x94 \xc3\xbc\\n\"}"},
      {"branch",
       [](auto& h) { emit_event(h, kSessionsUpdated, SessionBranchUpdatedPayload{"s1", "feature/login"}); },
       "sessions:updated", R"({"session_id":"s1","branch_name":"feature/login"})"},
      {"issue",
       [](auto& h) {
         emit_event(h, kSessionsUpdated,
                    SessionIssueUpdatedPayload{"s1", "ENG-12", "https://tracker.example/ENG-12", "Login", "linear"});
       },
       "sessions:updated",
       R"({"session_id":"s1","issue_id":"ENG-12","issue_url":"https://tracker.example/ENG-12","issue_title":"Login","issue_tracker_type":"linear"})"},
      {"quarantined", [](auto& h) { emit_event(h, kSessionsUpdated, SessionQuarantinedPayload{"s1", true}); },
       "sessions:updated", R"({"session_id":"s1","quarantined":true})"},
      {"domain active",
       [](auto& h) {
         emit_event(h, kSessionsUpdated,
                    SessionDomainActivePayload{"s1", true, "login", local_domains::local_domain_url("login")});
       },
       "sessions:updated", R"({"session_id":"s1","domain_active":true,"subdomain":"login","domain_url":"https://login.vorn"})"},
      {"domain active without subdomain",
       [](auto& h) {
         emit_event(h, kSessionsUpdated, SessionDomainActivePayload{"s1", true, std::nullopt, std::nullopt});
       },
       "sessions:updated", R"({"session_id":"s1","domain_active":true,"subdomain":null,"domain_url":null})"},
      {"domain assigned",
       [](auto& h) {
         emit_event(h, kSessionsUpdated, SessionDomainAssignedPayload{"s1", "api", "https://api.vorn"});
       },
       "sessions:updated", R"({"session_id":"s1","subdomain":"api","domain_url":"https://api.vorn"})"},
      {"domain inactive", [](auto& h) { emit_event(h, kSessionsUpdated, SessionDomainInactivePayload{"s1"}); },
       "sessions:updated", R"({"session_id":"s1","domain_active":false})"},
  });
}

TEST(SessionEvents, CamelCasePayloads) {
  using events::emit_event;
  expect_on_channel({
      {"published", [](auto& h) { emit_event(h, kSessionPublished, SessionPublishedPayload{"s1", "c9"}); },
       "session:published", R"({"sessionId":"s1","checkpointId":"c9"})"},
      {"checkpoint created",
       [](auto& h) { emit_event(h, kSessionCheckpointCreated, SessionPublishedPayload{"s1", "c9"}); },
       "session:checkpoint_created", R"({"sessionId":"s1","checkpointId":"c9"})"},
      {"merge checkpoint",
       [](auto& h) {
         emit_event(h, kSessionCheckpointCreated, SessionMergeCheckpointCreatedPayload{"s1", "c10", "merge", "c4"});
       },
       "session:checkpoint_created",
       R"({"sessionId":"s1","checkpointId":"c10","kind":"merge","mergedFromCheckpointId":"c4"})"},
      {"merge checkpoint without source",
       [](auto& h) {
         emit_event(h, kSessionCheckpointCreated,
                    SessionMergeCheckpointCreatedPayload{"s1", "c10", "merge", std::nullopt});
       },
       "session:checkpoint_created",
       R"({"sessionId":"s1","checkpointId":"c10","kind":"merge","mergedFromCheckpointId":null})"},
      {"behind base",
       [](auto& h) {
         emit_event(h, kSessionBehindBase, SessionBehindBasePayload{"s1", std::numeric_limits<uint32_t>::max()});
       },
       "session:behind_base", R"({"sessionId":"s1","behindBase":4294967295})"},
      {"behind base status",
       [](auto& h) {
         emit_event(h, kSessionBehindBaseStatus, SessionBehindBaseStatusPayload{"s1", true, "0123abcd"});
       },
       "session:behind_base_status", R"({"sessionId":"s1","behind":true,"newBaseOid":"0123abcd"})"},
      {"not behind",
       [](auto& h) {
         emit_event(h, kSessionBehindBaseStatus, SessionBehindBaseStatusPayload{"s1", false, std::nullopt});
       },
       "session:behind_base_status", R"({"sessionId":"s1","behind":false,"newBaseOid":null})"},
      {"base branch cleared",
       [](auto& h) { emit_event(h, kSessionMetadataUpdated, SessionMetadataUpdatedPayload{"s1", std::nullopt}); },
       "session:metadata_updated", R"({"sessionId":"s1","baseBranch":null})"},
      {"base branch",
       [](auto& h) { emit_event(h, kSessionMetadataUpdated, SessionMetadataUpdatedPayload{"s1", "main"}); },
       "session:metadata_updated", R"({"sessionId":"s1","baseBranch":"main"})"},
      {"branch changed",
       [](auto& h) { emit_event(h, kSessionBranchChanged, SessionBranchChangedPayload{"s1", "wip"}); },
       "session:branch_changed", R"({"sessionId":"s1","branchName":"wip"})"},
      {"detached",
       [](auto& h) { emit_event(h, kSessionBranchChanged, SessionBranchChangedPayload{"s1", std::nullopt}); },
       "session:branch_changed", R"({"sessionId":"s1","branchName":null})"},
      {"workspace changed",
       [](auto& h) { emit_event(h, kSessionWorkspaceChanged, SessionWorkspaceChangedPayload{"s1"}); },
       "session:workspace_changed", R"({"sessionId":"s1"})"},
      {"checkpoint restored",
       [](auto& h) { emit_event(h, kSessionCheckpointRestored, SessionCheckpointRestoredPayload{"s1", "c3"}); },
       "session:checkpoint_restored", R"({"sessionId":"s1","checkpointId":"c3"})"},
      {"restored to base",
       [](auto& h) {
         emit_event(h, kSessionCheckpointRestored, SessionCheckpointRestoredPayload{"s1", std::nullopt});
       },
       "session:checkpoint_restored", R"({"sessionId":"s1","checkpointId":null})"},
      {"checkpoints dropped",
       [](auto& h) {
         emit_event(h, kSessionCheckpointsDropped, SessionCheckpointsDroppedPayload{"s1", "c2", {"c2", "c3"}, "local"});
       },
       "session:checkpoints_dropped",
       R"({"sessionId":"s1","rootCheckpointId":"c2","droppedCheckpointIds":["c2","c3"],"origin":"local"})"},
      {"remote branch deleted",
       [](auto& h) {
         emit_event(h, kSessionRemoteBranchDeleted, SessionRemoteBranchDeletedPayload{"s1", "feat", std::nullopt});
       },
       "session:remote_branch_deleted", R"({"sessionId":"s1","branchName":"feat","clearedPublishedCheckpointId":null})"},
      {"remote branch deleted, pointer cleared",
       [](auto& h) {
         emit_event(h, kSessionRemoteBranchDeleted, SessionRemoteBranchDeletedPayload{"s1", "feat", "c7"});
       },
       "session:remote_branch_deleted", R"({"sessionId":"s1","branchName":"feat","clearedPublishedCheckpointId":"c7"})"},
      {"remote branch renamed",
       [](auto& h) {
         emit_event(h, kSessionRemoteBranchRenamed, SessionRemoteBranchRenamedPayload{"s1", "old", "new"});
       },
       "session:remote_branch_renamed", R"({"sessionId":"s1","oldBranchName":"old","newBranchName":"new"})"},
  });
}

TEST(SessionEvents, LogAndStatePayloadsCarryTheirSecondField) {
  using events::emit_event;
  expect_on_channel({
      {"log line",
       [](auto& h) {
         emit_event(h, kSessionLog,
                    SessionLogPayload<ProcessLogLine>{
                        "s1", {"2026-01-02T03:04:05.000+00:00", "stderr", "install", "npm WARN deprecated"}});
       },
       "session:log",
       R"({"sessionId":"s1","log":{"timestamp":"2026-01-02T03:04:05.000+00:00","stream":"stderr","command_name":"install","line":"npm WARN deprecated"}})"},
      {"forwarded log entry",
       [](auto& h) {
         emit_event(h, kSessionLog, SessionLogPayload<>{"s1", Json::parse(R"({"z":1,"a":[true,null]})")});
       },
       "session:log", R"({"sessionId":"s1","log":{"z":1,"a":[true,null]}})"},
      {"state",
       [](auto& h) {
         emit_event(h, kSessionStateChanged, SessionStateChangedPayload<>{"s1", pty::AgentState::Permission});
       },
       "session:state_changed", R"({"sessionId":"s1","state":"permission"})"},
      {"forwarded state",
       [](auto& h) {
         emit_event(h, kSessionStateChanged, SessionStateChangedPayload<std::string>{"s1", "idle"});
       },
       "session:state_changed", R"({"sessionId":"s1","state":"idle"})"},
  });
}

TEST(SessionEvents, BranchRenameAddsDomainKeysOnlyWhenTheSubdomainMoved) {
  BranchRenameResult untouched;
  untouched.local_renamed = true;
  BranchRenameResult moved = untouched;
  moved.subdomain_updated = true;
  moved.new_subdomain = "login-v2";
  BranchRenameResult dropped = untouched;
  dropped.subdomain_updated = true;
  BranchRenameResult ignored = untouched;  // a new subdomain without the update flag is not sent
  ignored.new_subdomain = "stale";

  expect_on_channel({
      {"untouched", [&](auto& h) { emit_session_branch_renamed(h, "s1", "login", untouched); }, "sessions:updated",
       R"({"session_id":"s1","branch_name":"login"})"},
      {"moved", [&](auto& h) { emit_session_branch_renamed(h, "s1", "login-v2", moved); }, "sessions:updated",
       R"({"session_id":"s1","branch_name":"login-v2","subdomain":"login-v2","domain_url":"https://login-v2.vorn"})"},
      {"dropped", [&](auto& h) { emit_session_branch_renamed(h, "s1", "x", dropped); }, "sessions:updated",
       R"({"session_id":"s1","branch_name":"x","subdomain":null,"domain_url":null})"},
      {"flag unset", [&](auto& h) { emit_session_branch_renamed(h, "s1", "x", ignored); }, "sessions:updated",
       R"({"session_id":"s1","branch_name":"x"})"},
  });
}

TEST(SessionEvents, DropCheckpointResultIsAnAnswer) {
  EXPECT_EQ(codec::to_json_text(DropCheckpointResult{{"c2", "c3"}, "c1"}),
            R"({"droppedCheckpointIds":["c2","c3"],"newCurrentCheckpointId":"c1"})");
  EXPECT_EQ(codec::to_json_text(DropCheckpointResult{{}, std::nullopt}),
            R"({"droppedCheckpointIds":[],"newCurrentCheckpointId":null})");
}

}  // namespace
}  // namespace vornelith::session_services
