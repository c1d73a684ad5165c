#pragma once
// A sandboxed agent's calls of the library tool, as the library roads drive them: a script that
// makes its calls with curl and prints each answer between markers, either a list of calls run at
// once or calls typed to it one by one in its terminal; the answers read back from the screen.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "e2e/program.hpp"

namespace vornelith::testing::e2e {

// The agent script's lines for one call: its answer between markers and, when it names a path,
// `file` there read back from inside the sandbox.
std::string call_lines(size_t id, const std::string& library, const std::string& version, const std::string& directory,
                       const std::string& file = "");
// An agent script making `calls` (call_lines) and then printing "AGENT-DONE".
std::string agent_script(uint16_t tool_port, const std::string& calls);

// What the screen shows between "<what>-BEGIN <id>" and "<what>-END <id>".
std::string between(const std::string& screen, const std::string& what, size_t id);

// The tool's answer to call `id`: its text and whether it failed.
struct ToolAnswer {
  bool failed = true;
  std::string text;
  Json fields;  // the success text's keys
};
ToolAnswer answer_of(const std::string& screen, size_t id);

// A sandboxed agent of session `sid` whose script waits for lines "<id> <library> <version>" in
// its terminal and answers each with one call for `directory` (its own worktree).
class LibraryAgent {
 public:
  LibraryAgent(Device& device, std::string sid, std::filesystem::path worktree, const std::filesystem::path& script);
  explicit operator bool() const { return started_; }
  // Types the call into the terminal; its answer comes with answer().
  void ask(size_t id, const std::string& library, const std::string& version);
  // The answer to call `id`, waiting for it.
  ToolAnswer answer(size_t id);

 private:
  Device& device_;
  std::string sid_;
  std::filesystem::path worktree_;
  std::string screen_;
  bool started_ = false;
};

}  // namespace vornelith::testing::e2e
