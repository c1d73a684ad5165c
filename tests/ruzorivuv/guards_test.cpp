// The guard hook with the real git program, the attributes fence, the blob size limit and the
// repair pair (fsck, re-clone).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

#include "ruzorivuv/file_limits.hpp"
#include "ruzorivuv/fsck.hpp"
#include "ruzorivuv/gitattributes.hpp"
#include "ruzorivuv/guard_hook.hpp"
#include "ruzorivuv/store_error.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::ruzorivuv {
namespace {

namespace stdfs = std::filesystem;
using testing::git;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kGuardMessage =
    "Vornelith: direct ref modification is not allowed in this repository.\n"
    "Use the Vornelith MCP tools or UI affordances instead.\n"
    "Commit in a session of the project (its checkpoints are commits, published with the push tool), or in a "
    "clone of the project's origin of your own and push there.\n"
    "Switching to an existing branch, editing files, staging and git config still work here.\n";

TEST(GuardHook, InstalledOnceAndRewrittenWhenChanged) {
  testing::HermeticHome home;
  auto bare = home.home() / "repos/acme/widget";
  testing::init_repo(bare, true);
  auto hook = bare / "hooks/reference-transaction";
  EXPECT_TRUE(guard_hook::install_reference_transaction_hook(bare));
  EXPECT_EQ(read(hook), guard_hook::reference_transaction_script());
  EXPECT_EQ(stdfs::status(hook).permissions(), stdfs::perms(0755));
  EXPECT_FALSE(guard_hook::install_reference_transaction_hook(bare));

  std::string script(guard_hook::reference_transaction_script());
  // The version before, whose refusal named a document the user does not have, is rewritten too.
  const std::string before(guard_hook::earlier_scripts().back());
  ASSERT_NE(before.find("Category A4"), std::string::npos);
  for (std::string changed :
       {script.substr(0, script.size() - 1) + "X", script + "\n", std::string("\xff\xfe"), std::string(), before}) {
    std::ofstream(hook, std::ios::binary | std::ios::trunc) << changed;
    EXPECT_TRUE(guard_hook::install_reference_transaction_hook(bare));
    EXPECT_EQ(read(hook), script);
  }
}

// The user's own `git gc` in the store packs no session ref and writes no commit-graph of every
// reachable commit; the rules are set once and set again when the user changed them.
TEST(GuardHook, TheStoresConfigurationKeepsTheUsersGcFromPackingOrGraphingSessions) {
  testing::HermeticHome home;
  auto bare = home.home() / "repos/acme/widget";
  auto repo = testing::init_repo(bare, true);
  git_oid c = testing::make_commit(repo.get(), {{"README", "x"}}, {}, std::string("refs/heads/main"));
  git_oid s = testing::make_commit(repo.get(), {{"README", "y"}}, {c},
                                   std::string("refs/vornelith/sessions/0123456789abc/lines/l1"));
  ASSERT_TRUE(git({"--git-dir", bare.string(), "config", "gc.packRefs", "true"}).success());
  guard_hook::install_reference_transaction_hook(bare);
  auto value = [&](const std::string& key) {
    auto r = git({"--git-dir", bare.string(), "config", "--local", "--get", key});
    return r.out;
  };
  for (const char* key : {"gc.packRefs", "gc.writeCommitGraph", "fetch.writeCommitGraph"})
    EXPECT_EQ(value(key), "false\n") << key;
  const auto config_before = stdfs::last_write_time(bare / "config");
  guard_hook::set_maintenance_rules(bare);
  EXPECT_EQ(stdfs::last_write_time(bare / "config"), config_before);

  auto gc = git({"--git-dir", bare.string(), "gc", "--quiet"}, {{"VORNELITH_GIT_SHIM_INVOKED", "1"}});
  ASSERT_TRUE(gc.success()) << gc.err;
  EXPECT_EQ(read(bare / "packed-refs").find("refs/vornelith/"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(bare / "objects/info/commit-graph"));
  EXPECT_EQ(testing::ref_target(repo.get(), "refs/vornelith/sessions/0123456789abc/lines/l1"), s);
}

TEST(GuardHook, HooksDirectoryIsTheRepositorysOwn) {
  testing::HermeticHome home;
  // A global core.hooksPath is never written to: the guard would block every repository.
  auto global_hooks = home.home() / "global-hooks";
  std::ofstream(home.home() / ".gitconfig") << "[core]\n\thooksPath = " << global_hooks.string() << "\n";
  auto bare = home.home() / "bare";
  testing::init_repo(bare, true);
  EXPECT_TRUE(guard_hook::install_reference_transaction_hook(bare));
  EXPECT_TRUE(stdfs::exists(bare / "hooks/reference-transaction"));
  EXPECT_FALSE(stdfs::exists(global_hooks));

  // A repository-local relative core.hooksPath is honoured, below the repository.
  auto local = home.home() / "local";
  testing::init_repo(local, true);
  ASSERT_TRUE(git({"--git-dir", local.string(), "config", "core.hooksPath", "my-hooks"}).success());
  EXPECT_TRUE(guard_hook::install_reference_transaction_hook(local));
  EXPECT_TRUE(stdfs::exists(local / "my-hooks/reference-transaction"));

  // Not a repository: the hooks directory inside the path.
  auto plain = home.home() / "plain";
  stdfs::create_directories(plain);
  EXPECT_TRUE(guard_hook::install_reference_transaction_hook(plain));
  EXPECT_TRUE(stdfs::exists(plain / "hooks/reference-transaction"));
}

TEST(GuardHook, RealGitRefusesRefChangesOutsideTheShim) {
  testing::HermeticHome home;
  auto bare = home.home() / "repos/acme/widget";
  auto repo = testing::init_repo(bare, true);
  git_oid c = testing::make_commit(repo.get(), {{"README", "x"}}, {}, std::string("refs/heads/main"));
  std::string oid = environment::oid_to_hex(c);
  auto wt = home.home() / "w/0123456789abc";
  ASSERT_TRUE(git({"--git-dir", bare.string(), "worktree", "add", "--detach", wt.string(), "main"}).success());
  ASSERT_TRUE(guard_hook::install_reference_transaction_hook(bare));

  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  std::map<std::string, std::optional<std::string>> plain = {{"VORNELITH_GIT_SHIM_INVOKED", std::nullopt}};
  struct Where {
    std::vector<std::string> prefix;
  } places[] = {{{"--git-dir", bare.string()}}, {{"-C", wt.string()}}};
  int n = 0;
  for (const auto& w : places) {
    std::string ref = "refs/vornelith/sessions/0123456789abc/line-" + std::to_string(n++);
    auto args = w.prefix;
    args.insert(args.end(), {"update-ref", ref, oid});
    auto refused = git(args, plain);
    EXPECT_FALSE(refused.success());
    EXPECT_NE(refused.err.find(kGuardMessage), std::string::npos) << refused.err;
    EXPECT_FALSE(testing::ref_target(repo.get(), ref));
    auto allowed = git(args, shim);
    EXPECT_TRUE(allowed.success()) << allowed.err;
    EXPECT_EQ(testing::ref_target(repo.get(), ref), c);
  }
  // In-process writes run no hook.
  git_reference* r = nullptr;
  EXPECT_EQ(git_reference_create(&r, repo.get(), "refs/vornelith/sessions/0123456789abc/meta", &c, 1, "t"), 0);
  git_reference_free(r);
}

TEST(GuardHook, AGlobalHooksPathNeitherSkipsTheGuardNorLosesTheUsersHooks) {
  testing::HermeticHome home;
  // The user's own hooks, in a global core.hooksPath: each records that it ran.
  auto user_hooks = home.home() / "my-hooks";
  auto log = home.home() / "hooks.log";
  stdfs::create_directories(user_hooks);
  for (const char* name : {"reference-transaction", "pre-commit"}) {
    std::ofstream(user_hooks / name) << "#!/bin/sh\necho \"" << name << " $1 $(cat | wc -l)\" >> '" << log.string()
                                     << "'\n";
    stdfs::permissions(user_hooks / name, stdfs::perms(0755));
  }
  std::ofstream(home.home() / ".gitconfig") << "[core]\n\thooksPath = ~/my-hooks\n"
                                            << "[user]\n\tname = U\n\temail = u@example.invalid\n";

  auto bare = home.home() / "repos/acme/widget";
  auto repo = testing::init_repo(bare, true);
  git_oid c = testing::make_commit(repo.get(), {{"README", "x"}}, {}, std::string("refs/heads/main"));
  auto wt = home.home() / "w/0123456789abc";
  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  std::map<std::string, std::optional<std::string>> plain = {{"VORNELITH_GIT_SHIM_INVOKED", std::nullopt}};
  ASSERT_TRUE(git({"--git-dir", bare.string(), "worktree", "add", wt.string(), "main"}, shim).success());
  ASSERT_TRUE(guard_hook::install_reference_transaction_hook(bare));
  auto local = git({"--git-dir", bare.string(), "config", "--local", "core.hooksPath"});
  EXPECT_EQ(local.out, (bare / "hooks").string() + "\n");
  EXPECT_EQ(read(bare / "hooks/pre-commit"), guard_hook::chain_script());
  EXPECT_FALSE(guard_hook::install_reference_transaction_hook(bare));
  stdfs::remove(log);  // what the worktree's creation ran, before the store had its hooks

  // Without the shim the guard refuses, in the bare repository and in the worktree.
  std::string oid = environment::oid_to_hex(c);
  for (const auto& where : {std::vector<std::string>{"-C", bare.string()}, std::vector<std::string>{"-C", wt.string()}}) {
    auto args = where;
    args.insert(args.end(), {"update-ref", "refs/vornelith/sessions/0123456789abc/x", oid});
    auto refused = git(args, plain);
    EXPECT_FALSE(refused.success());
    EXPECT_NE(refused.err.find(kGuardMessage), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(testing::ref_target(repo.get(), "refs/vornelith/sessions/0123456789abc/x"));
  // The user's hook learns only that the transactions were aborted.
  EXPECT_EQ(read(log), "reference-transaction aborted 1\nreference-transaction aborted 1\n");
  stdfs::remove(log);

  // Through the shim the change goes ahead and the user's hooks run, with their input.
  std::ofstream(wt / "f") << "f";
  ASSERT_TRUE(git({"-C", wt.string(), "add", "f"}, shim).success());
  auto committed = git({"-C", wt.string(), "commit", "-q", "-m", "m"}, shim);
  EXPECT_TRUE(committed.success()) << committed.err;
  std::string ran = read(log);
  EXPECT_NE(ran.find("pre-commit  0\n"), std::string::npos) << ran;
  EXPECT_NE(ran.find("reference-transaction prepared "), std::string::npos) << ran;
  EXPECT_NE(ran.find("reference-transaction committed "), std::string::npos) << ran;

  // A user hook that fails still stops the commit, as it would anywhere else.
  std::ofstream(user_hooks / "pre-commit", std::ios::trunc) << "#!/bin/sh\nexit 1\n";
  std::ofstream(wt / "f", std::ios::trunc) << "g";
  ASSERT_TRUE(git({"-C", wt.string(), "add", "f"}, shim).success());
  EXPECT_FALSE(git({"-C", wt.string(), "commit", "-q", "-m", "m2"}, shim).success());
}

// A project's checkout that is its store: the user's own hooks, each recording that it ran.
struct UserCheckout {
  stdfs::path dir;
  stdfs::path log;
  std::string status() const { return git({"-C", dir.string(), "status", "--porcelain", "--ignored"}).out; }
  std::string local(const std::string& key) const {
    return git({"-C", dir.string(), "config", "--local", "--get", key}).out;
  }
};
// `main` tracks hooks/pre-commit (a name git runs) and hooks/push-to-checkout (one the program
// leaves alone).
UserCheckout make_checkout(const stdfs::path& dir, const std::vector<std::string>& init_args = {}) {
  UserCheckout c{dir, dir.parent_path() / (dir.filename().string() + "-hooks.log")};
  auto args = std::vector<std::string>{"init", "-q", "-b", "main"};
  args.insert(args.end(), init_args.begin(), init_args.end());
  args.push_back(dir.string());
  EXPECT_TRUE(git(args).success());
  stdfs::create_directories(dir / "hooks");
  for (const char* name : {"pre-commit", "push-to-checkout"}) {
    std::ofstream(dir / "hooks" / name) << "#!/bin/sh\necho tracked " << name << "\n";
    stdfs::permissions(dir / "hooks" / name, stdfs::perms(0755));
  }
  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  EXPECT_TRUE(git({"-C", dir.string(), "add", "-A"}, shim).success());
  EXPECT_TRUE(git({"-C", dir.string(), "commit", "-q", "-m", "hooks"}, shim).success());
  return c;
}
// A hook of the user's at `file` that records its name and argument.
void user_hook(const stdfs::path& file, const stdfs::path& log) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\necho \"" << file.filename().string() << " $1\" >> '" << log.string() << "'\n";
  stdfs::permissions(file, stdfs::perms(0755));
}

// The store's hooks live in the checkout's git directory (found through git where `.git` is a
// file): the working tree, its tracked hooks/ and the user's own hooks path stay as they were; the
// repository's own hooks still run at the user's commit, and the guard still refuses.
TEST(GuardHook, ACheckoutsHooksLiveInItsGitDirectoryAndItsOwnHooksStillRun) {
  testing::HermeticHome home;
  std::ofstream(home.home() / ".gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n";
  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  std::map<std::string, std::optional<std::string>> plain = {{"VORNELITH_GIT_SHIM_INVOKED", std::nullopt}};
  struct Case {
    const char* what;
    std::vector<std::string> init_args;
    // Makes the user's own pre-commit hook; where git would look for it.
    std::function<void(const UserCheckout&)> own_hook;
    std::string remembered;  // vornelith.userHooksPath, relative to the checkout ("" none)
  } cases[] = {
      {"its .git/hooks", {}, [](const UserCheckout& c) { user_hook(c.dir / ".git/hooks/pre-commit", c.log); }, ""},
      {"a .git file", {"--separate-git-dir"},
       [](const UserCheckout& c) {
         auto r = git({"-C", c.dir.string(), "rev-parse", "--absolute-git-dir"});
         std::string gd = r.out.substr(0, r.out.size() - 1);
         user_hook(stdfs::path(gd) / "hooks/pre-commit", c.log);
       },
       ""},
      {"husky's core.hooksPath", {},
       [](const UserCheckout& c) {
         ASSERT_TRUE(git({"-C", c.dir.string(), "config", "core.hooksPath", ".husky/_"}).success());
         user_hook(c.dir / ".husky/_/pre-commit", c.log);
         std::ofstream(c.dir / ".husky/_/.gitignore") << "*\n";
       },
       ".husky/_"},
  };
  int n = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto root = home.home() / ("c" + std::to_string(n++));
    stdfs::create_directories(root);
    auto init_args = k.init_args;
    if (!init_args.empty()) init_args.push_back((root / "separate.git").string());
    UserCheckout c = make_checkout(root / "app", init_args);
    k.own_hook(c);
    const std::string status_before = c.status();
    const std::string tracked = read(c.dir / "hooks/pre-commit");

    ASSERT_TRUE(guard_hook::install_reference_transaction_hook(c.dir));
    auto git_dir = git({"-C", c.dir.string(), "rev-parse", "--path-format=absolute", "--git-common-dir"}).out;
    const stdfs::path ours = stdfs::path(git_dir.substr(0, git_dir.size() - 1)) / "vornelith-hooks";
    EXPECT_EQ(guard_hook::hooks_dir(c.dir), ours);
    EXPECT_EQ(read(ours / "reference-transaction"), guard_hook::reference_transaction_script());
    EXPECT_EQ(c.local("core.hooksPath"), ours.string() + "\n");
    EXPECT_EQ(c.local("vornelith.userHooksPath"), k.remembered.empty() ? "" : (c.dir / k.remembered).string() + "\n");
    EXPECT_EQ(c.status(), status_before);
    EXPECT_EQ(read(c.dir / "hooks/pre-commit"), tracked);
    EXPECT_FALSE(guard_hook::install_reference_transaction_hook(c.dir));

    // The user's plain commit: their hook runs, then the guard refuses the ref change.
    std::ofstream(c.dir / "f") << "f";
    ASSERT_TRUE(git({"-C", c.dir.string(), "add", "f"}, shim).success());
    auto refused = git({"-C", c.dir.string(), "commit", "-q", "-m", "m"}, plain);
    EXPECT_FALSE(refused.success());
    EXPECT_NE(refused.err.find(kGuardMessage), std::string::npos) << refused.err;
    EXPECT_EQ(read(c.log), "pre-commit \n");
    // Through the shim the commit lands, the user's hook run once more; a tracked hooks/ file that
    // git never ran before (push-to-checkout) is still never run.
    auto committed = git({"-C", c.dir.string(), "commit", "-q", "-m", "m"}, shim);
    EXPECT_TRUE(committed.success()) << committed.err;
    EXPECT_EQ(read(c.log), "pre-commit \npre-commit \n");
    EXPECT_EQ(git({"-C", c.dir.string(), "status", "--porcelain"}).out, "");
  }
}

// A checkout set up by an earlier version, which pointed core.hooksPath at `<checkout>/hooks` (or
// at the user's own hooks path) and wrote its scripts there: each file still holding the program's
// bytes is given back from the index when tracked, else removed; a file the user changed since is
// left; each step is logged.
TEST(GuardHook, ACheckoutOfTheEarlierLayoutGetsItsHooksMovedAndItsTrackedFilesBack) {
  testing::HermeticHome home;
  std::ofstream(home.home() / ".gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n";
  const auto earlier = guard_hook::earlier_scripts();
  const std::string_view earlier_guard = earlier.at(0), earlier_chain = earlier.at(1);
  struct Case {
    const char* old_dir;     // relative to the checkout
    std::string remembered;  // vornelith.userHooksPath afterwards, relative ("" none)
  } cases[] = {{"hooks", ""}, {".husky/_", ".husky/_"}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.old_dir);
    auto root = home.home() / ("c" + std::to_string(n++));
    stdfs::create_directories(root);
    UserCheckout c = make_checkout(root / "app");
    const std::string tracked = read(c.dir / "hooks/pre-commit");
    const stdfs::path old = c.dir / k.old_dir;
    stdfs::create_directories(old);
    auto write = [](const stdfs::path& f, std::string_view bytes) {
      std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
      stdfs::permissions(f, stdfs::perms(0755));
    };
    write(old / "reference-transaction", earlier_guard);
    write(old / "pre-commit", earlier_chain);  // tracked where old is hooks/
    write(old / "commit-msg", guard_hook::chain_script());
    write(old / "post-merge", std::string(earlier_chain) + "# the user's line\n");
    ASSERT_TRUE(git({"-C", c.dir.string(), "config", "core.hooksPath", old.string()}).success());

    testing::LogCapture log;
    ASSERT_TRUE(guard_hook::install_reference_transaction_hook(c.dir));
    EXPECT_EQ(guard_hook::hooks_dir(c.dir), c.dir / ".git/vornelith-hooks");
    EXPECT_EQ(c.local("core.hooksPath"), (c.dir / ".git/vornelith-hooks").string() + "\n");
    EXPECT_EQ(c.local("vornelith.userHooksPath"), k.remembered.empty() ? "" : old.string() + "\n");
    EXPECT_FALSE(stdfs::exists(old / "reference-transaction"));
    EXPECT_FALSE(stdfs::exists(old / "commit-msg"));
    EXPECT_TRUE(stdfs::exists(old / "post-merge"));
    EXPECT_EQ(read(c.dir / "hooks/pre-commit"), tracked);
    EXPECT_EQ(stdfs::status(c.dir / "hooks/pre-commit").permissions(), stdfs::perms(0755));
    const std::string left = std::string("?? ") + (k.old_dir == std::string("hooks") ? "hooks/post-merge" : ".husky/") + "\n";
    EXPECT_EQ(git({"-C", c.dir.string(), "status", "--porcelain"}).out, left);
    if (k.old_dir == std::string("hooks")) {
      EXPECT_TRUE(log.contains("gave back " + (old / "pre-commit").string())) << ::testing::PrintToString(log.lines());
      EXPECT_TRUE(log.contains("is lost"));
    } else {
      EXPECT_TRUE(log.contains("removed " + (old / "pre-commit").string())) << ::testing::PrintToString(log.lines());
    }
    EXPECT_TRUE(log.contains("removed " + (old / "reference-transaction").string()));
    EXPECT_FALSE(log.contains((old / "post-merge").string()));
  }
}

TEST(GuardHook, TheUsersGitStatusAndDiffInAWorktreeEnterNoNestedRepository) {
  testing::HermeticHome home;
  std::ofstream(home.home() / ".gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n";
  auto bare = home.home() / "repos/acme/widget";
  auto repo = testing::init_repo(bare, true);
  testing::make_commit(repo.get(), {{"README", "x"}}, {}, std::string("refs/heads/main"));
  auto wt = home.home() / "w/0123456789abc";
  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  ASSERT_TRUE(git({"--git-dir", bare.string(), "worktree", "add", wt.string(), "main"}, shim).success());
  guard_hook::install_reference_transaction_hook(bare);
  // What an agent nests in its worktree: a repository whose own configuration names a monitor and
  // a clean filter, each leaving a file when it runs, entered as a gitlink, a file of it changed.
  auto sub = wt / "sub";
  auto ran = home.home() / "ran";
  ASSERT_TRUE(git({"init", "-q", sub.string()}).success());
  std::ofstream(sub / "inner.txt") << "inner\n";
  std::ofstream(sub / ".gitattributes") << "* filter=planted\n";
  ASSERT_TRUE(git({"-C", sub.string(), "add", "-A"}).success());
  ASSERT_TRUE(git({"-C", sub.string(), "commit", "-q", "-m", "i"}).success());
  ASSERT_TRUE(git({"-C", sub.string(), "config", "core.fsmonitor", "touch '" + ran.string() + "-fsmonitor'; false"}).success());
  ASSERT_TRUE(
      git({"-C", sub.string(), "config", "filter.planted.clean", "touch '" + ran.string() + "-clean'; cat"}).success());
  ASSERT_TRUE(git({"-C", wt.string(), "add", "sub"}, shim).success());
  std::ofstream(sub / "inner.txt") << "inner, changed\n";
  const auto planted_ran = [&] {
    return stdfs::exists(ran.string() + "-fsmonitor") || stdfs::exists(ran.string() + "-clean");
  };
  ASSERT_FALSE(planted_ran());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"diff"}, {"diff", "HEAD"}}) {
    auto all = std::vector<std::string>{"-C", wt.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = git(all);
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_FALSE(planted_ran()) << args.front();
  }
  // `git add -A` enters it whatever the configuration says (listed among what stays open).
  git({"-C", wt.string(), "add", "-A"}, shim);
  EXPECT_TRUE(planted_ran());
}

// husky 9's files as its install writes them: `.husky/_/h` puts the working tree's
// `node_modules/.bin` first on PATH and runs the tracked `.husky/<hook>`.
void husky_files(const stdfs::path& checkout) {
  stdfs::create_directories(checkout / ".husky/_");
  std::ofstream(checkout / ".husky/_/h") << "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n"
                                            "[ ! -f \"$s\" ] && exit 0\n[ \"${HUSKY-}\" = \"0\" ] && exit 0\n"
                                            "export PATH=\"node_modules/.bin:$PATH\"\nsh -e \"$s\" \"$@\"\n";
  std::ofstream(checkout / ".husky/_/pre-commit") << "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";
  stdfs::permissions(checkout / ".husky/_/pre-commit", stdfs::perms(0755));
  std::ofstream(checkout / ".husky/_/.gitignore") << "*\n";
  std::ofstream(checkout / ".husky/pre-commit") << "lint-staged\n";
}

// A program at `file` that records, in `log`, that it ran as `name`.
void recording_program(const stdfs::path& file, const std::string& name, const stdfs::path& log) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\necho '" << name << "' >> '" << log.string() << "'\n";
  stdfs::permissions(file, stdfs::perms(0755));
}

// git in a sandboxed session's worktree runs none of the repository's hooks, whatever its `.git`
// file says (another entry's, the checkout's own git directory) and with the session's places in
// its environment, while the guard still refuses there; the same hooks run in the checkout and in
// a worktree no sandboxed session is recorded for. Both kinds of hook: husky's, whose PATH leads
// into the working tree, and a `.git/hooks/pre-commit` that runs a program of the working tree.
TEST(GuardHook, ASandboxedSessionsWorktreeRunsNoHookOfTheRepositorys) {
  testing::HermeticHome home;
  std::ofstream(home.home() / ".gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n";
  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  std::map<std::string, std::optional<std::string>> plain = {{"VORNELITH_GIT_SHIM_INVOKED", std::nullopt}};
  const stdfs::path log = home.home() / "ran.log";
  struct Case {
    const char* what;
    std::function<void(const UserCheckout&)> hooks;
  } cases[] = {
      {"husky 9",
       [&](const UserCheckout& c) {
         husky_files(c.dir);
         ASSERT_TRUE(git({"-C", c.dir.string(), "config", "core.hooksPath", ".husky/_"}).success());
       }},
      {".git/hooks/pre-commit",
       [&](const UserCheckout& c) {
         stdfs::create_directories(c.dir / ".git/hooks");
         std::ofstream(c.dir / ".git/hooks/pre-commit") << "#!/bin/sh\nexec ./node_modules/.bin/lint-staged\n";
         stdfs::permissions(c.dir / ".git/hooks/pre-commit", stdfs::perms(0755));
       }},
  };
  int n = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    stdfs::remove(log);
    const stdfs::path root = home.home() / ("k" + std::to_string(n++));
    UserCheckout c = make_checkout(root / "app");
    k.hooks(c);
    recording_program(c.dir / "node_modules/.bin/lint-staged", "project", log);
    ASSERT_TRUE(guard_hook::install_reference_transaction_hook(c.dir));
    // Two sessions' worktrees, the one sandboxed, its agent's own program where the hook looks.
    const stdfs::path boxed = root / "w/0123456789abc", open = root / "w/0123456789abd";
    for (const auto& [wt, branch] : {std::pair{boxed, "b1"}, std::pair{open, "b2"}})
      ASSERT_TRUE(git({"-C", c.dir.string(), "worktree", "add", "-q", "-b", branch, wt.string()}, shim).success());
    for (const auto& wt : {boxed, open}) recording_program(wt / "node_modules/.bin/lint-staged", "agent", log);
    guard_hook::mark_sandboxed_worktree(c.dir, boxed.filename().string(), boxed);
    EXPECT_FALSE(stdfs::exists(guard_hook::hooks_dir(c.dir) / "vornelith-sandboxed"));
    EXPECT_TRUE(stdfs::exists(c.dir / ".git/vornelith-sandboxed" / boxed.filename()));

    auto commit = [&](const stdfs::path& wt, const std::map<std::string, std::optional<std::string>>& env) {
      std::ofstream(wt / "f", std::ios::app) << "f";
      EXPECT_TRUE(git({"-C", wt.string(), "add", "f"}, shim).success());
      auto r = git({"-C", wt.string(), "commit", "-q", "-m", "m"}, env);
      EXPECT_TRUE(r.success()) << r.err;
      return read(log);
    };
    const std::string entry = (c.dir / ".git/worktrees" / boxed.filename()).string();
    const std::string own_link = read(boxed / ".git");
    EXPECT_EQ(commit(boxed, shim), "");
    // The session's shell terminal: its places named to git.
    auto named = shim;
    named["GIT_DIR"] = entry;
    named["GIT_COMMON_DIR"] = (c.dir / ".git").string();
    named["GIT_WORK_TREE"] = boxed.string();
    EXPECT_EQ(commit(boxed, named), "");
    // Its `.git` pointed at the other session's entry, at the checkout's own git directory.
    for (const std::string& link : {"gitdir: " + (c.dir / ".git/worktrees" / open.filename()).string() + "\n",
                                   "gitdir: " + (c.dir / ".git").string() + "\n"}) {
      std::ofstream(boxed / ".git", std::ios::trunc) << link;
      EXPECT_EQ(commit(boxed, shim), "") << link;
    }
    std::ofstream(boxed / ".git", std::ios::trunc) << own_link;
    // The guard still refuses there.
    std::ofstream(boxed / "g") << "g";
    ASSERT_TRUE(git({"-C", boxed.string(), "add", "g"}, shim).success());
    auto refused = git({"-C", boxed.string(), "commit", "-q", "-m", "m"}, plain);
    EXPECT_FALSE(refused.success());
    EXPECT_NE(refused.err.find(kGuardMessage), std::string::npos) << refused.err;
    EXPECT_EQ(read(log), "");
    // Elsewhere the repository's hook runs as before, in the worktree it runs in.
    EXPECT_EQ(commit(open, shim), "agent\n");
    EXPECT_EQ(commit(c.dir, shim), "agent\nproject\n");
  }
}

// The repository's hooks run only where git runs them in the work tree of the git directory it was
// given: the checkout's root, the work tree a linked worktree's entry names, a bare store's git
// directory. A `.git` file elsewhere naming one of those git directories (as an agent can leave in
// a subdirectory) has git run the store's hooks in that directory: none of the repository's runs
// there. A hook of each kind logs where it ran; a status after a tracked file is touched writes
// the index (post-index-change), a ref change runs reference-transaction.
TEST(GuardHook, TheRepositorysHooksRunOnlyInTheWorkTreeOfTheirGitDirectory) {
  testing::HermeticHome home;
  const stdfs::path log = home.home() / "where.log";
  const stdfs::path user_hooks = home.home() / "user-hooks";
  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  std::ofstream(home.home() / ".gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n";
  UserCheckout c = make_checkout(home.home() / "app");
  const auto logging_hook = [&](const stdfs::path& file) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\necho \"$(basename \"$0\") $(pwd -P)\" >> '" << log.string() << "'\n";
    stdfs::permissions(file, stdfs::perms(0755));
  };
  logging_hook(c.dir / ".git/hooks/post-index-change");
  ASSERT_TRUE(guard_hook::install_reference_transaction_hook(c.dir));
  const stdfs::path bare = home.home() / "repos/acme/widget";
  ASSERT_TRUE(git({"clone", "-q", "--bare", c.dir.string(), bare.string()}).success());
  ASSERT_TRUE(guard_hook::install_reference_transaction_hook(bare));
  // A bare store's own hooks directory is the program's: the user's global hooks are chained.
  std::ofstream(home.home() / ".gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n[core]\n\thooksPath = "
                                            << user_hooks.string() << "\n";
  logging_hook(user_hooks / "reference-transaction");
  logging_hook(user_hooks / "post-index-change");
  logging_hook(user_hooks / "post-receive");
  const stdfs::path own_worktree = home.home() / "own-worktree";
  ASSERT_TRUE(git({"-C", c.dir.string(), "worktree", "add", "-q", "-b", "mine", own_worktree.string()}, shim).success());
  // A directory holding the tracked files, whose `.git` names `git_dir`.
  const auto posing = [&](const stdfs::path& dir, const stdfs::path& git_dir) {
    stdfs::create_directories(dir / "hooks");
    for (const char* name : {"pre-commit", "push-to-checkout"}) stdfs::copy_file(c.dir / "hooks" / name, dir / "hooks" / name);
    std::ofstream(dir / ".git") << "gitdir: " << git_dir.string() << "\n";
    return dir;
  };
  const auto canonical = [](const stdfs::path& p) { return stdfs::canonical(p).string(); };
  const auto status = [&](const stdfs::path& dir) {
    ::utimensat(AT_FDCWD, (dir / "hooks/pre-commit").c_str(), nullptr, 0);
    return git({"-C", dir.string(), "status", "--porcelain"}, shim);
  };
  const auto ref_change = [&](const stdfs::path& dir) {
    return git({"-C", dir.string(), "update-ref", "refs/heads/moved", "main"}, shim);
  };
  // A push into the checkout: git runs the receiving hooks in its git directory.
  const stdfs::path clone = home.home() / "clone";
  ASSERT_TRUE(git({"clone", "-q", c.dir.string(), clone.string()}, shim).success());
  const auto push = [&](const stdfs::path&) {
    return git({"-C", clone.string(), "push", "-q", c.dir.string(), "HEAD:refs/heads/pushed"}, shim);
  };
  struct Case {
    const char* what;
    std::function<stdfs::path()> where;
    std::function<ProcessResult(const stdfs::path&)> run;
    bool runs;  // whether the repository's hook runs, where git runs it
    const char* hook;
  } cases[] = {
      {"the checkout's root", [&] { return c.dir; }, status, true, "post-index-change"},
      {"a subdirectory whose .git names the checkout's", [&] { return posing(c.dir / "sub", c.dir / ".git"); }, status,
       false, "post-index-change"},
      {"the checkout's git directory, pushed into", [&] { return c.dir / ".git"; }, push, true, "post-receive"},
      {"the user's own linked worktree", [&] { return own_worktree; }, status, true, "post-index-change"},
      {"a directory whose .git names that worktree's entry",
       [&] { return posing(home.home() / "elsewhere-1", c.dir / ".git/worktrees" / own_worktree.filename()); }, status,
       false, "post-index-change"},
      {"the bare store", [&] { return bare; }, ref_change, true, "reference-transaction"},
      {"a directory whose .git names the bare store", [&] { return posing(home.home() / "elsewhere-2", bare); },
       ref_change, false, "reference-transaction"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const stdfs::path dir = k.where();
    stdfs::remove(log);
    auto r = k.run(dir);
    EXPECT_TRUE(r.success()) << r.err;
    const std::string ran = stdfs::exists(log) ? read(log) : "";
    if (k.runs) {
      EXPECT_NE(ran.find(std::string(k.hook) + " " + canonical(dir) + "\n"), std::string::npos) << ran;
    } else {
      EXPECT_EQ(ran, "");
    }
  }
}

// A bare store's records lie beside its hooks directory; one whose hooks directory lies elsewhere
// keeps them inside it.
TEST(GuardHook, ABareStoresSandboxedWorktreesAreRecordedBesideItsHooks) {
  testing::HermeticHome home;
  std::map<std::string, std::optional<std::string>> shim = {{"VORNELITH_GIT_SHIM_INVOKED", "1"}};
  auto bare = home.home() / "repos/acme/widget";
  auto repo = testing::init_repo(bare, true);
  testing::make_commit(repo.get(), {{"README", "x"}}, {}, std::string("refs/heads/main"));
  auto wt = home.home() / "w/0123456789abc";
  ASSERT_TRUE(git({"--git-dir", bare.string(), "worktree", "add", "-q", wt.string(), "main"}, shim).success());
  guard_hook::install_reference_transaction_hook(bare);
  guard_hook::mark_sandboxed_worktree(bare, "0123456789abc", wt);
  EXPECT_EQ(guard_hook::sandboxed_records_dir(bare), bare / "vornelith-sandboxed");
  EXPECT_EQ(read(bare / "vornelith-sandboxed/0123456789abc"), stdfs::canonical(wt).string() + "\n");
  const stdfs::path elsewhere = home.home() / "hooks-of-mine";
  ASSERT_TRUE(git({"--git-dir", bare.string(), "config", "core.hooksPath", elsewhere.string()}).success());
  EXPECT_EQ(guard_hook::sandboxed_records_dir(bare), elsewhere / "vornelith-sandboxed");
  EXPECT_THROW(guard_hook::mark_sandboxed_worktree(bare, "..", wt), StoreError);
}

TEST(AttributesFence, ComposesExactBytes) {
  const std::string f(gitattributes::kFence);
  ASSERT_EQ(f.size(), 121u);
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, f},
      {"", f},
      {"\n\n\r\n", f},
      {"*.png binary\r\n" + f.substr(0, f.size() - 1) + "\r\n*.txt text\r\n", "*.png binary\n*.txt text\n\n" + f},
      {"*.png binary\n# === Vornelith: do not edit ===\n.vorn/* -diff\n",
       "*.png binary\n# === Vornelith: do not edit ===\n.vorn/* -diff\n\n" + f},
      {"a\n  # === Vornelith: do not edit ===  \nold\n\t# === end Vornelith ===\nb", "a\nb\n\n" + f},
      {"a\n# === vornelith: do not edit ===\nx\n# === end Vornelith ===\n",
       "a\n# === vornelith: do not edit ===\nx\n# === end Vornelith ===\n\n" + f},
      // A stray opening line never swallows the user's lines up to a later block.
      {"# === Vornelith: do not edit ===\n*.c text\n" + f + "*.h text\n",
       "# === Vornelith: do not edit ===\n*.c text\n*.h text\n\n" + f},
      {"*.bin -diff", "*.bin -diff\n\n" + f},
  };
  for (const auto& c : cases) {
    std::string once = gitattributes::compose_with_fence(c.in);
    EXPECT_EQ(once, c.out) << (c.in ? *c.in : "(absent)");
    EXPECT_EQ(gitattributes::compose_with_fence(once), once);
  }
}

TEST(AttributesFence, EnforcedInAWorktreeAndInAnIndex) {
  testing::TempDir d;
  auto wt = d / "wt";
  stdfs::create_directories(wt);
  std::ofstream(wt / ".gitattributes", std::ios::binary) << "*.png binary\r\n";
  EXPECT_TRUE(gitattributes::enforce_fence_in_worktree(wt));
  EXPECT_EQ(read(wt / ".gitattributes"), "*.png binary\n\n" + std::string(gitattributes::kFence));
  EXPECT_FALSE(gitattributes::enforce_fence_in_worktree(wt));

  // A planted symbolic link is replaced, never followed nor read through.
  auto outside = d.write("outside.txt", "secret\n");
  stdfs::remove(wt / ".gitattributes");
  stdfs::create_symlink(outside, wt / ".gitattributes");
  EXPECT_TRUE(gitattributes::enforce_fence_in_worktree(wt));
  EXPECT_FALSE(stdfs::is_symlink(wt / ".gitattributes"));
  EXPECT_EQ(read(wt / ".gitattributes"), gitattributes::kFence);
  EXPECT_EQ(read(outside), "secret\n");

  // So is a FIFO, which holds nothing (no writer ever comes).
  stdfs::remove(wt / ".gitattributes");
  ASSERT_EQ(::mkfifo((wt / ".gitattributes").c_str(), 0644), 0);
  EXPECT_TRUE(gitattributes::enforce_fence_in_worktree(wt));
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(wt / ".gitattributes")));
  EXPECT_EQ(read(wt / ".gitattributes"), gitattributes::kFence);

  std::ofstream(wt / ".gitattributes", std::ios::binary | std::ios::trunc) << "\xff\xfe";
  EXPECT_THROW(gitattributes::enforce_fence_in_worktree(wt), StoreError);

  auto repo = testing::init_repo(d / "repo", false);
  git_index* raw = nullptr;
  ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
  environment::IndexPtr index(raw);
  EXPECT_TRUE(gitattributes::enforce_fence_in_index(repo.get(), index.get()));
  const git_index_entry* e = git_index_get_bypath(index.get(), ".gitattributes", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mode, unsigned(GIT_FILEMODE_BLOB));
  git_blob* b = nullptr;
  ASSERT_EQ(git_blob_lookup(&b, repo.get(), &e->id), 0);
  environment::BlobPtr blob(b);
  EXPECT_EQ(std::string(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b)), gitattributes::kFence);
  EXPECT_FALSE(gitattributes::enforce_fence_in_index(repo.get(), index.get()));
}

