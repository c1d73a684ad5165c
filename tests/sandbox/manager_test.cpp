// The sandbox capability, wrapping an agent command with the launcher, and the status command.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "confinement.hpp"
#include "sandbox/manager.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox {
namespace {

namespace stdfs = std::filesystem;

TEST(SandboxCapabilityTest, LandlockFromAbi1FromTheFileElseFromTheKernel) {
  testing::TempDir dir;
  std::string missing = (dir / "abi_version").string();
  struct Case {
    std::string file;  // empty: no file
    long kernel;
    bool available;
  } cases[] = {
      {"0\n", 3, false},       {"1\n", -ENOSYS, true}, {"", 3, true},          {"", -EOPNOTSUPP, false},
      {"", 0, false},          {"junk", 2, true},      {" 4 \n", -ENOSYS, true},
  };
  for (const auto& c : cases) {
    std::string file = c.file.empty() ? missing : dir.write("abi", c.file).string();
    SandboxCapability cap = detect_capability(file, [&] { return c.kernel; });
    EXPECT_EQ(cap.available, c.available) << "'" << c.file << "' " << c.kernel;
    EXPECT_EQ(cap.mechanism, c.available ? "landlock" : "none");
  }
  EXPECT_EQ(codec::to_json_text(SandboxCapability{true, "landlock"}), R"({"available":true,"mechanism":"landlock"})");
  EXPECT_EQ(codec::to_json_text(SandboxCapability{}), R"({"available":false,"mechanism":"none"})");
}

TEST(SandboxCapabilityTest, RefreshDetectsAgainAndLogs) {
  testing::LogCapture logs;
  SandboxCapability next{};
  SandboxManager manager({.detect = [&] { return next; }, .launcher_dir = std::nullopt});
  EXPECT_TRUE(logs.contains("Sandbox capability: available=false, mechanism=none"));
  EXPECT_EQ(manager.capability(), SandboxCapability{});
  next = {true, "landlock"};
  EXPECT_EQ(manager.capability(), SandboxCapability{});  // only refresh looks again
  manager.refresh();
  EXPECT_EQ(manager.capability(), (SandboxCapability{true, "landlock"}));
  EXPECT_TRUE(logs.contains("Sandbox capability refreshed: available=true, mechanism=landlock"));
}

class WrapCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TMPDIR", tmp_.path().string()); }

  SandboxManager manager(SandboxCapability cap, stdfs::path launcher_dir) {
    return SandboxManager({.detect = [cap] { return cap; }, .launcher_dir = launcher_dir});
  }
  std::string wrap_error(const SandboxManager& m, const SandboxProfile& profile = {}) {
    try {
      m.wrap_command("claude", {}, profile);
    } catch (const Error& e) {
      EXPECT_EQ(e.code_name(), "internal");
      return e.message();
    }
    return "";
  }
  size_t temp_files() const {
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(tmp_.path()), stdfs::directory_iterator()));
  }

  testing::TempDir tmp_;
  testing::TempDir bin_;
  testing::ScopedEnv env_;
  const SandboxCapability landlock_{true, "landlock"};
};

TEST_F(WrapCommandTest, FailuresAreInternalErrorsAndLeaveNoFile) {
  bin_.write("vornelith-sandbox", "");
  EXPECT_EQ(wrap_error(manager({}, bin_.path())), "Sandbox not available on this platform");
  EXPECT_EQ(wrap_error(manager({true, "seatbelt"}, bin_.path())), "Unknown Linux sandbox mechanism: seatbelt");

  stdfs::create_directory(bin_ / "empty");
  EXPECT_EQ(wrap_error(manager(landlock_, bin_ / "empty")),
            "Sandbox enforcement unavailable: vornelith-sandbox binary not found. Build the vornelith-sandbox "
            "binary to enable sandboxing.");

  // A path that is not text cannot be written, and a lossy copy would name another path.
  SandboxProfile bad;
  bad.tool_dirs = {"/opt/caf\xe9/bin"};
  EXPECT_EQ(wrap_error(manager(landlock_, bin_.path()), bad),
            "Failed to serialize sandbox profile: path contains invalid UTF-8 characters");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WrapCommandTest, TheLauncherRunsTheAgentWithAPrivateProfileFileThatGoesWithIt) {
  bin_.write("vornelith_sandbox", "");  // the second name is found too
  SandboxProfile profile;
  profile.worktree_path = "/w";
  profile.proxy_port = 41000;
  stdfs::path file;
  {
    SandboxWrappedCommand wrapped = manager(landlock_, bin_.path()).wrap_command("claude", {}, profile);
    EXPECT_EQ(wrapped.program(), (bin_.path() / "vornelith_sandbox").string());
    file = wrapped.profile_file();
    EXPECT_EQ(wrapped.args(), (std::vector<std::string>{"--profile", file.string(), "--", "claude"}));
    EXPECT_EQ(file.parent_path(), tmp_.path());
    EXPECT_EQ(fs::read_file(file), codec::to_json_text(profile));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A moved command keeps the file; the moved-from one no longer owns it.
    SandboxWrappedCommand kept = std::move(wrapped);
    EXPECT_TRUE(stdfs::exists(file));
    SandboxWrappedCommand second = manager(landlock_, bin_.path()).wrap_command("codex", {"--x", "y"}, profile);
    EXPECT_NE(second.profile_file(), file);
    EXPECT_EQ(second.args(), (std::vector<std::string>{"--profile", second.profile_file().string(), "--", "codex",
                                                       "--x", "y"}));
  }
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(temp_files(), 0u);
}

// The application's wrapping and the real launcher together.
class WrappedAgentTest : public testing::ConfinedTest {};

TEST_F(WrappedAgentTest, AWrappedCommandRunsConfinedToItsProfile) {
  write("worktree/in.txt", "in\n");
  write("outside.txt", "out\n");
  SandboxManager manager({.detect = [] { return SandboxCapability{true, "landlock"}; },
                          .launcher_dir = testing::launcher_program().parent_path()});
  SandboxProfile profile;
  profile.worktree_path = (dir() / "worktree").string();
  SandboxWrappedCommand wrapped = manager.wrap_command(
      "sh", {"-c", "cat \"$1\"; cat \"$2\"", "sh", (dir() / "worktree/in.txt").string(), (dir() / "outside.txt").string()},
      profile);
  ProcessOptions o;
  o.argv = {wrapped.program()};
  o.argv.insert(o.argv.end(), wrapped.args().begin(), wrapped.args().end());
  o.timeout = std::chrono::seconds(30);
  ProcessResult r = run_process(o);
  EXPECT_EQ(r.out, "in\n");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("outside.txt: Permission denied"), std::string::npos) << r.err;
}

TEST(SandboxStatusCommand, AnswersTheManagersCapability) {
  state::AppState app;
  app.sandbox = std::make_shared<SandboxManager>(
      SandboxManager::Options{.detect = [] { return SandboxCapability{true, "landlock"}; }, .launcher_dir = {}});
  codec::Json status = commands::command_table().call(app, "get_sandbox_status", codec::Json::object());
  EXPECT_EQ(codec::dump(status), R"({"available":true,"mechanism":"landlock"})");
  // The web remote reaches it too.
  EXPECT_FALSE(commands::command_table().find("get_sandbox_status")->desktop_only);
  // The application state detects the real machine's capability when it is made.
  EXPECT_EQ(state::AppState().sandbox->capability().available, testing::kernel_landlock_abi() > 0);
}

}  // namespace
}  // namespace vornelith::sandbox
