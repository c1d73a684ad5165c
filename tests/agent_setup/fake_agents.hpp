#pragma once
// Stand-in agent programs (`claude`, `codex`, `gemini`, `opencode`) in a temp directory put first
// on PATH. Each records its argument vector, working directory and the environment variables the
// test asks about in `log`, and keeps one registration per server name like the real ones:
// `mcp add` stores the arguments (shown by `mcp get`), `mcp remove` drops them. A file
// `<program>.refuse` makes `mcp add` fail with its arguments on standard error.

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

class FakeAgents {
 public:
  explicit FakeAgents(std::vector<std::string> watched_env = {}) {
    std::filesystem::create_directories(dir_.path() / "state");
    std::string env_lines;
    for (const auto& name : watched_env)
      env_lines += "printf ' %s=%s' '" + name + "' \"${" + name + "-<unset>}\" >> \"$state/log\"\n";
    const std::string script =
        "#!/bin/sh\n"
        "state=\"$(dirname \"$0\")/state\"; me=\"$(basename \"$0\")\"\n"
        "printf '%s' \"$me\" >> \"$state/log\"\n"
        "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$state/log\"; done\n"
        "printf ' cwd=%s' \"$(pwd)\" >> \"$state/log\"\n" +
        env_lines +
        "printf '\\n' >> \"$state/log\"\n"
        "case \"$1 $2\" in\n"
        "  'mcp get') [ -f \"$state/$me.$3\" ] || { echo \"No MCP server named $3\" >&2; exit 1; }\n"
        "             cat \"$state/$me.$3\"; exit 0;;\n"
        "  'mcp add') if [ -f \"$state/$me.refuse\" ]; then echo \"refused: $*\" >&2; exit 3; fi\n"
        "             shift 2; rest=\"$*\"; name=''\n"
        "             while [ $# -gt 0 ]; do case \"$1\" in\n"
        "               --transport|--scope|-e|--url|--header) shift 2;; --) break;; -*) shift;; *) name=\"$1\"; break;;\n"
        "             esac; done\n"
        "             echo \"$rest\" > \"$state/$me.$name\"; exit 0;;\n"
        "  'mcp remove') for a in \"$@\"; do last=\"$a\"; done; rm -f \"$state/$me.$last\"; exit 0;;\n"
        "esac\n"
        "exit 2\n";
    for (const char* name : {"claude", "codex", "gemini", "opencode", "npx"}) {
      auto path = dir_.path() / name;
      fs::atomic_write(path, script, 0755);
    }
    env_.set("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }

  std::string program(const std::string& name) const { return (dir_.path() / name).string(); }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  // The invocations since the last clear, one line each: "<program> [arg] [arg] ... cwd=..."
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(state() / "log", ec)) return lines;
    std::string text = fs::read_file(state() / "log");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  void clear_calls() const { std::filesystem::remove(state() / "log"); }
  // Sets what `mcp get <name>` of a program shows; empty removes the registration.
  void set_entry(const std::string& program, const std::string& name, const std::string& shown) const {
    auto file = state() / (program + "." + name);
    if (shown.empty()) {
      std::filesystem::remove(file);
    } else {
      fs::atomic_write(file, shown);
    }
  }
  void refuse(const std::string& program) const { fs::atomic_write(state() / (program + ".refuse"), "1"); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace vornelith::testing
