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
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "confinement.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/profile_builder.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox::launcher {
namespace {

namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;
using Strings = std::vector<std::string>;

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
  written.loopback_ports = {45007, 3000};
  LaunchProfile read = read_profile(dir.write("p.json", codec::to_json_text(written)).string());
  EXPECT_EQ(read.worktree_path, "/w");
  EXPECT_EQ(read.git_dir, "/w/.git");
  EXPECT_EQ(read.agent_config_dirs, written.agent_config_dirs);
  EXPECT_EQ(read.tool_dirs, written.tool_dirs);
  EXPECT_EQ(read.user_allowed_paths, written.user_allowed_paths);
  EXPECT_EQ(read.allowed_domains, written.allowed_domains);
  EXPECT_EQ(read.env_passthrough, written.env_passthrough);
  EXPECT_EQ(read.proxy_port, 41000);
  EXPECT_EQ(read.agent_config_files, written.agent_config_files);
  EXPECT_EQ(read.loopback_ports, written.loopback_ports);

  // proxy_port null or absent is no port; agent_config_files and loopback_ports absent are none;
  // unknown keys are ignored.
  codec::Json doc = codec::encode(full_profile("/w"));
  EXPECT_EQ(read_profile(dir.write("null.json", codec::dump(doc)).string()).proxy_port, std::nullopt);
  doc.erase("proxy_port");
  doc.erase("agent_config_files");
  doc.erase("loopback_ports");
  doc["something_new"] = 1;
  LaunchProfile absent = read_profile(dir.write("absent.json", codec::dump(doc)).string());
  EXPECT_EQ(absent.proxy_port, std::nullopt);
  EXPECT_TRUE(absent.agent_config_files.empty());
  EXPECT_TRUE(absent.loopback_ports.empty());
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

ProcessResult run_git(const stdfs::path& cwd, const Args& args) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(30);
  return run_process(o);
}

TEST_F(LauncherConfinement, HomeIsReadOnlyButForTheAgentsFilesAndKeysStayClosed) {
  testing::HermeticHome git_home;  // the unconfined set-up's git sees no user configuration
  const stdfs::path home = dir() / "home";
  write("home/.ssh/id_test", "secret key\n");
  write("home/.bashrc", "# rc\n");
  write("home/.gitconfig", "[user]\n\tname = Agent\n\temail = agent@example.com\n");
  write("home/.claude.json", "{}\n");
  write("home/.local/share/dev.vornelith.app/vornelith.db", "data\n");

  // A bare repository with one commit and a linked worktree of it.
  write("seed/file.txt", "one\n");
  for (const Args& a : {Args{"init", "-q", "-b", "main", "."}, Args{"add", "file.txt"},
                        Args{"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"}})
    ASSERT_TRUE(run_git(dir() / "seed", a).success());
  ASSERT_TRUE(run_git(dir(), {"clone", "-q", "--bare", "seed", "repo.git"}).success());
  ASSERT_TRUE(run_git(dir() / "repo.git", {"worktree", "add", "-q", (dir() / "wt").string()}).success());

  // The profile as the application builds it.
  testing::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", std::nullopt);
  SandboxProfile p = build_profile(dir() / "wt", "claude-code", {}, {});
  EXPECT_EQ(p.git_dir, stdfs::canonical(dir() / "repo.git/worktrees/wt").string());
  EXPECT_EQ(p.agent_config_files, Strings{(home / ".claude.json").string()});
  std::string profile = write("profile.json", codec::to_json_text(p)).string();

  ProcessResult r = launch(
      {"--profile", profile, "--", "sh", "-c",
       "cat ~/.ssh/id_test || echo no-key; echo x >> ~/.bashrc || echo no-rc; cat ~/.gitconfig >/dev/null && "
       "echo gitconfig; echo '{\"a\":1}' > ~/.claude.json && echo claude-json; "
       "cat ~/.local/share/dev.vornelith.app/vornelith.db || echo no-db; touch ~/new 2>/dev/null || echo no-new; "
       "echo two > new.txt; git status --porcelain && git add new.txt && echo added; "
       "git update-ref refs/heads/evil HEAD || echo no-update-ref"},
      {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"GIT_CONFIG_GLOBAL", std::nullopt},
       {"GIT_CONFIG_NOSYSTEM", "1"}},
      dir() / "wt");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no-key\nno-rc\ngitconfig\nclaude-json\nno-db\nno-new\n?? new.txt\nadded\nno-update-ref\n")
      << r.err;
  EXPECT_EQ(fs::read_file(home / ".bashrc"), "# rc\n");
  EXPECT_EQ(fs::read_file(home / ".claude.json"), "{\"a\":1}\n");
  EXPECT_FALSE(stdfs::exists(dir() / "repo.git/refs/heads/evil"));
  EXPECT_EQ(run_git(dir() / "wt", {"diff", "--cached", "--name-only"}).out, "new.txt\n");

  // A forged ".git" file (an agent rewrote it to name another directory) opens nothing there.
  write("forged/.git", "gitdir: " + (dir() / "outside").string() + "\n");
  stdfs::create_directories(dir() / "outside");
  SandboxProfile forged = build_profile(dir() / "forged", "claude-code", {}, {});
  EXPECT_EQ(forged.git_dir, (dir() / "forged/.git").string());
  std::string forged_profile = write("forged.json", codec::to_json_text(forged)).string();
  r = launch({"--profile", forged_profile, "--", "sh", "-c", "echo x > ../outside/planted || echo refused"},
             {{"HOME", home.string()}}, dir() / "forged");
  EXPECT_EQ(r.out, "refused\n");
  EXPECT_FALSE(stdfs::exists(dir() / "outside/planted"));
}

}  // namespace
}  // namespace vornelith::sandbox::launcher
