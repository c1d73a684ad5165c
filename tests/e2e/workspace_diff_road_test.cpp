// A sandboxed session's workspace diff, the program started as a user starts it: the agent's
// changes to tracked files read as `git diff` prints them (a program changed in two places, a
// script's contents), and a tracked file the agent replaced with a link to a file outside its
// reach shows the link's own text, never what it leads to. A sparse file of 4 GiB the agent makes
// is listed by every workspace tool, by its size where its content would be read; a directory it
// nests past libgit2's limit is named by each of them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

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

TEST_P(WorkspaceDiffRoad, ASparseFileIsListedAndADirectoryNestedTooDeepIsNamedByEveryTool) {
  start();
  expect_sandbox_mode(device, GetParam());
  const stdfs::path agents = dir / "agent";
  stdfs::create_directories(agents);
  std::string deep = "deep";
  for (int i = 1; i < 120; ++i) deep += "/d";
  const std::string make_sparse = "truncate -s 4G disk.img";
  fs::atomic_write(agents / "sparse.sh", commands_script({make_sparse, "echo more >> README.md"}, "DONE-sparse"), 0700);
  fs::atomic_write(agents / "deep.sh", commands_script({"mkdir -p " + deep}, "DONE-deep"), 0700);
  Project project = set_up_project(device, origin, agents / "sparse.sh");
  const Session s = create_session(device, project, true);
  auto& remote = device.remote();
  const std::string directory = s.worktree.string();
  const Json where = {{"directory", directory}};

  auto shown = run_sandboxed_agent(remote, s.id, agents / "sparse.sh", directory, "DONE-sparse");
  ASSERT_TRUE(shown) << device.log();
  ASSERT_EQ(exit_code_of(*shown, make_sparse), "0") << *shown;
  ASSERT_EQ(stdfs::file_size(s.worktree / "disk.img"), uintmax_t{4} << 30);
  const std::string size_line = "The file is 4294967296 bytes, over the 8388608 bytes a ";
  const Json status = Json::parse(device.agent().tool_text("workspace_status", where), nullptr, false);
  std::set<std::string> listed;
  for (const auto& f : status.value("files", Json::array())) listed.insert(f.value("path", ""));
  EXPECT_EQ(listed, (std::set<std::string>{"README.md", "disk.img"})) << status.dump();
  const std::string diff_text = device.agent().tool_text("workspace_diff", where);
  const Json diffs = Json::parse(diff_text, nullptr, false);
  ASSERT_TRUE(diffs.is_array()) << diff_text;
  std::map<std::string, std::string> patches;
  for (const auto& f : diffs) patches[f.value("path", "")] = f.value("diff", "");
  EXPECT_EQ(patches.size(), 2u) << diff_text;
  EXPECT_NE(patches["README.md"].find("+more\n"), std::string::npos) << diff_text;
  EXPECT_NE(patches["disk.img"].find("Binary files /dev/null and b/disk.img differ\n" + size_line + "diff reads"),
            std::string::npos)
      << diff_text;
  const std::string summary = device.agent().tool_text("workspace_semantic_summary", where);
  EXPECT_NE(summary.find("=== README.md ==="), std::string::npos) << summary;
  EXPECT_NE(summary.find("=== disk.img ===\n" + size_line + "summary reads: not summarised."), std::string::npos)
      << summary;

  // The agent again, making the directory; its sparse file gone.
  remote.call("pty_kill", {{"session_id", s.id}});
  EXPECT_TRUE(
      remote.wait_event([&](const Json& e) { return e["event"] == "pty:exit:" + s.id; }, std::chrono::seconds(10)));
  remote.take_events("pty:data:" + s.id);
  stdfs::remove(s.worktree / "disk.img");
  shown = run_sandboxed_agent(remote, s.id, agents / "deep.sh", directory, "DONE-deep");
  ASSERT_TRUE(shown) << device.log();
  ASSERT_EQ(exit_code_of(*shown, "mkdir -p " + deep), "0") << *shown;
  const std::string named = "the directory " + deep.substr(0, 4 + 2 * 99) + " is nested deeper than 99 directories";
  const std::vector<std::pair<std::string, Json>> calls = {
      {"workspace_status", where},
      {"workspace_diff", where},
      {"workspace_semantic_summary", where},
      {"save_wip_checkpoint", {{"directory", directory}, {"title", "deep"}}},
  };
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    const McpReply reply = device.agent().post("tools/call", {{"name", tool}, {"arguments", arguments}});
    EXPECT_NE(reply.body.find(named), std::string::npos) << reply.body;
  }
  device.stop();
}

