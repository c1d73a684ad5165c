// The sandbox profile: its JSON form, building it for a launch, and the agent program's directories.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/profile_builder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(SandboxProfileJson, CompactWithItsKeysInOrder) {
  SandboxProfile p;
  p.worktree_path = "/w";
  p.git_dir = "/w/.git";
  p.agent_config_dirs = {"/h/.claude"};
  p.agent_config_files = {"/h/.claude.json"};
  p.tool_dirs = {"/usr/local/bin"};
  p.user_allowed_paths = {"/h/.cargo"};
  p.allowed_domains = {"api.anthropic.com"};
  p.env_passthrough = {"FOO"};
  EXPECT_EQ(codec::to_json_text(p),
            R"({"worktree_path":"/w","git_dir":"/w/.git","agent_config_dirs":["/h/.claude"],)"
            R"("agent_config_files":["/h/.claude.json"],"tool_dirs":["/usr/local/bin"],)"
            R"("user_allowed_paths":["/h/.cargo"],"allowed_domains":["api.anthropic.com"],)"
            R"("env_passthrough":["FOO"],"proxy_port":null,"loopback_ports":[],"store_home":"","hidden_paths":[],)"
            R"("closed_paths":[],"inbound_ports":[]})");
  p.proxy_port = 41000;
  p.loopback_ports = {45007, 3000};
  p.store_home = "/h/.vornelith";
  p.hidden_paths = {"/run/user/1000"};
  p.closed_paths = {"/h/src/other"};
  p.inbound_ports = {3000};
  EXPECT_NE(codec::to_json_text(p).find(R"("env_passthrough":["FOO"],"proxy_port":41000,"loopback_ports":[45007,3000],)"
                                        R"("store_home":"/h/.vornelith","hidden_paths":["/run/user/1000"],)"
                                        R"("closed_paths":["/h/src/other"],"inbound_ports":[3000]})"),
            std::string::npos);
}

class BuildProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "CODEX_HOME"})
      env_.set(v, std::nullopt);
  }
  std::string home(const std::string& rel) const { return (home_.path() / rel).string(); }
  SandboxProfile build(std::string_view agent_type, const settings::SandboxConfig& config = {}) {
    return build_profile(worktree_.path(), agent_type, config, {});
  }

  testing::TempDir home_;
  testing::TempDir worktree_;
  testing::ScopedEnv env_;
};

TEST_F(BuildProfileTest, GitDirComesFromAGitFileOnlyWhenItNamesThisWorktreeBack) {
  const std::string own = (worktree_.path() / ".git").string();
  EXPECT_EQ(build("claude-code").git_dir, own);  // no .git at all

  // A linked worktree's git directory as git lays it out, and one that belongs to another worktree.
  testing::TempDir repos;
  repos.write("main.git/worktrees/s1/gitdir", own + "\n");
  repos.write("main.git/worktrees/s2/gitdir", (repos / "elsewhere/.git").string() + "\n");
  const std::string s1 = stdfs::canonical(repos / "main.git/worktrees/s1").string();
  const std::string relative = stdfs::relative(repos / "main.git/worktrees/s1", worktree_.path()).string();
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"gitdir: " + s1 + "\n", s1},
      {"gitdir:   " + relative + " \r\n", s1},  // relative to the worktree, as git reads it
      // Forged: home, the shared directory, another worktree's directory, nothing.
      {"gitdir: " + home_.path().string() + "\n", own},
      {"gitdir: " + (repos / "main.git").string() + "\n", own},
      {"gitdir: " + (repos / "main.git/worktrees/s2").string() + "\n", own},
      {"gitdir: /repos/main/.git/worktrees/s1\n", own},
      {"gitdir: \n", own},
      {"/repos/main/.git\n", own},  // no prefix
      {"GITDIR: /x\n", own},
  };
  for (const auto& c : cases) {
    worktree_.write(".git", c.content);
    EXPECT_EQ(build("codex").git_dir, c.want) << c.content;
  }
  stdfs::remove(worktree_.path() / ".git");
  stdfs::create_directory(worktree_.path() / ".git");
  EXPECT_EQ(build("codex").git_dir, own);
  EXPECT_EQ(build("codex").worktree_path, worktree_.path().string());
  // A link, to another session's .git file (which names its entry back) or to its entry: a rule
  // on it would follow it there, so it grants nothing.
  repos.write("other/.git", "gitdir: " + s1 + "\n");
  repos.write("main.git/worktrees/s1/gitdir", (repos / "other/.git").string() + "\n");
  for (const stdfs::path& target : {repos / "other/.git", repos / "main.git/worktrees/s1"}) {
    stdfs::remove_all(worktree_.path() / ".git");
    stdfs::create_symlink(target, worktree_.path() / ".git");
    EXPECT_EQ(build("codex").git_dir, "") << target;
  }
}

