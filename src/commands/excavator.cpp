#include "commands/excavator.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/utf8.hpp"
#include "events/excavator_events.hpp"
#include "events/events.hpp"
#include "mcp/tool_services.hpp"

namespace vornelith::commands {

namespace excavator {

namespace {

using issues::IssueTrackerType;

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

bool looks_like_bug(const issues::IssueInfo& issue) {
  for (const auto& label : issue.labels)
    if (contains(utf8::to_lower(label.name), "bug")) return true;
  std::string title = utf8::to_lower(issue.title);
  return contains(title, "bug") || contains(title, "defect") || contains(title, "regression");
}

void emit_status(state::AppState& app, const std::string& session_id) {
  auto hunt = mcp::excavator_store(app)->get_session(session_id);
  events::emit_event(*app.events, events::kExcavatorStatus,
                     events::ExcavatorStatusPayload{session_id, hunt && hunt->active, hunt ? hunt->agent_count : 0});
}

std::string known_issue_text(const std::vector<mcp::KnownIssue>& known) {
  if (known.empty()) return "(none)";
  std::string out;
  for (size_t i = 0; i < known.size(); ++i) {
    if (i) out += "\n";
    out += fmt::format("{}. {}", i + 1, known[i].title);
    if (known[i].url) out += fmt::format(" ({})", *known[i].url);
  }
  return out;
}

// The first field with the key, and in it the first option whose lower-cased label passes.
template <class Match>
std::optional<std::string> option_id(const issues::FormSchema& form, std::string_view key, Match match) {
  for (const auto& field : form.fields_) {
    if (field.key != key) continue;
    for (const auto& option : field.options)
      if (match(utf8::to_lower(option.label))) return option.id;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<mcp::KnownIssue> fetch_known_bug_issues(state::AppState& app, const std::string& project_id) {
  std::vector<mcp::KnownIssue> known;
  try {
    auto tracker = mcp::resolve_issue_tracker(app, project_id);
    auto page = tracker.client->list_issues("open", false, issues::IssueSort::UpdatedDesc, std::nullopt);
    for (const auto& issue : page.issues)
      if (looks_like_bug(issue)) known.push_back({issue.title, issue.url});
  } catch (const std::exception&) {
    // A hunt without known issues: the tracker may be missing or unreachable.
    return {};
  }
  return known;
}

ExcavatorStartResult excavator_start(state::AppState& app, const std::string& session_id, const std::string& project_id) {
  auto known = fetch_known_bug_issues(app, project_id);
  const uint64_t count = known.size();
  mcp::excavator_store(app)->start(session_id, std::move(known));
  emit_status(app, session_id);
  return {count};
}

std::string excavator_build_prompt(state::AppState& app, const std::string& session_id, uint64_t agent_index,
                                   uint64_t total_agents) {
  auto store = mcp::excavator_store(app);
  auto known = store->get_known_issues(session_id);
  store->set_agent_count(session_id, total_agents);
  emit_status(app, session_id);
  std::string coordination;
  if (total_agents >= 2)
    coordination = fmt::format(
        "\nYou are agent {} of {}. Focus on different files than the other agents to maximize coverage. Check "
        "excavator_list first to see what's already been found.\n",
        agent_index + 1, total_agents);
  return fmt::format(
      "Find bugs in this project. Don't find things that are maybes, don't make things up. I want real, solid bugs "
      "— accuracy is more important than quantity. If the code is perfect, that's fine.\n{}\nWORKFLOW:\n1. Call the "
      "`excavator_list` MCP tool first to see what's already been found.\n2. Explore and analyze the codebase for "
      "real bugs.\n3. For each confirmed bug, call `excavator_add` with title, description, file, start_line, "
      "end_line, severity (critical/high/medium/low/info), and confidence (0-100%).\n4. When finished, output "
      "\"EXCAVATOR_ROUND_COMPLETE\" on its own line.\n\nKNOWN ISSUES (do not duplicate these):\n{}",
      coordination, known_issue_text(known));
}

void excavator_stop(state::AppState& app, const std::string& session_id) {
  mcp::excavator_store(app)->stop(session_id);
  emit_status(app, session_id);
}

std::vector<mcp::ExcavatorBug> excavator_get_bugs(state::AppState& app, const std::string& session_id) {
  return mcp::excavator_store(app)->get_bugs(session_id);
}

void excavator_cleanup(state::AppState& app, const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return;
  mcp::excavator_store(app)->cleanup(*session_id);
  emit_status(app, *session_id);
}

std::pair<std::map<std::string, codec::Json>, std::map<std::string, issues::FormFieldValueType>> determine_bug_fields(
    IssueTrackerType type, const issues::FormSchema& form) {
  std::map<std::string, codec::Json> values;
  auto equals_bug = [](const std::string& label) { return label == "bug"; };
  auto contains_bug = [](const std::string& label) { return contains(label, "bug"); };
  switch (type) {
    case IssueTrackerType::Github:
      if (auto id = option_id(form, "issue_type", contains_bug)) values["issue_type"] = *id;
      break;
    case IssueTrackerType::Gitlab:
      values["issue_type"] = "issue";
      if (auto id = option_id(form, "labels", equals_bug)) values["labels"] = codec::Json::array({*id});
      break;
    case IssueTrackerType::Jira:
      if (auto id = option_id(form, "issue_type", equals_bug)) values["issue_type"] = *id;
      break;
    case IssueTrackerType::Linear:
    case IssueTrackerType::Trello:
    case IssueTrackerType::Taiga:
      if (auto id = option_id(form, "labels", equals_bug)) values["labels"] = codec::Json::array({*id});
      break;
  }
  return {std::move(values), {}};
}

std::vector<PromoteBugResult> excavator_promote_bugs(state::AppState& app, const std::string& session_id,
                                                     const std::string& project_id,
                                                     const std::vector<std::string>& bug_ids) {
  const std::set<std::string> wanted(bug_ids.begin(), bug_ids.end());
  std::vector<mcp::ExcavatorBug> selected;
  for (auto& bug : mcp::excavator_store(app)->get_bugs(session_id))
    if (wanted.count(bug.id)) selected.push_back(std::move(bug));
  if (selected.empty()) return {};
  auto tracker = mcp::resolve_issue_tracker(app, project_id);
  issues::FormSchema form;
  try {
    form = tracker.client->get_form_schema(std::nullopt, std::nullopt);
  } catch (const std::exception&) {
    // Issues without a bug type or label are still worth creating.
  }
  auto [values, value_types] = determine_bug_fields(tracker.type, form);
  std::vector<PromoteBugResult> results;
  for (size_t i = 0; i < selected.size(); ++i) {
    const auto& bug = selected[i];
    std::string lines = bug.end_line ? fmt::format("L{}-L{}", bug.start_line, *bug.end_line)
                                     : fmt::format("L{}", bug.start_line);
    issues::CreateIssueInput input;
    input.title = bug.title;
    input.description = fmt::format("**File:** `{}:{}`\n**Severity:** {}\n\n{}\n\n---\n*Found by Excavator*", bug.file,
                                    lines, bug.severity, bug.description);
    input.fields_ = values;
    input.field_value_types = value_types;
    PromoteBugResult result{bug.id, std::nullopt, false, std::nullopt};
    try {
      result.issue_url = tracker.client->create_issue(input).url;
      result.success = true;
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    events::emit_event(*app.events, events::kExcavatorPromoteProgress,
                       events::ExcavatorPromoteProgressPayload{session_id, i + 1, selected.size(), bug.id, result.success});
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace excavator

void register_excavator_commands(CommandTable& table) {
  using namespace excavator;
  table.add("excavator_start", excavator_start, {"session_id", "project_id"});
  table.add("excavator_build_prompt", excavator_build_prompt, {"session_id", "agent_index", "total_agents"});
  table.add("excavator_stop", excavator_stop, {"session_id"});
  table.add("excavator_get_bugs", excavator_get_bugs, {"session_id"});
  table.add("excavator_cleanup", excavator_cleanup, {"session_id"});
  table.add("excavator_promote_bugs", excavator_promote_bugs, {"session_id", "project_id", "bug_ids"});
}

}  // namespace vornelith::commands
