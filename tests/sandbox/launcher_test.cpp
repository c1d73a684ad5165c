// The sandbox launcher: its command line, the profile it reads, and the program itself run around
// a small shell command.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/subprocess.hpp"
#include "confinement.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/profile.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox::launcher {
namespace {

namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;

TEST(LauncherArgs, ProfileAndCommandAreFoundAndTheRestIsIgnoredOrPassedOn) {
  struct Case {
    Args args;
    std::string profile;
    Args command;
  } cases[] = {
      {{"vs", "--profile", "p.json", "--", "claude"}, "p.json", {"claude"}},
      {{"vs", "--profile", "p.json", "--", "claude", "-c", "x y"}, "p.json", {"claude", "-c", "x y"}},
      // Everything after the first "--" is the command's, a second "--" and "--profile" included.
      {{"vs", "--profile", "p.json", "--", "sh", "--", "--profile", "q"}, "p.json", {"sh", "--", "--profile", "q"}},
      // Other arguments before "--" are ignored.
      {{"vs", "--verbose", "--profile", "p.json", "extra", "--", "env"}, "p.json", {"env"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Invocation>(parsed).profile_path, c.profile);
    EXPECT_EQ(std::get<Invocation>(parsed).command, c.command);
  }
}

TEST(LauncherArgs, BadCommandLinesGiveTheUsageOrTheMissingCommand) {
  const std::string usage = kUsage;
  EXPECT_EQ(usage, "Usage: vornelith-sandbox --profile <profile.json> -- <command> [args...]");
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"vs"}, usage},
      {{"vs", "--", "claude"}, usage},
      {{"vs", "--profile", "p.json"}, usage},
      {{"vs", "--profile"}, usage},
      // The "--" right after "--profile" is the profile path; no later "--" is looked for.
      {{"vs", "--profile", "--", "claude"}, usage},
      {{"vs", "--profile", "--", "claude", "--", "x"}, usage},
      {{"vs", "--", "claude", "--profile", "p.json"}, usage},
      {{"vs", "--profile", "p.json", "--"}, "No command specified after --"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<std::string>(parsed), c.message) << ::testing::PrintToString(c.args);
  }
}

// A whole profile as the application writes it.
SandboxProfile full_profile(const std::string& worktree) {
  SandboxProfile p;
  p.worktree_path = worktree;
  p.git_dir = worktree + "/.git";
  p.agent_config_dirs = {"/h/.claude"};
  p.agent_config_files = {"/h/.claude.json"};
  p.tool_dirs = {"/usr/local/bin"};
  p.user_allowed_paths = {"/h/.cargo"};
  p.allowed_domains = {"api.anthropic.com"};
  p.env_passthrough = {"FOO"};
  return p;
}

std::string error_of(const std::string& path) {
  try {
    read_profile(path);
  } catch (const LaunchError& e) {
    return e.what();
  }
  return "";
}

TEST(LauncherProfile, ReadsWhatTheApplicationWrites) {
  testing::TempDir dir;
  SandboxProfile written = full_profile("/w");
  written.proxy_port = 41000;
  LaunchProfile read = read_profile(dir.write("p.json", codec::to_json_text(written)).string());
  EXPECT_EQ(read.worktree_path, "/w");
  EXPECT_EQ(read.git_dir, "/w/.git");
  EXPECT_EQ(read.agent_config_dirs, written.agent_config_dirs);
  EXPECT_EQ(read.tool_dirs, written.tool_dirs);
  EXPECT_EQ(read.user_allowed_paths, written.user_allowed_paths);
  EXPECT_EQ(read.allowed_domains, written.allowed_domains);
  EXPECT_EQ(read.env_passthrough, written.env_passthrough);
  EXPECT_EQ(read.proxy_port, 41000);

  // proxy_port null or absent is no port; agent_config_files and unknown keys are ignored.
  codec::Json doc = codec::encode(full_profile("/w"));
  EXPECT_EQ(read_profile(dir.write("null.json", codec::dump(doc)).string()).proxy_port, std::nullopt);
  doc.erase("proxy_port");
  doc.erase("agent_config_files");
  doc["something_new"] = 1;
  EXPECT_EQ(read_profile(dir.write("absent.json", codec::dump(doc)).string()).proxy_port, std::nullopt);
}

