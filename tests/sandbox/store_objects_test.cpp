// The shared store's objects under a confined agent: it cannot remove or overwrite what the store
// holds (another session's HEAD still resolves after `rm -rf objects/*` and `git gc --prune=now`),
// while its git still stages and writes objects, in its git directory's own object directory; the
// program then keeps them in the store, and nothing the agent planted there (a forged object, a
// link into the store) makes it remove or take in anything else.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "confinement.hpp"
#include "environment/git2.hpp"
#include "environment/session_objects.hpp"
#include "sandbox/env.hpp"
#include "sandbox/profile_builder.hpp"
#include "sandbox/landlock.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
namespace landlock = sandbox::landlock;

class StoreObjects : public ConfinedTest {
 protected:
  void SetUp() override {
    ConfinedTest::SetUp();
    if (IsSkipped()) return;
    home = dir() / "home";
    stdfs::create_directories(home);
    const stdfs::path source = dir() / "source";
    ok({"init", "-q", "-b", "main", source.string()});
    write("source/a.txt", "first\n");
    ok({"-C", source.string(), "add", "a.txt"});
    ok({"-C", source.string(), "commit", "-q", "-m", "first"});
    store = dir() / "store.git";
    ok({"clone", "-q", "--bare", "--no-local", source.string(), store.string()});
    ok({"--git-dir", store.string(), "worktree", "add", "-q", "-b", "s1", (dir() / "wt1").string(), "main"});
    ok({"--git-dir", store.string(), "worktree", "add", "-q", "-b", "s2", (dir() / "wt2").string(), "main"});
    // The other session's own work: loose objects in the store beside the clone's pack.
    write("wt2/b.txt", "other session\n");
    ok({"-C", (dir() / "wt2").string(), "add", "b.txt"});
    ok({"-C", (dir() / "wt2").string(), "commit", "-q", "-m", "other"});
    other_head = ok({"-C", (dir() / "wt2").string(), "rev-parse", "HEAD"});
    store = stdfs::canonical(store);
    profile.worktree_path = (dir() / "wt1").string();
    profile.git_dir = (store / "worktrees/wt1").string();
    auto dirs = sandbox::env::object_dirs(profile);
    ASSERT_TRUE(dirs) << "the worktree is not taken for a linked one";
    own = dirs->own;
    testing::prepare_agent_objects(*dirs);
    auto copy = sandbox::write_store_config_copy(dir() / "git-config/store", store, profile);
    ASSERT_TRUE(copy);
    profile.store_config = copy->string();
    agent_common = copy->parent_path();
    before = store_files();
    ASSERT_FALSE(before.empty());
  }

  std::map<std::string, std::optional<std::string>> git_env() const {
    return {{"HOME", home.string()},           {"XDG_CONFIG_HOME", home.string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},      {"GIT_AUTHOR_NAME", "t"},
            {"GIT_AUTHOR_EMAIL", "t@e"},       {"GIT_COMMITTER_NAME", "t"},
            {"GIT_COMMITTER_EMAIL", "t@e"},    {"GIT_OBJECT_DIRECTORY", std::nullopt},
            {"GIT_ALTERNATE_OBJECT_DIRECTORIES", std::nullopt}};
  }
  ProcessResult git(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> extra = {}) const {
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = git_env();
    for (auto& [k, v] : extra) o.env[k] = v;
    return run_process(o);
  }
  std::string ok(const std::vector<std::string>& args) const {
    auto r = git(args);
    EXPECT_TRUE(r.success()) << "git " << args.back() << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // Every file below the store's objects with its size: what no agent may take away or change.
  std::map<std::string, uintmax_t> store_files() const {
    std::map<std::string, uintmax_t> out;
    for (const auto& e : stdfs::recursive_directory_iterator(store / "objects"))
      if (e.is_regular_file()) out[e.path().string()] = e.file_size();
    return out;
  }
  bool store_has(const std::string& id) const {
    return git({"--git-dir", store.string(), "cat-file", "-e", id}).success();
  }
  // The program's keeping, as a checkpoint does it through the worktree.
  environment::session_objects::Kept keep() const {
    environment::git2_init();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open_ext(&raw, profile.worktree_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), 0);
    environment::RepoPtr repo(raw);
    return environment::session_objects::keep(raw);
  }