// What the agent's tools and the interface's status list of a worktree, named alike: a file
// whose name is not UTF-8 by the diff's form (each invalid byte U+FFFD), never as "". Of 100,000
// changes the web remote's status lists what the agent's status lists (its first ones within the
// tool's bound), with the count of the rest, as the tool says "… N more files".
TEST_P(WorkspaceDiffRoad, EveryStatusNamesAFileAlikeAndListsWithinTheToolsBound) {
  start();
  expect_sandbox_mode(device, GetParam());
  stdfs::create_directories(dir / "agent");
  Project project = set_up_project(device, origin, write_agent_script(dir / "agent"));
  const Session s = create_session(device, project, true);
  auto& remote = device.remote();
  const Json where = {{"directory", s.worktree.string()}};
  stdfs::create_directories(s.worktree / "odd");
  fs::atomic_write(s.worktree / "odd" / "bad2\377", "odd\n");
  const std::string name = "odd/bad2\xEF\xBF\xBD";

  // The agent's status: its JSON, and the count of what it left out.
  auto tool_status = [&] {
    std::string text = device.agent().tool_text("workspace_status", where);
    size_t more = 0;
    if (const size_t at = text.find("\n… "); at != std::string::npos) {
      more = std::stoul(text.substr(at + std::string("\n… ").size()));
      text.resize(at);
    }
    std::vector<std::string> paths;
    for (const auto& f : Json::parse(text, nullptr, false).value("files", Json::array())) paths.push_back(f.value("path", ""));
    return std::make_pair(paths, more);
  };
  auto remote_status = [&] {
    const Json status = remote.call("get_workspace_status", {{"session_id", s.id}});
    std::vector<std::string> paths;
    for (const auto& f : status.value("changedFiles", Json::array())) paths.push_back(f.value("path", ""));
    return std::make_tuple(paths, status.value("changeCount", 0u), status.value("unlistedChangeCount", 0u));
  };

  EXPECT_EQ(tool_status().first, std::vector<std::string>{name});
  const std::string diff_text = device.agent().tool_text("workspace_diff", where);
  const Json diffs = Json::parse(diff_text, nullptr, false);
  ASSERT_TRUE(diffs.is_array() && diffs.size() == 1) << diff_text;
  EXPECT_EQ(diffs[0].value("path", ""), name) << diff_text;
  EXPECT_EQ(remote_status(), std::make_tuple(std::vector<std::string>{name}, 1u, 0u));

  constexpr size_t kChanges = 100000;
  for (size_t i = 0; i < kChanges; ++i) {
    const std::string file = "many/" + std::to_string(i / 1000) + "/" + std::to_string(i % 1000) + ".txt";
    if (i % 1000 == 0) stdfs::create_directories((s.worktree / file).parent_path());
    std::ofstream(s.worktree / file) << i << "\n";
  }
  const auto [tool_listed, tool_more] = tool_status();
  const auto [listed, count, unlisted] = remote_status();
  EXPECT_EQ(count, kChanges + 1);
  EXPECT_EQ(listed, tool_listed);
  EXPECT_EQ(unlisted, tool_more);
  EXPECT_EQ(listed.size() + unlisted, count);
  EXPECT_LT(listed.size(), count);
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, WorkspaceDiffRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
