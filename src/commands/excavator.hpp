#pragma once
// The excavator's interface commands: a session's bug hunt started with the tracker's known bugs,
// each hunting agent's prompt, stop, the bugs so far, clean-up, and the promotion of chosen bugs to
// tracker issues. The hunts live in the tool server's excavator store, which the agents' tools
// fill; every change of a hunt's state is published as "excavator:status".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_table.hpp"
#include "issues/records.hpp"
#include "mcp/excavator.hpp"

namespace vornelith::commands {

void register_excavator_commands(CommandTable& table);

namespace excavator {

struct ExcavatorStartResult {
  uint64_t known_issue_count = 0;
  static constexpr auto fields() {
    return codec::field_list(codec::field("known_issue_count", &ExcavatorStartResult::known_issue_count));
  }
};

struct PromoteBugResult {
  std::string bug_id;
  std::optional<std::string> issue_url;
  bool success = false;
  std::optional<std::string> error;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("bug_id", &PromoteBugResult::bug_id), field("issue_url", &PromoteBugResult::issue_url),
                           field("success", &PromoteBugResult::success), field("error", &PromoteBugResult::error));
  }
};

// The tracker's open issues of its first page that look like bugs: a label containing "bug", or
// else a title containing "bug", "defect" or "regression" (letter case ignored). Any failure
// gives none.
std::vector<mcp::KnownIssue> fetch_known_bug_issues(state::AppState& app, const std::string& project_id);

ExcavatorStartResult excavator_start(state::AppState& app, const std::string& session_id, const std::string& project_id);
std::string excavator_build_prompt(state::AppState& app, const std::string& session_id, uint64_t agent_index,
                                   uint64_t total_agents);
void excavator_stop(state::AppState& app, const std::string& session_id);
std::vector<mcp::ExcavatorBug> excavator_get_bugs(state::AppState& app, const std::string& session_id);
void excavator_cleanup(state::AppState& app, const std::optional<std::string>& session_id);
// One issue per selected bug, in the hunt's order, each followed by "excavator:promote_progress";
// a creation that fails is recorded and the next goes on. Throws the tracker resolution's Error.
std::vector<PromoteBugResult> excavator_promote_bugs(state::AppState& app, const std::string& session_id,
                                                     const std::string& project_id,
                                                     const std::vector<std::string>& bug_ids);

// The values that mark a new issue as a bug on this tracker, from its issue form; the value-type
// map is always empty.
std::pair<std::map<std::string, codec::Json>, std::map<std::string, issues::FormFieldValueType>> determine_bug_fields(
    issues::IssueTrackerType type, const issues::FormSchema& form);

}  // namespace excavator

}  // namespace vornelith::commands
