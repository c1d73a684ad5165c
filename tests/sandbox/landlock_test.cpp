// Landlock: the ABI version, the rights of each ABI, the rules of a profile, and what a process
// restricted by them can still do (in a forked child, since a restriction is for good).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "confinement.hpp"
#include "sandbox/landlock.hpp"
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

TEST(LandlockRights, EachKernelVersionUsesTheRightsOfItsAbi) {
  const uint64_t abi1 = (1ULL << 13) - 1;  // execute .. make_sym
  struct Case {
    std::optional<uint32_t> version;
    uint32_t abi;
    uint64_t full;
    uint64_t home;
    bool tcp;
  } cases[] = {
      {std::nullopt, 1, abi1, 262, false},
      {0u, 1, abi1, 262, false},
      {1u, 1, abi1, 262, false},
      {2u, 2, abi1 | kFsRefer, 262, false},
      {3u, 3, abi1 | kFsRefer | kFsTruncate, 16646, false},
      {4u, 4, abi1 | kFsRefer | kFsTruncate, 16646, true},
      {5u, 5, abi1 | kFsRefer | kFsTruncate | kFsIoctlDev, 16646, true},
      {6u, 6, abi1 | kFsRefer | kFsTruncate | kFsIoctlDev, 16646, true},
      {9u, 6, abi1 | kFsRefer | kFsTruncate | kFsIoctlDev, 16646, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "none");
    AbiRights r = rights_for(c.version);
    EXPECT_EQ(r.abi, c.abi);
    EXPECT_EQ(r.full_access, c.full);
    EXPECT_EQ(r.home_files, c.home);
    EXPECT_EQ(r.read_execute, 13u);
    EXPECT_EQ(r.tcp, c.tcp);
  }
}

TEST(LandlockRights, RulesOnFilesKeepOnlyTheRightsOfFiles) {
  AbiRights r = rights_for(6);
  EXPECT_EQ(rights_for_file(r.full_access), kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev);
  EXPECT_EQ(rights_for_file(r.read_execute), kFsExecute | kFsReadFile);
  EXPECT_EQ(rights_for_file(r.home_files), r.home_files & ~kFsMakeReg);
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
  return p;
}

TEST(LandlockPlan, ProfilePathsThenSystemDirectoriesThenHome) {
  RulePlan plan = plan_rules(sample_profile(), 3, std::string("/h"));
  const AbiRights& r = plan.rights;
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& rule : plan.paths) got.emplace_back(rule.path, rule.access);
  std::vector<std::pair<std::string, uint64_t>> want{
      {"/w", r.full_access},          {"/w/.git", r.full_access},  {"/h/.claude", r.full_access},
      {"/h/.npm", r.full_access},     {"/opt/tools/bin", 13},      {"/h/.cargo", 13},
      {"/usr", 13},                   {"/bin", 13},                {"/lib", 13},
      {"/lib64", 13},                 {"/etc", 13},                {"/sbin", 13},
      {"/run", 13},                   {"/sys", 13},                {"/tmp", r.full_access},
      {"/proc", 13},                  {"/dev", r.full_access},     {"/h", 16646},
  };
  EXPECT_EQ(got, want);
  // No TCP rules before ABI 4: the port is not used.
  EXPECT_EQ(plan.connect_port, std::nullopt);
}

TEST(LandlockPlan, TcpPortOnlyFromAbi4AndNoHomeRuleWithoutHome) {
  RulePlan plan = plan_rules(sample_profile(), 4, std::nullopt);
  EXPECT_EQ(plan.connect_port, 4567);
  EXPECT_EQ(plan.paths.back().path, "/dev");
  LaunchProfile no_port = sample_profile();
  no_port.proxy_port.reset();
  RulePlan closed = plan_rules(no_port, 7, std::nullopt);
  EXPECT_TRUE(closed.rights.tcp);
  EXPECT_EQ(closed.connect_port, std::nullopt);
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
    return p;
  }
  void SetUp() override {
    ConfinedTest::SetUp();
    if (IsSkipped()) return;
    write("worktree/file", "w");
    write("tools/file", "t");
    write("single/tool", "s");
    write("single/neighbour", "n");
    write("home/file", "h");
    write("outside/file", "o");
  }
  std::string home() { return (dir() / "home").string(); }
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
      {"read a home file", [&] { return read_file(d / "home/file"); }, 0},
      {"create a home file", [&] { return write_file(d / "home/new"); }, 0},
      {"list the home directory", [&] { return open_dir(d / "home"); }, EACCES},
      {"read outside every rule", [&] { return read_file(d / "outside/file"); }, EACCES},
      {"read a system file", [&] { return read_file("/etc/passwd"); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(run_confined(plan, c.op), c.want) << c.what;
}

TEST_F(LandlockConfinement, TruncationIsHandledFromAbi3AndAllowedBelowHome) {
  if (abi() < 3) GTEST_SKIP() << "kernel ABI " << abi() << " has no truncation right";
  auto truncate = [](const stdfs::path& p) { return [p] { return errno_of(::truncate(p.c_str(), 0)); }; };
  RulePlan abi3 = plan_rules(profile(), 3, home());
  EXPECT_EQ(run_confined(abi3, truncate(dir() / "home/file")), 0);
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

TEST_F(LandlockConfinement, TcpReachesOnlyTheProxyPort) {
  if (abi() < 4) GTEST_SKIP() << "kernel ABI " << abi() << " has no TCP rules";
  Listener proxy, other;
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
  EXPECT_EQ(run_confined(open, [&] { return tcp(0, true); }), EACCES);
}

TEST_F(LandlockConfinement, MissingAndEmptyPathsAreSkipped) {
  LaunchProfile p = profile();
  p.git_dir = "";
  p.agent_config_dirs = {(dir() / "absent").string()};
  RulePlan plan = plan_rules(p, static_cast<uint32_t>(abi()), home());
  EXPECT_EQ(run_confined(plan, [] { return 0; }), 0);
}

}  // namespace
}  // namespace vornelith::sandbox::landlock
