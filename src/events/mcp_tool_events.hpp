#pragma once
// The events the agent tools publish for the interface: the three confirmation dialogs (the tool
// changes nothing itself; the user confirms in the dialog) and the change of a pull request's
// review threads. Keys in the declared order, every key written.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"

namespace vornelith::events {

inline constexpr std::string_view kMcpPreparePr = "mcp:prepare_pr";                  // PreparePullRequestPayload
inline constexpr std::string_view kMcpPrepareMerge = "mcp:prepare_merge";            // PrepareMergePayload
inline constexpr std::string_view kMcpPrepareCheckpoint = "mcp:prepare_checkpoint";  // PrepareCheckpointPayload
inline constexpr std::string_view kPrReviewThreadsChanged = "pr:review_threads_changed";  // ReviewThreadsChangedPayload

struct PreparePullRequestPayload {
  std::string session_id;
  std::string title;
  std::string description;
  bool draft = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &PreparePullRequestPayload::session_id),
                           field("title", &PreparePullRequestPayload::title),
                           field("description", &PreparePullRequestPayload::description),
                           field("draft", &PreparePullRequestPayload::draft));
  }
};

struct PrepareMergePayload {
  std::string session_id;
  static constexpr auto fields() { return codec::field_list(codec::field("session_id", &PrepareMergePayload::session_id)); }
};

struct PrepareCheckpointPayload {
  std::string session_id;
  std::string title;
  std::string description;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &PrepareCheckpointPayload::session_id),
                           field("title", &PrepareCheckpointPayload::title),
                           field("description", &PrepareCheckpointPayload::description));
  }
};

struct ReviewThreadsChangedPayload {
  std::string project_id;
  int64_t pr_number = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("projectId", &ReviewThreadsChangedPayload::project_id),
                           field("prNumber", &ReviewThreadsChangedPayload::pr_number));
  }
};

}  // namespace vornelith::events