TEST_F(BuildProfileTest, AllowedPathsAreTheBuiltInOnesThenTheUsersWithHomeExpanded) {
  settings::SandboxConfig config;
  config.allowed_paths = {"~/tools", "~", "$HOME/x", "/opt/sdk", "~user/y"};
  Strings got = build("x", config).user_allowed_paths;
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got.front(), home(".gitconfig"));
  // Cargo's parts one by one, no registry token: neither ~/.cargo whole nor ~/.npmrc.
  EXPECT_EQ(Strings(got.begin() + 1, got.begin() + 4), (Strings{home(".cargo/bin"), home(".cargo/registry"), home(".cargo/git")}));
  EXPECT_EQ(std::count(got.begin(), got.end(), home(".cargo")), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), home(".npmrc")), 0);
  EXPECT_EQ(got[20], home(".local/share/rtx"));
  EXPECT_EQ(Strings(got.begin() + 21, got.end()), (Strings{home("tools"), "~", "$HOME/x", "/opt/sdk", "~user/y"}));
}

TEST_F(BuildProfileTest, AgentDirectoriesByType) {
  env_.set("XDG_CONFIG_HOME", "/cfg");
  env_.set("XDG_CACHE_HOME", "");  // set but empty: used as it is
  struct Case {
    std::string type;
    Strings dirs;
  } cases[] = {
      {"claude-code", {home(".claude"), "/cfg/claude", "claude-cli-nodejs", home(".npm")}},
      {"opencode",
       {"/cfg/opencode", home(".local/share/opencode"), "opencode", home(".local/state/opencode"), home(".opencode")}},
      {"gemini-cli", {"/cfg/gemini"}},
      {"Claude-Code", {}},
      {"aider", {}},
  };
  for (const auto& c : cases) {
    SandboxProfile p = build(c.type);
    EXPECT_EQ(p.agent_config_dirs, c.dirs) << c.type;
    EXPECT_TRUE(p.agent_config_files.empty()) << c.type;
  }
  env_.set("XDG_DATA_HOME", "/data");
  env_.set("XDG_STATE_HOME", "rel/state");
  EXPECT_EQ(build("opencode").agent_config_dirs,
            (Strings{"/cfg/opencode", "/data/opencode", "opencode", "rel/state/opencode", home(".opencode")}));
}

TEST_F(BuildProfileTest, CodexAddsItsOwnHomeWhenItIsAnotherDirectory) {
  EXPECT_EQ(build("codex").agent_config_dirs, Strings{home(".codex")});
  env_.set("CODEX_HOME", "");
  EXPECT_EQ(build("codex").agent_config_dirs, Strings{home(".codex")});
  env_.set("CODEX_HOME", home(".codex/"));
  EXPECT_EQ(build("codex").agent_config_dirs, Strings{home(".codex")});
  env_.set("CODEX_HOME", "/srv/codex");
  EXPECT_EQ(build("codex").agent_config_dirs, (Strings{home(".codex"), "/srv/codex"}));
}

TEST_F(BuildProfileTest, ClaudeConfigFileOnlyWhenItExists) {
  EXPECT_TRUE(build("claude-code").agent_config_files.empty());
  home_.write(".claude.json", "{}");
  EXPECT_EQ(build("claude-code").agent_config_files, Strings{home(".claude.json")});
  EXPECT_TRUE(build("codex").agent_config_files.empty());
}

TEST_F(BuildProfileTest, DomainsAreTheUsersThenEachBuiltInHostNotListedYet) {
  Strings builtin(std::begin(kBuiltinAllowedDomains), std::end(kBuiltinAllowedDomains));
  EXPECT_EQ(build("codex").allowed_domains, builtin);
  ASSERT_EQ(builtin.size(), 12u);

  settings::SandboxConfig config;
  config.allowed_domains = {"example.com", "API.ANTHROPIC.COM", "example.com"};
  Strings got = build("codex", config).allowed_domains;
  Strings want{"example.com", "API.ANTHROPIC.COM", "example.com"};
  want.insert(want.end(), builtin.begin() + 1, builtin.end());
  EXPECT_EQ(got, want);
}

