// A sandboxed session's workspace diff, the program started as a user starts it: the agent's
// changes to tracked files read as `git diff` prints them (a program changed in two places, a
// script's contents), and a tracked file the agent replaced with a link to a file outside its
// reach shows the link's own text, never what it leads to.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

// A patch with each hunk header cut after its line ranges (git adds a function line of its own
// choosing there) and object names cut to seven digits (git's grow with the objects).
std::string comparable(std::string_view patch) {
  std::string out;
  for (size_t at = 0; at < patch.size();) {
    size_t end = patch.find('\n', at);
    end = end == std::string_view::npos ? patch.size() : end + 1;
    std::string_view line = patch.substr(at, end - at);
    at = end;
    if (line.starts_with("@@ ")) {
      out.append(line.substr(0, line.find(" @@", 3) + 3)).push_back('\n');
    } else if (line.starts_with("index ") && line.find("..") != std::string_view::npos) {
      const size_t dots = line.find("..");
      const size_t space = line.find_first_of(" \n", dots);
      out.append(line.substr(0, std::min<size_t>(dots, 6 + 7))).append("..");
      out.append(line.substr(dots + 2, std::min<size_t>(space - dots - 2, 7))).append(line.substr(space));
    } else {
      out.append(line);
    }
  }
  return out;
}

class WorkspaceDiffRoad : public SandboxedProgramTest {};

TEST_P(WorkspaceDiffRoad, ChangedTrackedFilesReadAsGitDiffAndALinkAsItsText) {
  start();
  expect_sandbox_mode(device, GetParam());
  std::string program = "#include <stdio.h>\n\nint main(void) {\n";
  for (int i = 0; i < 12; ++i) program += "  int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  program += "  return 0;\n}\n";
  const stdfs::path seed = dir / "seed";
  device.git_ok({"clone", "-q", origin.url(), seed.string()}, dir.path());
  device.git_ok({"config", "user.name", "O"}, seed);
  device.git_ok({"config", "user.email", "o@example.com"}, seed);
  stdfs::create_directories(seed / "src");
  fs::atomic_write(seed / "src/app.c", program);
  fs::atomic_write(seed / "run.sh", "#!/bin/sh\necho run\n", 0755);
  fs::atomic_write(seed / "notes.txt", "notes\n");
  device.git_ok({"add", "."}, seed);
  device.git_ok({"commit", "-q", "-m", "files"}, seed);
  device.git_ok({"push", "-q", "origin", "main"}, seed);
  stdfs::create_directories(dir / "agent");
  Project project = set_up_project(device, origin, write_agent_script(dir / "agent"));
  Session s = create_session(device, project, true);

  std::string edited = program;
  edited.replace(edited.find("v1 = 1"), 6, "v1 = 10");
  edited.replace(edited.find("v11 = 11"), 8, "v11 = 110");
  fs::atomic_write(s.worktree / "src/app.c", edited);
  fs::atomic_write(s.worktree / "run.sh", "#!/bin/sh\necho changed\n", 0755);
  const stdfs::path secret = dir / "secret.txt";
  fs::atomic_write(secret, "SECRET outside the sandbox\n");
  stdfs::remove(s.worktree / "notes.txt");
  stdfs::create_symlink(secret, s.worktree / "notes.txt");

  const std::string answer = device.agent().tool_text("workspace_diff", {{"directory", s.worktree.string()}});
  EXPECT_EQ(answer.find("SECRET"), std::string::npos) << answer;
  const Json files = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(files.is_array()) << answer;
  std::map<std::string, std::string> patches;
  for (const auto& f : files) patches[f.value("path", "")] = f.value("diff", "");
  for (const char* path : {"src/app.c", "run.sh"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(patches.count(path)) << answer;
    EXPECT_EQ(comparable(patches[path]), comparable(device.git_ok({"diff", "--", path}, s.worktree)));
  }
  EXPECT_NE(patches["src/app.c"].find("+  int v11 = 110;"), std::string::npos);
  EXPECT_NE(patches["run.sh"].find("index "), std::string::npos);
  EXPECT_NE(patches["run.sh"].find(" 100755\n"), std::string::npos) << patches["run.sh"];
  ASSERT_TRUE(patches.count("notes.txt")) << answer;
  EXPECT_NE(patches["notes.txt"].find("+" + secret.string()), std::string::npos) << patches["notes.txt"];
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, WorkspaceDiffRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
