// The clean environment of a sandboxed agent: exactly the variables it is built from.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sandbox/env.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox::env {
namespace {

TEST(CleanEnv, HoldsTheFixedValuesTheCallersAndThePassthroughAndNothingElse) {
  testing::ScopedEnv app;
  app.set("HOME", "/home/u");
  app.set("LANG", "C.UTF-8");
  app.set("LC_ALL", std::nullopt);
  app.set("XDG_CONFIG_HOME", "/home/u/.config");
  app.set("XDG_DATA_HOME", std::nullopt);
  app.set("XDG_CACHE_HOME", std::nullopt);
  app.set("AWS_PROFILE", "dev");
  app.set("SECRET_TOKEN", "never");
  app.set("PATH", "/app/only/bin:/usr/bin");
  app.set("MISSING_ONE", std::nullopt);

  const EnvMap fixed{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/home/u"}, {"TERM", "xterm-256color"},
                     {"LANG", "C.UTF-8"}, {"XDG_CONFIG_HOME", "/home/u/.config"}, {"GIT_TERMINAL_PROMPT", "0"},
                     {"SSH_ASKPASS", "/usr/bin/false"}, {"SSH_ASKPASS_REQUIRE", "force"}};
  auto with = [&](EnvMap changes) {
    EnvMap out = fixed;
    for (auto& [k, v] : changes) out[k] = v;
    return out;
  };
  const std::string http = "http://tok-1:x@127.0.0.1:41000", socks = "socks5://tok-1:x@127.0.0.1:41000";
  const EnvMap proxied{{"HTTP_PROXY", http},  {"HTTPS_PROXY", http},  {"http_proxy", http},
                       {"https_proxy", http}, {"ALL_PROXY", socks},   {"all_proxy", socks},
                       {"NO_PROXY", "localhost,127.0.0.1,::1"}, {"no_proxy", "localhost,127.0.0.1,::1"},
                       {"GIT_HTTP_PROXY_AUTHMETHOD", "basic"}};

  struct Case {
    const char* what;
    std::vector<std::string> tool_dirs;
    std::vector<std::string> passthrough;
    std::optional<EnvMap> extra;
    std::optional<ProxyRegistration> proxy;
    EnvMap want;
  } cases[] = {
      {"empty tool_dirs: the three system directories", {}, {}, std::nullopt, std::nullopt, fixed},
      {"tool_dirs first", {"/opt/a/bin", "/home/u/.local/bin"}, {}, std::nullopt, std::nullopt,
       with({{"PATH", "/opt/a/bin:/home/u/.local/bin:/usr/local/bin:/usr/bin:/bin"}})},
      {"a tool dir holding ':' drops PATH", {"/opt/a:b"}, {}, std::nullopt, std::nullopt,
       [&] { EnvMap m = fixed; m.erase("PATH"); return m; }()},
      {"an extra TERM replaces the fixed one", {}, {}, EnvMap{{"TERM", "dumb"}, {"VORNELITH_SESSION_ID", "s1"}},
       std::nullopt, with({{"TERM", "dumb"}, {"VORNELITH_SESSION_ID", "s1"}})},
      {"passthrough over extra; a name the application lacks removes nothing", {}, {"AWS_PROFILE", "MISSING_ONE"},
       EnvMap{{"AWS_PROFILE", "extra"}, {"MISSING_ONE", "kept"}}, std::nullopt,
       with({{"AWS_PROFILE", "dev"}, {"MISSING_ONE", "kept"}})},
      {"proxy URLs with token and port win over an extra HTTP_PROXY", {}, {}, EnvMap{{"HTTP_PROXY", "http://mine"}},
       ProxyRegistration{41000, "tok-1"},
       [&] {
         EnvMap m = fixed;
         m.insert(proxied.begin(), proxied.end());
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SandboxProfile profile;
    profile.tool_dirs = c.tool_dirs;
    profile.env_passthrough = c.passthrough;
    EXPECT_EQ(build_clean_env(profile, c.extra, c.proxy), c.want) << c.what;
  }
}

// A true linked worktree's agent writes its objects in its git directory's own object directory,
// the store's being read-only to it; a git directory that does not name the worktree back, or a
// plain repository, gets neither variable, whatever the callers and the passthrough say.
TEST(CleanEnv, ALinkedWorktreesGitWritesInItsOwnObjectDirectoryOverTheStores) {
  testing::TempDir d;
  d.write("store.git/worktrees/s1/gitdir", (d / "wt/.git").string() + "\n");
  d.write("store.git/objects/.keep", "");
  d.write("wt/.git", "gitdir: " + (d / "store.git/worktrees/s1").string() + "\n");
  d.write("plain/.git/HEAD", "ref: refs/heads/main\n");
  const auto store = std::filesystem::canonical(d / "store.git");
  testing::ScopedEnv app;
  app.set("GIT_OBJECT_DIRECTORY", "/elsewhere");
  SandboxProfile profile;
  profile.worktree_path = (d / "wt").string();
  profile.git_dir = (d / "store.git/worktrees/s1").string();
  profile.env_passthrough = {"GIT_OBJECT_DIRECTORY"};
  const EnvMap extra{{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/mine"}};
  EnvMap env = build_clean_env(profile, extra, std::nullopt);
  EXPECT_EQ(env["GIT_OBJECT_DIRECTORY"], (store / "worktrees/s1/objects").string());
  // It reads the shared history through the store's view, and its session's own objects.
  EXPECT_EQ(env["GIT_ALTERNATE_OBJECT_DIRECTORIES"],
            (store / "vornelith-shared").string() + ":" + (d / "store.git.session-objects/s1").string());

  for (const auto& [worktree, git_dir] : {std::pair{d / "plain", d / "plain/.git"},
                                          std::pair{d / "plain", d / "store.git/worktrees/s1"}}) {
    profile.worktree_path = worktree.string();
    profile.git_dir = git_dir.string();
    profile.env_passthrough = {};
    EnvMap plain = build_clean_env(profile, std::nullopt, std::nullopt);
    EXPECT_FALSE(plain.count("GIT_OBJECT_DIRECTORY")) << git_dir;
    EXPECT_FALSE(plain.count("GIT_ALTERNATE_OBJECT_DIRECTORIES")) << git_dir;
  }
}

}  // namespace
}  // namespace vornelith::sandbox::env