TEST_F(BuildProfileTest, ToolDirsPassthroughAndPort) {
  settings::SandboxConfig config;
  config.env_passthrough = {"AWS_PROFILE", "FOO"};
  SandboxProfile p = build_profile(worktree_.path(), "codex", config, {"/h/.local/bin", "/usr/local/bin"});
  EXPECT_EQ(p.tool_dirs, (Strings{"/h/.local/bin", "/usr/local/bin"}));
  EXPECT_EQ(p.env_passthrough, config.env_passthrough);
  EXPECT_EQ(p.proxy_port, std::nullopt);
  EXPECT_EQ(p.loopback_ports, (std::vector<uint16_t>{kToolServerPort}));
  EXPECT_EQ(kToolServerPort, 45007);
  // The settings' ports join the tool server's, each once; 0 names none.
  config.allowed_loopback_ports = {5432, kToolServerPort, 0, 5432, 6379};
  EXPECT_EQ(build_profile(worktree_.path(), "codex", config, {}).loopback_ports,
            (std::vector<uint16_t>{kToolServerPort, 5432, 6379}));
}

TEST_F(BuildProfileTest, TheStoreHomeIsTheOneThisApplicationUses) {
  env_.set("VORNELITH_HOME", std::nullopt);
  EXPECT_EQ(build("codex").store_home, home(".vornelith"));
  env_.set("VORNELITH_HOME", "/srv/sessions");
  EXPECT_EQ(build("codex").store_home, "/srv/sessions");
}

TEST_F(BuildProfileTest, UserDirectories) {
  EXPECT_EQ(home_dir(), home_.path());
  EXPECT_EQ(xdg_config_home(), home_.path() / ".config");
  EXPECT_EQ(xdg_cache_home(), home_.path() / ".cache");
  env_.set("XDG_CONFIG_HOME", "relative");
  env_.set("XDG_CACHE_HOME", "/c\xff");  // not text: counts as unset
  EXPECT_EQ(xdg_config_home(), "relative");
  EXPECT_EQ(xdg_cache_home(), home_.path() / ".cache");
}

class CommandDirsTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HOME", path("home").string()); }
  void make_executable(const stdfs::path& p, const std::string& content) {
    dir_.write(stdfs::relative(p, dir_.path()).string(), content);
    stdfs::permissions(p, stdfs::perms::owner_all);
  }
  stdfs::path path(const std::string& rel) const { return dir_.path() / rel; }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(CommandDirsTest, TheProgramsOwnDirectoryUnlessAlreadyCovered) {
  make_executable(path("node/bin/agent"), "\x7f" "ELF");
  stdfs::create_directories(path("links"));
  stdfs::create_symlink(path("node/bin/agent"), path("links/agent"));

  // Through a link: the directory of the real program.
  testing::LogCapture logs;
  SandboxProfile p;
  add_command_dirs(path("links/agent").string(), p);
  EXPECT_EQ(p.tool_dirs, Strings{path("node/bin").string()});
  EXPECT_TRUE(logs.contains("Sandbox: adding command dir \"" + path("node/bin").string() + "\""));

  // Covered by the same directory (written with a trailing slash) or one above it: nothing added.
  for (const std::string& covering : {path("node/bin").string() + "/", path("node").string(), dir_.path().string()}) {
    SandboxProfile q;
    q.tool_dirs = {covering};
    add_command_dirs(path("node/bin/agent").string(), q);
    EXPECT_EQ(q.tool_dirs, Strings{covering});
  }
  // A sibling whose name merely begins the same is not above it.
  SandboxProfile q;
  q.tool_dirs = {path("node/b").string()};
  add_command_dirs(path("node/bin/agent").string(), q);
  EXPECT_EQ(q.tool_dirs, (Strings{path("node/b").string(), path("node/bin").string()}));

  SandboxProfile none;
  add_command_dirs(path("missing/agent").string(), none);
  add_command_dirs("claude", none);  // a bare name is no file here
  EXPECT_TRUE(none.tool_dirs.empty());
}