TEST(LauncherProfile, MalformedProfilesNameTheirFault) {
  testing::TempDir dir;
  for (const char* key : {"worktree_path", "git_dir", "agent_config_dirs", "tool_dirs", "user_allowed_paths",
                          "allowed_domains", "env_passthrough"}) {
    codec::Json doc = codec::encode(full_profile("/w"));
    doc.erase(key);
    EXPECT_EQ(error_of(dir.write("p.json", codec::dump(doc)).string()).rfind(
                  std::string("Failed to parse profile: missing field `") + key + "`", 0),
              0u)
        << key;
  }
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {R"({"tool_dirs":[],"tool_dirs":[]})", "Failed to parse profile: duplicate field `tool_dirs`"},
      {"not json", "Failed to parse profile: "},
      {"[]", "Failed to parse profile: invalid type: sequence, expected struct SandboxProfile"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(dir.write("p.json", c.text).string()).rfind(c.starts, 0), 0u) << c.text;

  codec::Json doc = codec::encode(full_profile("/w"));
  doc["proxy_port"] = 70000;
  EXPECT_NE(error_of(dir.write("p.json", codec::dump(doc)).string()).find("70000"), std::string::npos);

  EXPECT_EQ(error_of((dir / "missing.json").string()),
            "Failed to read profile " + (dir / "missing.json").string() + ": No such file or directory");
  EXPECT_EQ(error_of(dir.path().string()), "Failed to read profile " + dir.path().string() + ": Is a directory");
}

// ----- the program -----------------------------------------------------------------------------

ProcessResult launch(const Args& args, std::map<std::string, std::optional<std::string>> env = {},
                     std::optional<stdfs::path> cwd = std::nullopt) {
  ProcessOptions o;
  o.argv = {testing::launcher_program().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  o.timeout = std::chrono::seconds(30);
  return run_process(o);
}

TEST(LauncherProgram, ErrorsEndWithStatus1AndOneLineOnStandardError) {
  testing::TempDir dir;
  codec::Json doc = codec::encode(full_profile(dir.path().string()));
  doc.erase("env_passthrough");
  std::string incomplete = dir.write("incomplete.json", codec::dump(doc)).string();
  std::string missing = (dir / "missing.json").string();
  struct Case {
    Args args;
    std::string err_starts;
  } cases[] = {
      {{"--profile", "--", "true"}, std::string(kUsage) + "\n"},
      {{"--profile", missing, "--"}, "No command specified after --\n"},
      {{"--profile", missing, "--", "true"}, "Failed to read profile " + missing + ": No such file or directory\n"},
      {{"--profile", incomplete, "--", "true"}, "Failed to parse profile: missing field `env_passthrough`"},
  };
  for (const auto& c : cases) {
    ProcessResult r = launch(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(LauncherProgram, BecomesTheCommandWithItsArgumentsUnchanged) {
  testing::TempDir dir;
  std::string profile = dir.write("p.json", codec::to_json_text(full_profile(dir.path().string()))).string();
  ProcessResult r = launch({"--profile", profile, "--", "sh", "-c", "printf '%s|' \"$@\"; exit 7", "sh", "--",
                            "--profile", "a b"});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(r.out, "--|--profile|a b|");

  ProcessResult failed = launch({"--profile", profile, "--", "/nonexistent/program"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Failed to exec /nonexistent/program: No such file or directory\n"), std::string::npos)
      << failed.err;
}

class LauncherConfinement : public testing::ConfinedTest {};

TEST_F(LauncherConfinement, TheCommandReachesTheProfilesPathsOnly) {
  write("worktree/allowed.txt", "allowed\n");
  write("outside/denied.txt", "denied\n");
  write("home/.gitconfig", "[user]\n");
  stdfs::create_directories(dir() / "gitdir");
  SandboxProfile p;
  p.worktree_path = (dir() / "worktree").string();
  p.git_dir = "gitdir";  // relative: taken from the launcher's working directory
  p.agent_config_files = {(dir() / "outside/denied.txt").string()};
  std::string profile = write("profile.json", codec::to_json_text(p)).string();

  ProcessResult r = launch({"--profile", profile, "--", "sh", "-c",
                            "cat worktree/allowed.txt; cat outside/denied.txt; cat home/.gitconfig; "
                            "echo made > worktree/new; echo made > gitdir/new; echo made > outside/new; exit 3"},
                           {{"HOME", (dir() / "home").string()}}, dir());
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "allowed\n[user]\n");
  EXPECT_NE(r.err.find("outside/denied.txt: Permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("outside/new: Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_TRUE(stdfs::exists(dir() / "worktree/new"));
  EXPECT_TRUE(stdfs::exists(dir() / "gitdir/new"));
  EXPECT_FALSE(stdfs::exists(dir() / "outside/new"));
}

}  // namespace
}  // namespace vornelith::sandbox::launcher
