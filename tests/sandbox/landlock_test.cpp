// Landlock: the ABI version, the rights of each ABI, the rules of a profile, and what a process
// restricted by them can still do (in a forked child, since a restriction is for good).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <map>
#include <stdexcept>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/helper_threads.hpp"
#include "common/paths.hpp"
#include "common/store_refs.hpp"
#include "confinement.hpp"
#include "environment/git_links.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/namespaces.hpp"
#include "sandbox/profile_builder.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox::landlock {
namespace {

namespace stdfs = std::filesystem;
using testing::ConfinedTest;
using testing::errno_of;
using testing::run_confined;

TEST(LandlockAbi, FileTextParsesAsOneUnsignedDecimal) {
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"3\n", 3u}, {"  7 \t\n", 7u}, {"0", 0u}, {"4294967295", 4294967295u}, {"", std::nullopt},
      {" \n", std::nullopt}, {"abc", std::nullopt}, {"-1", std::nullopt}, {"3x", std::nullopt},
      {"4294967296", std::nullopt}, {"3 4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_abi_text(c.text), c.want) << "'" << c.text << "'";
}

TEST(LandlockAbi, FileFirstThenTheKernelsAnswer) {
  testing::TempDir dir;
  auto missing = (dir / "abi_version").string();
  int asked = 0;
  auto kernel = [&](long answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  EXPECT_EQ(abi_version(missing, kernel(3)), 3u);
  EXPECT_EQ(abi_version(missing, kernel(-ENOSYS)), std::nullopt);
  EXPECT_EQ(abi_version(missing, kernel(0)), std::nullopt);
  EXPECT_EQ(asked, 3);

  // A number in the file is the answer, even 0; the kernel is not asked.
  EXPECT_EQ(abi_version(dir.write("zero", "0\n").string(), kernel(5)), 0u);
  EXPECT_EQ(abi_version(dir.write("five", "5\n").string(), kernel(3)), 5u);
  EXPECT_EQ(asked, 3);
  // Text that is no number falls back to the kernel.
  EXPECT_EQ(abi_version(dir.write("junk", "v2\n").string(), kernel(2)), 2u);
}

TEST(LandlockRights, EachKernelVersionUsesEveryRightAndScopeOfItsAbi) {
  const uint64_t abi1 = (1ULL << 13) - 1;  // execute .. make_sym
  const uint64_t abi5 = abi1 | kFsRefer | kFsTruncate | kFsIoctlDev;
  const uint64_t scopes = kScopeAbstractUnixSocket | kScopeSignal;
  struct Case {
    std::optional<uint32_t> version;
    uint32_t abi;
    uint64_t handled;
    uint64_t home;
    bool tcp;
    uint64_t scopes;
  } cases[] = {
      {std::nullopt, 1, abi1, 262, false, 0},
      {0u, 1, abi1, 262, false, 0},
      {1u, 1, abi1, 262, false, 0},
      {2u, 2, abi1 | kFsRefer, 262, false, 0},
      {3u, 3, abi1 | kFsRefer | kFsTruncate, 16646, false, 0},
      {4u, 4, abi1 | kFsRefer | kFsTruncate, 16646, true, 0},
      {5u, 5, abi5, 16646, true, 0},
      {6u, 6, abi5, 16646, true, scopes},
      {8u, 8, abi5, 16646, true, scopes},
      // From ABI 9 connecting to pathname sockets is a right: handled, and granted by no rule.
      {9u, 9, abi5 | kFsResolveUnix, 16646, true, scopes},
      {11u, 11, abi5 | kFsResolveUnix, 16646, true, scopes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "none");
    AbiRights r = rights_for(c.version);
    EXPECT_EQ(r.abi, c.abi);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.full_access, c.handled & ~kFsResolveUnix);
    EXPECT_EQ(r.config_files, c.home);
    EXPECT_EQ(r.read_execute, 13u);
    EXPECT_EQ(r.tcp, c.tcp);
    EXPECT_EQ(r.scopes, c.scopes);
    EXPECT_EQ(r.pathname_sockets(), c.abi >= 9);
  }
}

TEST(LandlockRights, RulesOnFilesKeepOnlyTheRightsOfFiles) {
  AbiRights r = rights_for(6);
  EXPECT_EQ(rights_for_file(r.full_access), kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev);
  EXPECT_EQ(rights_for_file(r.read_execute), kFsExecute | kFsReadFile);
  EXPECT_EQ(rights_for_file(r.config_files), r.config_files & ~kFsMakeReg);
}

LaunchProfile sample_profile() {
  LaunchProfile p;
  p.worktree_path = "/w";
  p.git_dir = "/w/.git";
  p.agent_config_dirs = {"/h/.claude", "/h/.npm"};
  p.tool_dirs = {"/opt/tools/bin"};
  p.user_allowed_paths = {"/h/.cargo"};
  p.allowed_domains = {"example.com"};
  p.proxy_port = 4567;
  p.agent_config_files = {"/h/.claude.json"};
  p.loopback_ports = {45007, 4567, 3000};
  return p;
}

TEST(LandlockPlan, ProfilePathsThenSystemDirectoriesThenDevicesThenHome) {
  using Rules = std::vector<std::pair<std::string, uint64_t>>;
  const AbiRights r = rights_for(3);
  const uint64_t device = kFsReadFile | kFsWriteFile | kFsTruncate;
  const Rules front{
      {"/w", r.full_access & ~kWorktreeWithheld}, {"/w/.git", r.full_access & ~kEntryWithheld}, {"/h/.claude", r.full_access},
      {"/h/.npm", r.full_access}, {"/h/.claude.json", r.config_files},
      {"/opt/tools/bin", 13},     {"/h/.cargo", 13},
      {"/usr", 13},               {"/bin", 13},               {"/lib", 13},
      {"/lib64", 13},             {"/etc", 13},               {"/sbin", 13},
  };
  const Rules devices{
      {"/tmp", r.full_access}, {"/proc", 13},         {"/dev", kFsReadDir},    {"/dev/null", device},
      {"/dev/zero", device},   {"/dev/full", device}, {"/dev/random", device}, {"/dev/urandom", device},
      {"/dev/tty", device},
  };
  // The sandbox's own devpts instance is granted whole; without it /dev/pts holds the other
  // sessions' and the user's terminals, and only the agent's own is reopened.
  const Rules own_terminals{{"/dev/pts", r.full_access}, {"/dev/ptmx", device}, {"/dev/shm", r.full_access}};
  const Rules shared_terminals{{"/dev/ptmx", device}, {"/dev/shm", r.full_access}};
  // What the launcher opens of the home: the toolchains' directories, read and run.
  const Rules home{{"/h/.cargo/bin", 13}, {"/h/.local/bin", 13}};
  auto joined = [](std::initializer_list<Rules> parts) {
    Rules out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    const char* what;
    Surroundings where;
    Rules want;
  } cases[] = {
      // The mount namespace hides the runtime directory: /run is read whole; the agent's
      // terminal is reopened through its descriptor.
      {"own mounts", {.own_mounts = true, .run_entries = {}, .terminals = {"/proc/self/fd/0"}},
       joined({front, {{"/run", 13}, {"/sys", 13}}, devices, own_terminals, {{"/proc/self/fd/0", device}}, home})},
      // Without it /run is granted entry by entry, the runtime directory left out.
      {"no mounts", {.run_entries = {"/run/lock", "/run/user/1001"}, .terminals = {"/proc/self/fd/2"}},
       joined({front, {{"/sys", 13}, {"/run/lock", 13}, {"/run/user/1001", 13}}, devices, shared_terminals,
               {{"/proc/self/fd/2", device}}, home})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RulePlan plan = plan_rules(sample_profile(), 3, {"/h/.cargo/bin", "/h/.local/bin"}, c.where);
    Rules got;
    for (const auto& rule : plan.paths) got.emplace_back(rule.path, rule.access);
    EXPECT_EQ(got, c.want);
    // No TCP rules before ABI 4: the ports are not used.
    EXPECT_TRUE(plan.connect_ports.empty());
    EXPECT_TRUE(plan.bind_ports.empty());
  }
  // From ABI 5 the devices' ioctl is handled, and granted on them.
  EXPECT_EQ(rights_for(5).device, kFsReadFile | kFsWriteFile | kFsTruncate | kFsIoctlDev);
  EXPECT_EQ(rights_for(2).device, kFsReadFile | kFsWriteFile);
}

TEST(LandlockPlan, TcpPortsOnlyFromAbi4ProxyFirstEachOnceAndOnlyTheInboundPortsBind) {
  LaunchProfile profile = sample_profile();
  profile.inbound_ports = {3000, 5173};
  RulePlan plan = plan_rules(profile, 4, {});
  EXPECT_EQ(plan.connect_ports, (std::vector<uint16_t>{4567, 45007, 3000, 5173}));
  EXPECT_EQ(plan.bind_ports, (std::vector<uint16_t>{3000, 5173}));
  EXPECT_EQ(plan.paths.back().path, "/dev/shm");
  LaunchProfile no_port = sample_profile();
  no_port.proxy_port.reset();
  no_port.loopback_ports.clear();
  RulePlan closed = plan_rules(no_port, 7, {});
  EXPECT_TRUE(closed.rights.tcp);
  EXPECT_TRUE(closed.connect_ports.empty());
  EXPECT_TRUE(closed.bind_ports.empty());
}

TEST(LandlockPlan, HomeEntriesLeaveOutKeysAndTheDataDirectory) {
  testing::TempDir home;
  home.write(".bashrc", "");
  home.write(".ssh/id_test", "key");
  home.write(".gnupg/x", "");
  home.write(".local/share/dev.vornelith.app/db.sqlite", "");
  home.write(".local/share/other/x", "");
  home.write(".local/bin/tool", "");
  home.write("code/x", "");
  stdfs::create_directory_symlink(home / ".ssh", home / "keys");       // a way round to the keys
  stdfs::create_directory_symlink(home.path(), home / "self");         // home itself
  stdfs::create_directory_symlink(home / "code", home / "code-link");  // harmless
  const stdfs::path h = home.path();
  std::vector<std::string> got =
      home_read_entries(h, {h / ".ssh", h / ".gnupg", h / ".local/share/dev.vornelith.app"});
  std::vector<std::string> want{(h / ".bashrc").string(), (h / ".local/bin").string(),
                                (h / ".local/share/other").string(), (h / "code").string(),
                                (h / "code-link").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Of the home only the paths asked for open, each around the closed paths inside it; a closed or
// missing path, and a link that leads to a closed one or to the home itself, open nothing.
TEST(LandlockPlan, OpenPathsOpenOnlyWhatIsAskedForAroundTheClosedPaths) {
  testing::TempDir home;
  home.write(".bashrc", "");
  home.write(".cargo/bin/cargo", "");
  home.write(".cargo/credentials.toml", "token");
  home.write(".cargo/registry/index/x", "");
  home.write(".nuget/packages/p/p.nupkg", "");
  home.write(".nuget/NuGet/NuGet.Config", "secret");
  home.write("tools/bin/t", "");
  home.write("tools/keys/k", "secret");
  home.write("tools/lib/l", "");
  home.write(".ssh/id_test", "key");
  stdfs::create_directory_symlink(home / ".ssh", home / "ssh-link");
  stdfs::create_directory_symlink(home.path(), home / "self");
  stdfs::create_directory_symlink(home / "tools/lib", home / "lib-link");
  const stdfs::path h = home.path();
  const std::vector<stdfs::path> closed{h / ".ssh", h / ".cargo/credentials.toml", h / ".nuget/NuGet", h / "tools/keys"};
  auto in = [&](std::initializer_list<const char*> rel) {
    std::vector<std::string> out;
    for (const char* r : rel) out.push_back((h / r).string());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> wanted;
    std::vector<std::string> want;
  } cases[] = {
      {"whole directories", in({".cargo/bin", ".cargo/registry", ".nuget/packages"}),
       in({".cargo/bin", ".cargo/registry", ".nuget/packages"})},
      {"a directory holding a closed path, around it", in({"tools"}), in({"tools/bin", "tools/lib"})},
      {"closed, inside closed, missing", in({".ssh", ".ssh/id_test", ".nuget/NuGet", ".gradle/caches"}), {}},
      {"links to a closed path or home, and one that is harmless", in({"ssh-link", "self", "lib-link"}),
       in({"lib-link"})},
      {"each once, sorted, relative ones left out", {(h / ".cargo/bin").string(), "rel", (h / ".cargo/bin/").string()},
       in({".cargo/bin"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_paths(c.wanted, h, closed), c.want);
  }
}

TEST(LandlockPlan, OnlyATrueLinkedWorktreeOpensItsSharedGitDirectory) {
  testing::TempDir d;
  d.write("repo.git/worktrees/s1/gitdir", (d / "wt/.git").string() + "\n");
  d.write("repo.git/objects/.keep", "");
  d.write("wt/.git", "gitdir: " + (d / "repo.git/worktrees/s1").string() + "\n");
  d.write("other/.git", "gitdir: " + (d / "repo.git/worktrees/s1").string() + "\n");
  auto common = linked_worktree_common_dir(d / "wt", d / "repo.git/worktrees/s1");
  ASSERT_TRUE(common);
  EXPECT_EQ(*common, stdfs::canonical(d / "repo.git"));
  // Another worktree naming the same git directory, a directory outside "worktrees", nothing.
  EXPECT_FALSE(linked_worktree_common_dir(d / "other", d / "repo.git/worktrees/s1"));
  EXPECT_FALSE(linked_worktree_common_dir(d / "wt", d / "repo.git"));
  EXPECT_FALSE(linked_worktree_common_dir(d / "wt", d.path()));
  EXPECT_FALSE(linked_worktree_common_dir(d / "wt", ""));

  LaunchProfile p;
  p.worktree_path = (d / "wt").string();
  p.git_dir = (d / "repo.git/worktrees/s1").string();
  // With a mount namespace of its own (the rest covered there), the shared git directory whole,
  // read-only; the shared objects other sessions stand on get no rule of their own.
  RulePlan plan = plan_rules(p, 6, {}, Surroundings{true, {}, {}});
  ASSERT_GE(plan.paths.size(), 4u);
  EXPECT_EQ(plan.paths[2].path, common->string());
  EXPECT_EQ(plan.paths[2].access, 13u);
  for (const auto& rule : plan.paths) EXPECT_NE(rule.path, (*common / "objects").string());
  // Without it, only the parts its git reads: the refs, the view of the shared history, the
  // top-level files behind their links (or as files), never the directory itself, its index or
  // logs, the other entries.
  d.write("repo.git/refs/heads/main", "x\n");
  d.write("repo.git/HEAD", "ref: refs/heads/main\n");
  d.write("repo.git/index", "");
  d.write("repo.git/logs/HEAD", "");
  d.write("repo.git/worktrees/s2/index", "");
  d.write("repo.git/vornelith-shared/pack/.keep", "");
  d.write("repo.git/config", "[core]\n");
  std::set<std::string> granted;
  for (const auto& rule : plan_rules(p, 6, {}).paths) granted.insert(rule.path);
  const stdfs::path c = *common;
  for (const stdfs::path& want : {c / "refs", c / "HEAD", c / "vornelith-shared"})
    EXPECT_TRUE(granted.count(want.string())) << want;
  // Nor its configuration, whose copy the agent's git reads in a common directory of its own.
  for (const stdfs::path& never :
       {c, c / "index", c / "logs", c / "objects", c / "worktrees", c / "worktrees/s2", c / "config"})
    EXPECT_FALSE(granted.count(never.string())) << never;
  ASSERT_TRUE(environment::git_links::place_top_files(c));
  granted.clear();
  for (const auto& rule : plan_rules(p, 6, {}).paths) granted.insert(rule.path);
  EXPECT_TRUE(granted.count((c / "vornelith-packed-refs").string()));
  for (const stdfs::path& never : {c / "vornelith-files", c / "config", c / "packed-refs"})
    EXPECT_FALSE(granted.count(never.string())) << never;
  EXPECT_EQ(fs::read_file(c / "config"), "[core]\n");
  EXPECT_EQ(fs::read_file(c / "packed-refs"), "");
  // That directory: the copy and its links, granted without the namespaces alone; a copy without
  // its links is none.
  EXPECT_FALSE(agent_common_dir(p));
  SandboxProfile sp;
  auto copy = write_store_config_copy(d / "copy", c, sp);
  ASSERT_TRUE(copy);
  p.store_config = copy->string();
  ASSERT_EQ(agent_common_dir(p), d / "copy");
  for (std::string_view name : kAgentCommonLinks) EXPECT_TRUE(stdfs::is_symlink(d / "copy" / std::string(name))) << name;
  EXPECT_EQ(stdfs::read_symlink(d / "copy/refs"), c / "refs");
  granted.clear();
  for (const auto& rule : plan_rules(p, 6, {}).paths) granted.insert(rule.path);
  EXPECT_TRUE(granted.count((d / "copy").string()));
  for (const auto& rule : plan_rules(p, 6, {}, Surroundings{true, {}, {}}).paths)
    EXPECT_NE(rule.path, (d / "copy").string());
  stdfs::remove(d / "copy/refs");
  EXPECT_FALSE(agent_common_dir(p));
}

// Each session's ref directories lie outside the shared git directory, behind links: the agent and
// the program's steps get the session's own to read, never another session's, nor a place a link
// leads to that is not the session's.
TEST(LandlockPlan, TheSessionsOwnRefDirectoriesAreGrantedAndNoOthers) {
  testing::TempDir d;
  const std::string own = "0123456789abc", other = "abcdefghjkmnp";
  d.write("repo.git/worktrees/" + own + "/gitdir", (d / "wt/.git").string() + "\n");
  d.write("repo.git/objects/.keep", "");
  d.write("wt/.git", "gitdir: " + (d / "repo.git/worktrees" / own).string() + "\n");
  const stdfs::path home = d / "repo.git.session-refs";
  for (const std::string& sid : {own, other}) {
    d.write("repo.git.session-refs/sessions/" + sid + "/meta", "x\n");
    stdfs::create_directories(d / "repo.git/refs/vornelith/sessions");
    stdfs::create_directory_symlink(home / "sessions" / sid, d / "repo.git/refs/vornelith/sessions" / sid);
  }
  // Its WIP link leads elsewhere: not its place.
  stdfs::create_directories(d / "repo.git/refs/vornelith/wip");
  stdfs::create_directory_symlink(d / "wt", d / "repo.git/refs/vornelith/wip" / own);

  LaunchProfile p;
  p.worktree_path = (d / "wt").string();
  p.git_dir = (d / "repo.git/worktrees" / own).string();
  for (const RulePlan& plan : {plan_rules(p, 6, {}), plan_step_rules(p, 6)}) {
    std::map<std::string, uint64_t> rules;
    for (const auto& rule : plan.paths) rules[rule.path] = rule.access;
    const std::string mine = stdfs::canonical(home / "sessions" / own).string();
    ASSERT_TRUE(rules.count(mine));
    EXPECT_EQ(rules[mine], 13u);
    EXPECT_FALSE(rules.count(stdfs::canonical(home / "sessions" / other).string()));
    for (const auto& [path, access] : rules) EXPECT_EQ(path.find(other), std::string::npos) << path;
    EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [&](const auto& r) { return r.first.find(home.string()) == 0; }),
              1);
  }
  // With the namespaces, the shared refs/ is covered and the session's own directory bound back
  // where its link was; the other session's and the link leading elsewhere are not.
  stdfs::create_directories(d / "repo.git/refs/heads");
  auto cover = ns::ref_cover(p);
  ASSERT_TRUE(cover);
  const stdfs::path refs = stdfs::canonical(d / "repo.git/refs");
  EXPECT_EQ(cover->dir, refs.string());
  const std::vector<std::pair<std::string, std::string>> keep = {
      {(refs / "heads").string(), (refs / "heads").string()},
      {stdfs::canonical(home / "sessions" / own).string(), (refs / "vornelith/sessions" / own).string()}};
  EXPECT_EQ(cover->keep, keep);
}

// A session whose agent has a git directory of its own (store_refs::agent_entry_place): without
// the namespaces the agent writes that one and only reads the store's entry, which the user's git
// reads for the worktree; with them the entry's place shows the agent's directory, which the rule
// on the entry's path then reaches. The program's steps keep the entry itself. A link in that
// place of the program's is no directory of the agent's.
TEST(LandlockPlan, TheAgentsOwnGitDirectoryIsWhereItsGitWritesAndTheEntryOnlyRead) {
  testing::TempDir d;
  const std::string sid = "0123456789abc";
  d.write("repo.git/worktrees/" + sid + "/gitdir", (d / "wt/.git").string() + "\n");
  d.write("repo.git/objects/.keep", "");
  d.write("wt/.git", "gitdir: " + (d / "repo.git/worktrees" / sid).string() + "\n");
  LaunchProfile p;
  p.worktree_path = (d / "wt").string();
  p.git_dir = (d / "repo.git/worktrees" / sid).string();
  const stdfs::path common = stdfs::canonical(d / "repo.git");
  const stdfs::path own = store_refs::agent_entry_place(common, sid);
  auto rules_of = [](const RulePlan& plan) {
    std::map<std::string, uint64_t> rules;
    for (const auto& rule : plan.paths) rules[rule.path] = rule.access;
    return rules;
  };
  const AbiRights r = rights_for(6);
  const uint64_t written = r.full_access & ~kEntryWithheld;
  struct Case {
    const char* what;
    bool made;
    RulePlan plan;
  };
  auto cases = [&](bool made) {
    return std::vector<Case>{{"the agent without the namespaces", made, plan_rules(p, 6, {})},
                             {"the agent with them", made, plan_rules(p, 6, {}, Surroundings{true, {}, {}})},
                             {"the program's steps", made, plan_step_rules(p, 6)}};
  };
  // Not made yet: the entry is where the agent's git works, as before.
  EXPECT_FALSE(agent_entry_dir(p));
  for (const auto& c : cases(false)) {
    SCOPED_TRACE(c.what);
    auto rules = rules_of(c.plan);
    EXPECT_FALSE(rules.count(own.string()));
    EXPECT_NE(rules[p.git_dir] & kFsWriteFile, 0u);
  }
  EXPECT_EQ(ns::worktree_entries(p)->shown, (common / "worktrees" / sid).string());
  // A link in its place leads nowhere the launch grants.
  stdfs::create_directories(own.parent_path());
  stdfs::create_directory_symlink(d / "wt", own);
  EXPECT_FALSE(agent_entry_dir(p));
  stdfs::remove(own);
  stdfs::create_directories(own);
  ASSERT_EQ(agent_entry_dir(p), own);
  auto made = cases(true);
  EXPECT_EQ(rules_of(made[0].plan)[p.git_dir], r.read_execute);
  EXPECT_EQ(rules_of(made[0].plan)[own.string()], written);
  EXPECT_EQ(rules_of(made[1].plan)[p.git_dir], written);
  EXPECT_FALSE(rules_of(made[1].plan).count(own.string()));
  EXPECT_EQ(rules_of(made[2].plan)[p.git_dir], r.full_access & ~(kEntryWithheld & ~kFsRefer));
  EXPECT_FALSE(rules_of(made[2].plan).count(own.string()));
  // The namespace binds it at the entry's place, which its links' read-only binds name.
  auto entries = ns::worktree_entries(p);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->entry, (common / "worktrees" / sid).string());
  EXPECT_EQ(entries->shown, own.string());
  EXPECT_EQ(ns::git_links(p)[1], (common / "worktrees" / sid / "commondir").string());
}

// The program's steps for a session get the session's places exactly as its agent's launch does,
// the tool and allowed paths and the system directories to read, and nothing else: no /tmp, /run,
// agent settings, terminals, home entries or ports.
TEST(LandlockPlan, StepsGetTheSessionsPlacesAsItsAgentAndOnlyWhatTheyRead) {
  using Rules = std::vector<std::pair<std::string, uint64_t>>;
  LaunchProfile p = sample_profile();
  p.proxy_port = 8877;
  p.inbound_ports = {3000};
  for (uint32_t abi : {1u, 3u, 6u}) {
    SCOPED_TRACE(abi);
    const AbiRights r = rights_for(abi);
    const uint64_t device = r.device;
    RulePlan plan = plan_step_rules(p, abi);
    Rules got;
    for (const auto& rule : plan.paths) got.emplace_back(rule.path, rule.access);
    const Rules want{{"/w", r.full_access & ~kWorktreeWithheld}, {"/w/.git", r.full_access & ~(kEntryWithheld & ~kFsRefer)}, {"/opt/tools/bin", 13}, {"/h/.cargo", 13},
                     {"/usr", 13},          {"/bin", 13},               {"/lib", 13},            {"/lib64", 13},
                     {"/etc", 13},          {"/sbin", 13},              {"/sys", 13},            {"/dev/null", device},
                     {"/dev/urandom", device}};
    EXPECT_EQ(got, want);
    // The same places as the agent's own rules, which come first there.
    Surroundings where;
    where.own_mounts = true;
    RulePlan agent = plan_rules(p, abi, {"/h/.bashrc"}, where);
    ASSERT_GE(agent.paths.size(), 2u);
    EXPECT_EQ(agent.paths[0].path, plan.paths[0].path);
    EXPECT_EQ(agent.paths[1].path, plan.paths[1].path);
    EXPECT_EQ(agent.paths[0].access, plan.paths[0].access);
    EXPECT_TRUE(plan.connect_ports.empty());
    EXPECT_TRUE(plan.bind_ports.empty());
  }
}

// ----- confined processes ----------------------------------------------------------------------

int read_file(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char c;
  int r = ::read(fd, &c, 1) < 0 ? errno : 0;
  ::close(fd);
  return r;
}
int write_file(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}
int open_dir(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class LandlockConfinement : public ConfinedTest {
 protected:
  // A profile whose worktree, git directory, tools and home lie in the scratch directory.
  LaunchProfile profile() {
    LaunchProfile p;
    p.worktree_path = (dir() / "worktree").string();
    p.git_dir = "";
    p.tool_dirs = {(dir() / "tools").string(), (dir() / "single" / "tool").string()};
    p.user_allowed_paths = {(dir() / "no-such-path").string()};
    p.agent_config_files = {(dir() / "home/.claude.json").string()};
    return p;
  }
  void SetUp() override {
    ConfinedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write("worktree/file", "w");
    write("tools/file", "t");
    write("single/tool", "s");
    write("single/neighbour", "n");
    write("home/file", "h");
    write("home/.local/bin/tool", "t");
    write("home/.ssh/id_test", "key");
    write("home/.claude.json", "{}");
    write("outside/file", "o");
  }
  std::vector<std::string> home() {
    return open_paths({(dir() / "home/.local/bin").string(), (dir() / "home/.ssh").string()}, dir() / "home",
                      {dir() / "home/.ssh"});
  }
};

TEST_F(LandlockConfinement, EachRuleGivesItsRightsAndNothingElseIsReachable) {
  RulePlan plan = plan_rules(profile(), static_cast<uint32_t>(abi()), home());
  const stdfs::path d = dir();
  struct Case {
    const char* what;
    std::function<int()> op;
    int want;
  } cases[] = {
      {"read in the worktree", [&] { return read_file(d / "worktree/file"); }, 0},
      {"create in the worktree", [&] { return write_file(d / "worktree/new"); }, 0},
      {"read in a tool directory", [&] { return read_file(d / "tools/file"); }, 0},
      {"list a tool directory", [&] { return open_dir(d / "tools"); }, 0},
      {"write in a tool directory", [&] { return write_file(d / "tools/file"); }, EACCES},
      {"read a tool that is a single file", [&] { return read_file(d / "single/tool"); }, 0},
      {"read beside that file", [&] { return read_file(d / "single/neighbour"); }, EACCES},
      {"read a toolchain file of the home", [&] { return read_file(d / "home/.local/bin/tool"); }, 0},
      {"write in a toolchain directory of the home", [&] { return write_file(d / "home/.local/bin/tool"); }, EACCES},
      {"read any other home file", [&] { return read_file(d / "home/file"); }, EACCES},
      {"create a home file", [&] { return write_file(d / "home/new"); }, EACCES},
      {"list the home directory", [&] { return open_dir(d / "home"); }, EACCES},
      {"read a key", [&] { return read_file(d / "home/.ssh/id_test"); }, EACCES},
      {"write the agent's configuration file", [&] { return write_file(d / "home/.claude.json"); }, 0},
      {"read outside every rule", [&] { return read_file(d / "outside/file"); }, EACCES},
      {"read a system file", [&] { return read_file("/etc/passwd"); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(run_confined(plan, c.op), c.want) << c.what;
}

// The place the tests take as outside (this fixture's directory) is outside what the launcher
// grants every agent, and a place the helper refuses (below /tmp) is really open.
TEST_F(LandlockConfinement, TheTestsPlaceOutsideIsOutsideWhatTheLauncherGivesEveryAgent) {
  const stdfs::path home = paths::home_dir();
  RulePlan plan = plan_rules(LaunchProfile{}, static_cast<uint32_t>(abi()),
                             open_paths(launcher::home_toolchain_paths(home), home, launcher::closed_home_paths(home, "")));
  testing::TempDir in_tmp("/tmp", "vornelith-test-");
  in_tmp.write("file", "t");
  EXPECT_EQ(testing::granted_root_of(in_tmp.path()), stdfs::weakly_canonical("/tmp"));
  EXPECT_EQ(testing::granted_root_of(dir()), std::nullopt);
  const stdfs::path d = dir();
  struct Case {
    const char* what;
    std::function<int()> op;
    int want;
  } cases[] = {
      {"read in the place outside", [&] { return read_file(d / "outside/file"); }, EACCES},
      {"list the place outside", [&] { return open_dir(d); }, EACCES},
      {"create in the place outside", [&] { return write_file(d / "new"); }, EACCES},
      {"read below /tmp", [&] { return read_file(in_tmp / "file"); }, 0},
      {"create below /tmp", [&] { return write_file(in_tmp / "new"); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(run_confined(plan, c.op), c.want) << c.what;
}

TEST_F(LandlockConfinement, TruncationIsHandledFromAbi3AndAllowedOnTheAgentsFilesOnly) {
  if (abi() < 3) GTEST_SKIP() << "kernel ABI " << abi() << " has no truncation right";
  auto truncate = [](const stdfs::path& p) { return [p] { return errno_of(::truncate(p.c_str(), 0)); }; };
  RulePlan abi3 = plan_rules(profile(), 3, home());
  EXPECT_EQ(run_confined(abi3, truncate(dir() / "home/.claude.json")), 0);
  EXPECT_EQ(run_confined(abi3, truncate(dir() / "home/file")), EACCES);
  EXPECT_EQ(run_confined(abi3, truncate(dir() / "tools/file")), EACCES);
  // ABI 1 and 2 do not know the right: truncation is left to the file's permissions.
  RulePlan abi2 = plan_rules(profile(), 2, home());
  EXPECT_EQ(run_confined(abi2, truncate(dir() / "tools/file")), 0);
}

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

int tcp(uint16_t port, bool bind_only) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int r = bind_only ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                    : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = r == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST_F(LandlockConfinement, TcpReachesOnlyTheProxyAndLoopbackPorts) {
  if (abi() < 4) GTEST_SKIP() << "kernel ABI " << abi() << " has no TCP rules";
  Listener proxy, other, tool_server;
  LaunchProfile p = profile();
  uint32_t v = static_cast<uint32_t>(abi());

  // Unconfined, both ports answer.
  ASSERT_EQ(tcp(proxy.port(), false), 0);
  ASSERT_EQ(tcp(other.port(), false), 0);

  RulePlan closed = plan_rules(p, v, home());
  EXPECT_EQ(run_confined(closed, [&] { return tcp(proxy.port(), false); }), EACCES);
  EXPECT_EQ(run_confined(closed, [&] { return tcp(0, true); }), EACCES);

  p.proxy_port = proxy.port();
  RulePlan open = plan_rules(p, v, home());
  EXPECT_EQ(run_confined(open, [&] { return tcp(proxy.port(), false); }), 0);
  EXPECT_EQ(run_confined(open, [&] { return tcp(other.port(), false); }), EACCES);
  EXPECT_EQ(run_confined(open, [&] { return tcp(tool_server.port(), false); }), EACCES);
  EXPECT_EQ(run_confined(open, [&] { return tcp(0, true); }), EACCES);

  p.loopback_ports = {tool_server.port()};
  RulePlan with_local = plan_rules(p, v, home());
  EXPECT_EQ(run_confined(with_local, [&] { return tcp(proxy.port(), false); }), 0);
  EXPECT_EQ(run_confined(with_local, [&] { return tcp(tool_server.port(), false); }), 0);
  EXPECT_EQ(run_confined(with_local, [&] { return tcp(other.port(), false); }), EACCES);

  // The development server's port binds; no other does.
  uint16_t dev_port = 0;
  {
    Listener probe_port;
    dev_port = probe_port.port();
  }
  p.inbound_ports = {dev_port};
  RulePlan serving = plan_rules(p, v, home());
  EXPECT_EQ(run_confined(serving, [&] { return tcp(dev_port, true); }), 0);
  EXPECT_EQ(run_confined(serving, [&] { return tcp(0, true); }), EACCES);
}

TEST_F(LandlockConfinement, MissingAndEmptyPathsAreSkipped) {
  LaunchProfile p = profile();
  p.git_dir = "";
  p.agent_config_dirs = {(dir() / "absent").string()};
  RulePlan plan = plan_rules(p, static_cast<uint32_t>(abi()), home());
  EXPECT_EQ(run_confined(plan, [] { return 0; }), 0);
}


// A step restricted on a thread of its own reaches only what its rules grant; the thread that
// asked for it, and every other, keep every right; what the step throws comes back.
TEST_F(LandlockConfinement, ARestrictedThreadIsConfinedAndTheOthersAreNot) {
  RulePlan plan = plan_step_rules(profile(), static_cast<uint32_t>(abi()));
  const stdfs::path d = dir();
  std::map<std::string, int> got;
  EXPECT_EQ(run_restricted(plan,
                           [&] {
                             got["create in the worktree"] = write_file(d / "worktree/new");
                             got["read a tool"] = read_file(d / "tools/file");
                             got["write a tool"] = write_file(d / "tools/file");
                             got["read a home file"] = read_file(d / "home/file");
                             got["create outside"] = write_file(d / "outside/new");
                             got["read outside"] = read_file(d / "outside/file");
                           }),
            Enforcement::Enforced);
  const std::map<std::string, int> want{{"create in the worktree", 0}, {"read a tool", 0},
                                        {"write a tool", EACCES},      {"read a home file", EACCES},
                                        {"create outside", EACCES},    {"read outside", EACCES}};
  EXPECT_EQ(got, want);
  // This thread is as it was, and so is a new one.
  EXPECT_EQ(write_file(d / "outside/after"), 0);
  int other = -1;
  std::thread([&] { other = write_file(d / "outside/other"); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_THROW(run_restricted(plan, [] { throw std::runtime_error("step failed"); }), std::runtime_error);
  EXPECT_EQ(write_file(d / "outside/after-failure"), 0);
}

// A thread kept for an owner's steps serves its next step only while its rules are the ones a
// fresh thread would be given: the same plan, each path leading to what its rule bound. There, and
// on the threads it hands work to (kept too), the walls hold as on a fresh thread; a directory
// replaced since, another plan, another owner and a step beside one at work get a fresh thread
// with the rules made now.
TEST_F(LandlockConfinement, AKeptThreadServesItsOwnerOnlyUnderTheRulesAFreshOneWouldGet) {
  const stdfs::path d = dir();
  const RulePlan plan = plan_step_rules(profile(), static_cast<uint32_t>(abi()));
  struct Seen {
    pid_t thread = 0;
    std::set<pid_t> helpers;
    std::map<std::string, std::set<int>> got;  // what each read met, on the step's thread and its helpers'
  };
  auto step = [&](const RulePlan& rules, const std::string& owner) {
    Seen seen;
    std::mutex mutex;
    auto reads = [&](const char* who) {
      const int inside = read_file(d / "worktree/file"), outside = read_file(d / "outside/file"),
                before = read_file(d / "worktree-before/file");
      std::lock_guard lock(mutex);
      seen.got[std::string(who) + " reads the worktree"].insert(inside);
      seen.got[std::string(who) + " reads outside"].insert(outside);
      seen.got[std::string(who) + " reads the worktree moved away"].insert(before);
    };
    EXPECT_EQ(run_restricted_kept(rules, owner,
                                  [&] {
                                    seen.thread = static_cast<pid_t>(::gettid());
                                    reads("step");
                                    helper_threads::run(4, 4, [&](size_t) {
                                      // Long enough for every helper to take a call.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                      reads("helper");
                                      std::lock_guard lock(mutex);
                                      seen.helpers.insert(static_cast<pid_t>(::gettid()));
                                    });
                                  }),
              Enforcement::Enforced);
    seen.helpers.erase(seen.thread);
    return seen;
  };
  const std::map<std::string, std::set<int>> walled{
      {"step reads the worktree", {0}},          {"step reads outside", {EACCES}},
      {"step reads the worktree moved away", {ENOENT}}, {"helper reads the worktree", {0}},
      {"helper reads outside", {EACCES}},        {"helper reads the worktree moved away", {ENOENT}}};
  const Seen first = step(plan, "one");
  EXPECT_EQ(first.got, walled);
  EXPECT_FALSE(first.helpers.empty());
  const Seen again = step(plan, "one");
  EXPECT_EQ(again.got, walled);
  EXPECT_EQ(again.thread, first.thread) << "the owner's thread, under the same rules, serves again";
  for (pid_t helper : again.helpers) EXPECT_TRUE(first.helpers.count(helper)) << "its helpers are kept too";
  // What a step throws comes back; the thread stays the owner's.
  EXPECT_THROW(run_restricted_kept(plan, "one", [] { throw std::runtime_error("step failed"); }), std::runtime_error);
  EXPECT_EQ(step(plan, "one").thread, first.thread);

  EXPECT_NE(step(plan, "two").thread, first.thread) << "another owner's";
  LaunchProfile more = profile();
  more.tool_dirs.push_back((d / "home/.local/bin").string());
  EXPECT_NE(step(plan_step_rules(more, static_cast<uint32_t>(abi())), "one").thread, first.thread)
      << "another plan";

  // The worktree replaced by another directory of the same name: its rule bound the one moved
  // away, which a fresh thread's would not.
  const Seen before = step(plan, "one");
  stdfs::rename(d / "worktree", d / "worktree-before");
  write("worktree/file", "new");
  const Seen replaced = step(plan, "one");
  EXPECT_NE(replaced.thread, before.thread);
  const std::map<std::string, std::set<int>> moved{
      {"step reads the worktree", {0}},          {"step reads outside", {EACCES}},
      {"step reads the worktree moved away", {EACCES}}, {"helper reads the worktree", {0}},
      {"helper reads outside", {EACCES}},        {"helper reads the worktree moved away", {EACCES}}};
  EXPECT_EQ(replaced.got, moved);

  // A step of the owner's while its thread is at work runs beside it, on a thread of its own.
  std::promise<void> let_go;
  std::promise<pid_t> at_work;
  std::thread first_step([&] {
    run_restricted_kept(plan, "one", [&] {
      at_work.set_value(static_cast<pid_t>(::gettid()));
      let_go.get_future().wait();
    });
  });
  const pid_t busy = at_work.get_future().get();
  pid_t beside = 0;
  run_restricted_kept(plan, "one", [&] { beside = static_cast<pid_t>(::gettid()); });
  let_go.set_value();
  first_step.join();
  EXPECT_NE(beside, 0);
  EXPECT_NE(beside, busy);
  // Every other thread keeps its rights.
  EXPECT_EQ(read_file(d / "outside/file"), 0);
}

}  // namespace
}  // namespace vornelith::sandbox::landlock