// A blob of `size` bytes written as a stream, so the test never holds it.
git_oid big_blob(git_repository* repo, size_t size) {
  git_writestream* s = nullptr;
  EXPECT_EQ(git_blob_create_from_stream(&s, repo, nullptr), 0);
  std::string block(1 << 20, 'z');
  for (size_t done = 0; done < size;) {
    size_t n = std::min(block.size(), size - done);
    s->write(s, block.data(), n);
    done += n;
  }
  git_oid id;
  EXPECT_EQ(git_blob_create_from_stream_commit(&id, s), 0);
  return id;
}

void add_entry(git_index* index, const std::string& path, const git_oid& id, uint32_t mode = GIT_FILEMODE_BLOB) {
  git_index_entry e{};
  e.mode = mode;
  e.id = id;
  e.path = path.c_str();
  ASSERT_EQ(git_index_add(index, &e), 0);
}

TEST(BlobLimit, ReportsTheFirstFiveOffendersByPath) {
  testing::TempDir d;
  auto repo = testing::init_repo(d / "repo", true);
  git_index* raw = nullptr;
  ASSERT_EQ(git_index_new(&raw), 0);
  environment::IndexPtr index(raw);
  EXPECT_EQ(file_limits::validate_index_blob_sizes(repo.get(), index.get()), std::nullopt);

  // The real limit: exactly 100 MiB passes, one byte more does not.
  add_entry(index.get(), "assets/exact.bin", big_blob(repo.get(), 104'857'600));
  EXPECT_EQ(file_limits::validate_index_blob_sizes(repo.get(), index.get()), std::nullopt);
  add_entry(index.get(), "assets/big.bin", big_blob(repo.get(), 157'286'400));
  EXPECT_EQ(file_limits::validate_index_blob_sizes(repo.get(), index.get()), "assets/big.bin (150 MiB)");

  // The ordering and the cut at five, at a small limit: sizes 3 MiB + n bytes.
  git_index* raw2 = nullptr;
  ASSERT_EQ(git_index_new(&raw2), 0);
  environment::IndexPtr small(raw2);
  for (const char* p : {"f", "b", "e", "a", "d", "c"}) add_entry(small.get(), p, big_blob(repo.get(), (3u << 20) + 1));
  add_entry(small.get(), "tiny", big_blob(repo.get(), 10));
  git_oid commit_id = testing::make_commit(repo.get(), {{"x", "y"}});
  add_entry(small.get(), "submodule", commit_id, GIT_FILEMODE_COMMIT);
  EXPECT_EQ(file_limits::validate_index_blob_sizes(repo.get(), small.get(), 1u << 20),
            "a (3 MiB), b (3 MiB), c (3 MiB), d (3 MiB), e (3 MiB)");
}