TEST_F(CommandDirsTest, AScriptAlsoGrantsTheProgramsItStartsByAbsolutePath) {
  make_executable(path("runtime/bin/node"), "\x7f" "ELF");
  make_executable(path("other/bin/helper"), "\x7f" "ELF");
  make_executable(path("interp/bin/sh"), "\x7f" "ELF");
  make_executable(path("wrapper/agent"),
                  "#!" + path("interp/bin/sh").string() + "\r\n"
                  "  exec " + path("runtime/bin/node").string() + " \"$@\"\r\n"
                  "[ -x " + path("other/bin/helper").string() + "\"; ] && " + path("gone/bin/x").string() + "\n"
                  "relative/bin/tool --flag=/etc/passwd\n");
  SandboxProfile p;
  add_command_dirs(path("wrapper/agent").string(), p);
  // The "#!" line is not looked at; a word must begin with "/"; missing programs are skipped.
  EXPECT_EQ(p.tool_dirs,
            (Strings{path("wrapper").string(), path("runtime/bin").string(), path("other/bin").string()}));
}

// A script run through env (an agent program written for Node.js) needs the interpreter env finds
// on the search path, wherever it lies: its directory is granted, through the link to it.
TEST_F(CommandDirsTest, AScriptStartedThroughEnvGrantsTheInterpreterOnTheSearchPath) {
  make_executable(path("pinned/node-linux-x64/bin/node"), "\x7f" "ELF");
  stdfs::create_directories(path("pinned/.bin"));
  stdfs::create_symlink("../node-linux-x64/bin/node", path("pinned/.bin/node"));
  env_.set("PATH", path("pinned/.bin").string() + ":/usr/bin:/bin");
  struct Case {
    std::string first_line;
    Strings granted;
  } cases[] = {
      {"#!/usr/bin/env node", {path("wrapper").string(), path("pinned/node-linux-x64/bin").string()}},
      {"#!/usr/bin/env -S NODE_OPTIONS=x node --no-warnings", {path("wrapper").string(), path("pinned/node-linux-x64/bin").string()}},
      {"#!/usr/bin/env vornelith-no-such-interpreter", {path("wrapper").string()}},
      {"#!" + path("pinned/node-linux-x64/bin/node").string(), {path("wrapper").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    make_executable(path("wrapper/agent.js"), c.first_line + "\nconsole.log(1)\n");
    SandboxProfile p;
    add_command_dirs(path("wrapper/agent.js").string(), p);
    EXPECT_EQ(p.tool_dirs, c.granted);
  }
  // A program of an npm package reads its package (its package.json, its modules): the whole
  // package is granted, scoped or not, reached through the link npm makes to it.
  for (const std::string package : {"node_modules/@scope/tool", "node_modules/tool"}) {
    SCOPED_TRACE(package);
    make_executable(path("npm/" + package + "/bin/tool.js"), "#!/usr/bin/env node\n");
    stdfs::create_directories(path("npm/node_modules/.bin"));
    stdfs::remove(path("npm/node_modules/.bin/tool"));
    stdfs::create_symlink(path("npm/" + package + "/bin/tool.js"), path("npm/node_modules/.bin/tool"));
    SandboxProfile p;
    add_command_dirs(path("npm/node_modules/.bin/tool").string(), p);
    EXPECT_EQ(p.tool_dirs, (Strings{path("npm/" + package).string(), path("pinned/node-linux-x64/bin").string()}));
  }
}

TEST_F(CommandDirsTest, ATopLevelPathInAScriptNeverGrantsTheRoot) {
  make_executable(path("wrapper/agent"), "#!/bin/sh\ncd /tmp || exit 1\n[ -d /usr ] && exec /usr/bin/env \"$@\"\n");
  SandboxProfile p;
  add_command_dirs(path("wrapper/agent").string(), p);
  EXPECT_EQ(p.tool_dirs, (Strings{path("wrapper").string(), "/usr/bin"}));
}

TEST_F(CommandDirsTest, CommentsDataFilesAndHomeGrantNothing) {
  make_executable(path("home/bin/x"), "\x7f" "ELF");
  make_executable(path("home/agent"), "\x7f" "ELF");
  dir_.write("data/notes.txt", "not a program");
  make_executable(path("wrapper/agent"), "#!/bin/sh\n"
                  "# see " + path("home/bin/x").string() + "\n"
                  "exec node  # " + path("home/bin/x").string() + "\n"
                  "cat " + path("data/notes.txt").string() + " " + path("data").string() + "\n"
                  "exec " + path("home/agent").string() + "\n");
  SandboxProfile p;
  add_command_dirs(path("wrapper/agent").string(), p);
  EXPECT_EQ(p.tool_dirs, Strings{path("wrapper").string()});
  // A program kept in home itself does not open home.
  SandboxProfile q;
  add_command_dirs(path("home/agent").string(), q);
  EXPECT_TRUE(q.tool_dirs.empty());
}

}  // namespace
}  // namespace vornelith::sandbox
