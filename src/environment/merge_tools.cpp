#include "environment/merge_tools.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/subprocess.hpp"

namespace vornelith::environment::merge_tools {

namespace {

struct Tool {
  const char* id;
  const char* name;
  std::vector<const char*> programs;
  std::vector<const char*> args;
  std::vector<const char*> platforms;
  bool three_way;
};

const std::vector<Tool>& table() {
  static const std::vector<Tool> tools = {
      {"kdiff3", "KDiff3", {"kdiff3"}, {"{base}", "{ours}", "{theirs}", "-o", "{merged}"},
       {"macos", "linux", "windows"}, true},
      {"deltawalker", "DeltaWalker", {"deltawalker", "DeltaWalker"},
       {"{ours}", "{base}", "{theirs}", "-merged={merged}"},
       {"macos", "linux", "windows"}, true},
      {"beyondcompare", "Beyond Compare", {"bcomp", "bcompare", "BCompare"},
       {"{ours}", "{theirs}", "{base}", "{merged}"},
       {"macos", "linux", "windows"}, true},
      {"p4merge", "P4Merge (Perforce)", {"p4merge"}, {"{base}", "{ours}", "{theirs}", "{merged}"},
       {"macos", "linux", "windows"}, true},
      {"meld", "Meld", {"meld"}, {"{ours}", "{base}", "{theirs}", "-o", "{merged}"}, {"linux", "macos"}, true},
      {"winmerge", "WinMerge", {"WinMergeU"}, {"{ours}", "{theirs}", "-o", "{merged}"}, {"windows"}, false},
      {"opendiff", "FileMerge", {"opendiff"}, {"{ours}", "{theirs}", "-ancestor", "{base}", "-merge", "{merged}"},
       {"macos"}, true},
      {"vimdiff", "Vimdiff", {"vimdiff"}, {"{ours}", "{base}", "{theirs}", "{merged}"}, {"linux", "macos"}, true},
  };
  return tools;
}

const Tool* find_tool(const std::string& id) {
  for (const auto& t : table())
    if (id == t.id) return &t;
  return nullptr;
}

std::optional<std::string> first_installed(const Tool& t) {
  for (const char* p : t.programs)
    if (find_program(p)) return std::string(p);
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

bool is_known_tool(const std::string& id) { return find_tool(id) != nullptr; }

ToolCommand get_tool_args(const std::string& tool, const std::string& base, const std::string& ours,
                          const std::string& theirs, const std::string& merged) {
  const Tool* t = find_tool(tool);
  if (!t) throw Error::git(fmt::format("Unknown merge tool '{}'", tool));
  ToolCommand cmd;
  cmd.program = first_installed(*t).value_or(t->programs.front());
  for (const char* templ : t->args) {
    std::string arg = templ;
    replace_all(arg, "{base}", base);
    replace_all(arg, "{ours}", ours);
    replace_all(arg, "{theirs}", theirs);
    replace_all(arg, "{merged}", merged);
    cmd.args.push_back(std::move(arg));
  }
  return cmd;
}

std::vector<MergeToolInfo> detect_available_tools(const std::optional<std::string>& platform) {
  const std::string word = platform.value_or("linux");
  std::vector<MergeToolInfo> out;
  for (const auto& t : table()) {
    if (std::none_of(t.platforms.begin(), t.platforms.end(), [&](const char* p) { return word == p; })) continue;
    if (first_installed(t)) out.push_back({t.id, t.name, t.three_way});
  }
  std::stable_sort(out.begin(), out.end(), [](const MergeToolInfo& a, const MergeToolInfo& b) {
    return a.supports_three_way > b.supports_three_way;
  });
  return out;
}

std::optional<MergeToolInfo> find_best_tool() {
  auto tools = detect_available_tools();
  if (tools.empty()) return std::nullopt;
  return tools.front();
}

}  // namespace vornelith::environment::merge_tools
