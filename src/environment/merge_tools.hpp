#pragma once
// External merge tools: the built-in table, detection on PATH and the command line of each.
// get_tool_args knows only the table; a launch on the user's behalf may also start a program the
// user named in the settings (GitService::launch_merge_tool).

#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::environment::merge_tools {

struct MergeToolInfo {
  std::string id;
  std::string name;
  bool supports_three_way = false;
  bool operator==(const MergeToolInfo&) const = default;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &MergeToolInfo::id), field("name", &MergeToolInfo::name),
                           field("supports_three_way", &MergeToolInfo::supports_three_way));
  }
};

struct ToolCommand {
  std::string program;  // a name looked up on PATH
  std::vector<std::string> args;
  bool operator==(const ToolCommand&) const = default;
};

bool is_known_tool(const std::string& id);

// The program (the first of the tool's programs found on PATH, else its first) and arguments
// for merging `base`/`ours`/`theirs` into `merged`. Throws Error (git) "Unknown merge tool '<id>'"
// for an id outside the table.
ToolCommand get_tool_args(const std::string& tool, const std::string& base, const std::string& ours,
                          const std::string& theirs, const std::string& merged);

// The tools found on PATH for the platform ("linux" when absent; "macos", "windows"), three-way
// tools first, otherwise in table order.
std::vector<MergeToolInfo> detect_available_tools(const std::optional<std::string>& platform = std::nullopt);

// The first detected tool for the default platform.
std::optional<MergeToolInfo> find_best_tool();

}  // namespace vornelith::environment::merge_tools