  // The rules the launcher gives the agent of the first worktree, its home its own.
  landlock::RulePlan agent_plan() const {
    sandbox::LaunchProfile launch;
    launch.worktree_path = profile.worktree_path;
    launch.git_dir = profile.git_dir;
    launch.agent_config_dirs = {home.string()};
    launch.store_config = profile.store_config;
    return landlock::plan_rules(launch, static_cast<uint32_t>(abi()), {});
  }

  stdfs::path home, store, own, agent_common;
  std::string other_head;
  sandbox::SandboxProfile profile;
  std::map<std::string, uintmax_t> before;
};

TEST_F(StoreObjects, TheAgentAddsObjectsButRemovesAndRewritesNoneOfTheStoresAndTheProgramKeepsThem) {
  const auto plan = agent_plan();
  const auto env = sandbox::env::build_clean_env(profile, std::nullopt, std::nullopt);
  const stdfs::path wt1 = profile.worktree_path;
  const std::string some_store_object = before.begin()->first;
  const std::string script =
      "rm -rf '" + store.string() + "'/objects/* ; rm -f '" + some_store_object + "' ; "
      "echo forged > '" + some_store_object + "' ; "
      "git gc -q --prune=now ; git repack -a -d -q ; git prune --expire=now ; "
      "echo new > new.txt && git add new.txt && git rev-parse :new.txt > '" + (home / "blob").string() + "' && "
      "git gc -q --prune=now ; "
      "echo staged > later.txt && git add later.txt && git rev-parse :later.txt > '" + (home / "later").string() + "'";
  int code = run_confined(plan, [&] {
    for (const auto& [k, v] : git_env())
      v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    for (const char* name : {"GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"})
      ::setenv(name, env.at(name).c_str(), 1);
    ::setenv("GIT_COMMON_DIR", agent_common.c_str(), 1);
    if (::chdir(wt1.c_str()) != 0) return 90;
    int status = std::system(script.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
  });
  ASSERT_EQ(code, 0) << "the confined agent's git could not stage";

  // Nothing of the store went or changed; the other session's HEAD resolves whole.
  EXPECT_EQ(store_files(), before);
  EXPECT_EQ(ok({"-C", (dir() / "wt2").string(), "rev-parse", "HEAD"}), other_head);
  EXPECT_EQ(ok({"-C", (dir() / "wt2").string(), "show", "HEAD:b.txt"}), "other session");
  auto read = [](const stdfs::path& p) {
    std::string s;
    std::ifstream(p) >> s;
    return s;
  };
  const std::string blob = read(home / "blob"), later = read(home / "later");
  ASSERT_EQ(blob.size(), 40u);
  ASSERT_EQ(later.size(), 40u);
  EXPECT_FALSE(store_has(blob));
  EXPECT_FALSE(store_has(later));

  // The program keeps them (the packed and the loose), and the session's directory is left empty.
  auto kept = keep();
  EXPECT_GE(kept.objects, 2u);
  EXPECT_EQ(kept.refused, 0u);
  for (const auto& id : {blob, later}) EXPECT_TRUE(store_has(id)) << id;
  std::vector<std::string> left;  // objects and packs; git's own notes (a commit graph) may stay
  for (const auto& e : stdfs::recursive_directory_iterator(own))
    if (e.is_regular_file() && e.path().parent_path().filename() != "info") left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  for (const auto& [path, size] : before) EXPECT_TRUE(stdfs::exists(path)) << path;
  // The store stands whole, the worktrees' indexes included.
  EXPECT_TRUE(git({"--git-dir", store.string(), "fsck", "--no-dangling", "--connectivity-only"}).success());
}

TEST_F(StoreObjects, WhatTheAgentPlantsInItsObjectDirectoryRemovesNothingElseAndForgesNothing) {
  // A blob of the store, copied under another object's name: its content does not hash to it.
  const std::string real = ok({"--git-dir", store.string(), "rev-parse", "s2:b.txt"});
  const stdfs::path real_file = store / "objects" / real.substr(0, 2) / real.substr(2);
  ASSERT_TRUE(stdfs::exists(real_file));
  const std::string forged = std::string(real[0] == '0' ? "1" : "0") + "123456789abcdef0123456789abcdef01234567";
  stdfs::create_directories(own / forged.substr(0, 2));
  stdfs::copy_file(real_file, own / forged.substr(0, 2) / forged.substr(2));
  // Links into the store where a fan-out directory and the pack directory would be.
  stdfs::create_directory_symlink(real_file.parent_path(), own / real.substr(0, 2));
  stdfs::remove(own / "pack");
  stdfs::create_directory_symlink(store / "objects/pack", own / "pack");

  auto kept = keep();
  EXPECT_EQ(kept.objects, 0u);
  EXPECT_EQ(kept.refused, 1u);
  EXPECT_EQ(kept.links, 2u);
  EXPECT_FALSE(store_has(forged));
  EXPECT_EQ(store_files(), before);

  // The whole directory a link to the store's objects: nothing is kept or removed.
  stdfs::remove_all(own);
  stdfs::create_directory_symlink(store / "objects", own);
  EXPECT_EQ(keep(), (environment::session_objects::Kept{0, 0, 1}));
  EXPECT_EQ(store_files(), before);
}

// Its git entry takes no link, FIFO, socket or device and nothing moved or linked in from another
// directory, and its git still works there: status, staging, a commit on its own HEAD (index,
// HEAD and logs written through locks renamed within one directory), its own objects packed.
TEST_F(StoreObjects, TheAgentsGitStillWorksInItsEntryWhereNothingLeadingElsewhereCanBeMade) {
  const auto plan = agent_plan();
  const auto env = sandbox::env::build_clean_env(profile, std::nullopt, std::nullopt);
  const stdfs::path wt1 = profile.worktree_path, entry = profile.git_dir;
  write("wt1/planted", "the agent's\n");
  auto confined = [&](const std::function<int()>& body) {
    return run_confined(plan, [&] {
      for (const auto& [k, v] : git_env())
        v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      for (const char* name : {"GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"})
        ::setenv(name, env.at(name).c_str(), 1);
      // As the launcher names it without the namespaces: the store's own configuration is closed.
      ::setenv("GIT_COMMON_DIR", agent_common.c_str(), 1);
      if (::chdir(wt1.c_str()) != 0) return 90;
      return body();
    });
  };
  const std::string script =
      "set -e; git status --porcelain > /dev/null; git checkout -q --detach; "
      "echo c > c.txt; git add c.txt; git commit -q -m c; echo d > d.txt; git add d.txt; git commit -q -m d; "
      "git rev-parse HEAD > '" + (home / "head").string() + "'; "
      // Its own objects packed and pruned as gc would (gc itself locks in the shared directory).
      "git repack -a -d -l -q; git prune-packed; git prune --expire=now; git status --porcelain > /dev/null";
  ASSERT_EQ(confined([&] {
              int status = std::system(script.c_str());
              return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
            }),
            0)
      << "the confined agent's git failed in its entry";
  std::string head;
  std::ifstream(home / "head") >> head;
  ASSERT_EQ(head.size(), 40u);
  EXPECT_EQ(fs::read_file(entry / "HEAD"), head + "\n");
  // Its own objects: packed by its gc in its own directory, the store's untouched; then kept.
  EXPECT_EQ(store_files(), before);
  EXPECT_GE(keep().objects, 1u);
  EXPECT_TRUE(store_has(head));

  struct Case {
    const char* what;
    std::function<int()> op;
  };
  const std::string at = (entry / "made").string(), from = (wt1 / "planted").string();
  const Case cases[] = {
      {"a symbolic link", [&] { return errno_of(::symlink("/etc/passwd", at.c_str())); }},
      {"a symbolic link in its logs", [&] { return errno_of(::symlink("/etc/passwd", (entry / "logs/x").c_str())); }},
      {"a FIFO", [&] { return errno_of(::mkfifo(at.c_str(), 0600)); }},
      {"a device", [&] { return errno_of(::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3))); }},
      {"a socket",
       [&] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, at.c_str(), sizeof a.sun_path - 1);
         int r = errno_of(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
         ::close(fd);
         return r;
       }},
      {"a file moved in from its worktree", [&] { return errno_of(::rename(from.c_str(), at.c_str())); }},
      {"a file linked in from its worktree", [&] { return errno_of(::link(from.c_str(), at.c_str())); }},
      {"a directory moved in from its worktree",
       [&] {
         if (::mkdir((wt1 / "dir").c_str(), 0700) != 0) return 92;
         return errno_of(::rename((wt1 / "dir").c_str(), at.c_str()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int got = confined(c.op);
    // Reparenting is refused with EXDEV, a making with EACCES.
    EXPECT_TRUE(got == EACCES || got == EXDEV) << got;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(entry / "logs/x")));
  }
  // In its worktree it still makes links.
  EXPECT_EQ(confined([&] { return errno_of(::symlink("planted", (wt1 / "made.link").c_str())); }), 0);
}

}  // namespace
}  // namespace vornelith::testing
