// The programs a sandboxed agent's command names (a script the agent may have written, its "#!"
// line through env included): whatever the script says, what the profile grants is existing
// directories that hold an executable program or are a program's npm package, never the root,
// the home directory or one of its ancestors.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "fuzz_support.hpp"
#include "sandbox/profile_builder.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

// A few programs the script may name: a plain one, one in an npm package, an interpreter on PATH.
const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir dir("command-dirs");
  static const bool made = [] {
    for (const char* rel : {"bin/tool", "lib/node_modules/@s/pkg/bin/cli", "node/bin/node", "home/bin/own"}) {
      const stdfs::path p = dir.path() / rel;
      stdfs::create_directories(p.parent_path());
      fs::atomic_write(p, "#!/bin/sh\n", 0755);
    }
    ::setenv("PATH", ((dir.path() / "node/bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").string().c_str(), 1);
    return true;
  }();
  (void)made;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const stdfs::path root = scratch().path();
  const stdfs::path agent = root / "agent";
  fs::atomic_write(agent, std::string(reinterpret_cast<const char*>(data), size), 0755);
  sandbox::SandboxProfile profile;
  sandbox::add_command_dirs(agent.string(), profile);
  const stdfs::path home = root / "home";
  for (const auto& granted : profile.tool_dirs) {
    const stdfs::path dir(granted);
    std::error_code ec;
    FUZZ_CHECK(stdfs::is_directory(dir, ec), granted);
    FUZZ_CHECK(!dir.relative_path().empty(), granted);
    const auto rel = home.lexically_relative(dir);
    FUZZ_CHECK(rel.empty() || *rel.begin() == "..", granted);
  }
  return 0;
}