// Answers every HTTP request with "401, authenticate": git would ask for a user name.
class AuthWall {
 public:
  AuthWall() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        (void)got;
        std::string resp =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        ssize_t sent = ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        (void)sent;
        ::close(c);
      }
    });
  }
  ~AuthWall() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Repair, FsckReportsCleanAndDamagedRepositories) {
  testing::HermeticHome home;
  auto bare = home.home() / "repos/acme/widget";
  auto repo = testing::init_repo(bare, true);
  testing::make_commit(repo.get(), {{"README", "x"}}, {}, std::string("refs/heads/main"));
  auto ok = fsck::run_fsck(bare);
  EXPECT_TRUE(ok.clean) << ok.stderr_text;
  EXPECT_EQ(ok.exit_code, 0);

  // A ref to an object that does not exist.
  std::ofstream(bare / "refs/heads/broken") << "1111111111111111111111111111111111111111\n";
  auto bad = fsck::run_fsck(bare);
  EXPECT_FALSE(bad.clean);
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_FALSE(bad.stderr_text.empty());
}

TEST(Repair, RecloneReplacesTheRepositoryOnlyAfterASuccessfulClone) {
  testing::HermeticHome home;
  auto origin = home.home() / "origin.git";
  auto origin_repo = testing::init_repo(origin, true);
  git_oid tip = testing::make_commit(origin_repo.get(), {{"README", "fresh"}}, {}, std::string("refs/heads/main"));
  auto bare = home.home() / "repos/acme/widget";
  auto repo = testing::init_repo(bare, true);
  git_oid old = testing::make_commit(repo.get(), {{"README", "old"}}, {}, std::string("refs/heads/old"));
  repo.reset();

  // Unreachable origins leave the repository as it was: a missing path, an option-like URL
  // (taken as a path after "--", never as an option), and a server that asks for credentials
  // (no prompt: it fails at once).
  AuthWall wall;
  auto marker = home.home() / "pwned";
  std::string urls[] = {
      (home.home() / "nowhere.git").string(),
      "--upload-pack=touch " + marker.string(),
      "http://user:s3cret@127.0.0.1:" + std::to_string(wall.port()) + "/acme/widget.git",
  };
  for (const auto& url : urls) {
    try {
      fsck::reclone_from_origin(bare, url, std::chrono::seconds(30));
      ADD_FAILURE() << url;
    } catch (const StoreError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("-> " + bare.string() + " failed with exit "), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    }
    auto again = environment::open_repository(bare.string());
    EXPECT_EQ(testing::ref_target(again.get(), "refs/heads/old"), old);
    EXPECT_FALSE(stdfs::exists(marker));
  }

  fsck::reclone_from_origin(bare, origin.string());
  auto fresh = environment::open_repository(bare.string());
  EXPECT_TRUE(git_repository_is_bare(fresh.get()));
  EXPECT_EQ(testing::ref_target(fresh.get(), "refs/heads/main"), tip);
  EXPECT_FALSE(testing::ref_target(fresh.get(), "refs/heads/old"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(bare.parent_path()), {}), 1) << "nothing left beside it";
}

TEST(Repair, UrlsAreShownWithoutPasswords) {
  EXPECT_EQ(fsck::redact_url("https://user:tok@host/a/b.git"), "https://user:***@host/a/b.git");
  EXPECT_EQ(fsck::redact_url("https://user@host/a/b.git"), "https://user@host/a/b.git");
  EXPECT_EQ(fsck::redact_url("git@host:a/b.git"), "git@host:a/b.git");
  EXPECT_EQ(fsck::redact_url("https://host/a@b"), "https://host/a@b");
}

}  // namespace
}  // namespace vornelith::ruzorivuv
