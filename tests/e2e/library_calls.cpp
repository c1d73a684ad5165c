#include "e2e/library_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/fs.hpp"

namespace vornelith::testing::e2e {

namespace {

// The script's call: the JSON-RPC body ($2) posted with the session's token, the answer between
// "CALL-BEGIN <id>" and "CALL-END <id>".
std::string call_function(uint16_t tool_port) {
  return "call() { echo \"CALL-BEGIN $1\"; last=$(curl -s -H \"Authorization: Bearer $VORNELITH_MCP_TOKEN\" "
         "-H 'Content-Type: application/json' --data-binary \"$2\" http://127.0.0.1:" +
         std::to_string(tool_port) + "/mcp); printf '%s\\n' \"$last\"; echo \"CALL-END $1\"; }\n";
}

}  // namespace

std::string call_lines(size_t id, const std::string& library, const std::string& version, const std::string& directory,
                       const std::string& file) {
  const Json body = {{"jsonrpc", "2.0"},
                     {"id", id},
                     {"method", "tools/call"},
                     {"params",
                      {{"name", "get_library_source"},
                       {"arguments", {{"directory", directory}, {"library", library}, {"version", version}}}}}};
  std::string lines = "call " + std::to_string(id) + " '" + body.dump() + "'\n";
  if (!file.empty()) lines += "read_back " + std::to_string(id) + " " + file + "\n";
  return lines;
}

std::string agent_script(uint16_t tool_port, const std::string& calls) {
  return "#!/bin/sh\n[ \"$1\" = \"mcp\" ] && exit 0\n" + call_function(tool_port) +
         "read_back() { p=$(printf '%s' \"$last\" | sed -n 's/.*\\\\\"path\\\\\":\\\\\"\\([^\\\\]*\\)\\\\\".*/\\1/p'); "
         "echo \"READ-BEGIN $1\"; cat \"$p/$2\"; echo; echo \"READ-END $1\"; }\n" +
         calls + "echo AGENT-DONE\nexec cat\n";
}

std::string between(const std::string& screen, const std::string& what, size_t id) {
  const std::string begin = what + "-BEGIN " + std::to_string(id) + "\r\n", end = what + "-END " + std::to_string(id);
  const size_t from = screen.find(begin);
  const size_t to = screen.find(end, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  std::string text = screen.substr(from + begin.size(), to - from - begin.size());
  std::erase(text, '\r');  // the terminal's line ends
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ToolAnswer answer_of(const std::string& screen, size_t id) {
  ToolAnswer out;
  const Json reply = Json::parse(between(screen, "CALL", id), nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) {
    out.text = between(screen, "CALL", id);
    return out;
  }
  out.failed = reply["result"].value("isError", false);
  out.text = reply["result"]["content"][0].value("text", "");
  if (!out.failed) out.fields = Json::parse(out.text, nullptr, false);
  return out;
}

LibraryAgent::LibraryAgent(Device& device, std::string sid, std::filesystem::path worktree,
                           const std::filesystem::path& script)
    : device_(device), sid_(std::move(sid)), worktree_(std::move(worktree)) {
  // The call's body as the shell's double-quoted word: the typed words put in, its quotes escaped.
  const Json body = {{"jsonrpc", "2.0"},
                     {"id", "ID"},
                     {"method", "tools/call"},
                     {"params",
                      {{"name", "get_library_source"},
                       {"arguments", {{"directory", worktree_.string()}, {"library", "LIBRARY"}, {"version", "VERSION"}}}}}};
  std::string word;
  for (char c : body.dump()) word += c == '"' || c == '\\' || c == '$' || c == '`' ? std::string("\\") + c : std::string(1, c);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\\"ID\\\"", "$id"}, {"LIBRARY", "$library"},
                                 {"VERSION", "$version"}})
    word.replace(word.find(from), from.size(), to);
  fs::atomic_write(script,
                   "#!/bin/sh\n[ \"$1\" = \"mcp\" ] && exit 0\n" + call_function(device.tool_port()) +
                       "echo AGENT-READY\nwhile read -r id library version; do call \"$id\" \"" + word +
                       "\"; done\n",
                   0700);
  auto screen = run_sandboxed_agent(device_.remote(), sid_, script, worktree_.string(), "AGENT-READY");
  started_ = screen.has_value();
  if (screen) screen_ = *screen;
}

void LibraryAgent::ask(size_t id, const std::string& library, const std::string& version) {
  const std::string line = std::to_string(id) + " " + library + " " + version + "\n";
  Json bytes = Json::array();
  for (unsigned char ch : line) bytes.push_back(ch);
  device_.remote().call("pty_write", {{"session_id", sid_}, {"data", bytes}});
}

ToolAnswer LibraryAgent::answer(size_t id) {
  const std::string end = "CALL-END " + std::to_string(id) + "\r\n";
  // A clone of a checkout of a GiB takes its time on a busy machine: the wait is long, never
  // the verdict.
  const bool done = device_.remote()
                        .wait_event(
                            [&](const Json& e) {
                              if (e["event"] != "pty:data:" + sid_) return false;
                              screen_ += pty_text(e["payload"]);
                              return screen_.find(end) != std::string::npos;
                            },
                            std::chrono::minutes(10))
                        .has_value();
  EXPECT_TRUE(done) << "no answer to call " << id << "; the terminal showed: " << screen_;
  return answer_of(screen_, id);
}

}  // namespace vornelith::testing::e2e
