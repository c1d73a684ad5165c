// The running-application guard over a process table built by the test.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/running_app.hpp"
#include "support/temp_dir.hpp"

namespace vornelith {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A process table entry whose executable link points at `exe` (which need not exist).
void add_process(const stdfs::path& proc, const std::string& name, const std::string& exe) {
  stdfs::create_directories(proc / name);
  if (!exe.empty()) stdfs::create_symlink(exe, proc / name / "exe");
}

TEST(RunningAppTest, OnlyAnotherProcessWhoseExecutableIsNamedExactlyVornelithCounts) {
  TempDir tmp;
  auto proc = tmp / "proc";
  add_process(proc, "1", "/usr/lib/systemd/systemd");
  add_process(proc, "7", "");  // a kernel thread, or another user's process: no readable link
  add_process(proc, "50", "/opt/app/vornelith");  // the tool itself
  add_process(proc, "60", "/opt/app/vornelith-migrate");
  add_process(proc, "61", "/opt/app/Vornelith");
  add_process(proc, "62", "/opt/app/vornelith (deleted)");  // replaced after it started
  add_process(proc, "63", "/opt/app/vornelith.bak");
  add_process(proc, "4294967296", "/opt/app/vornelith");  // not a 32-bit process id
  add_process(proc, "self", "/opt/app/vornelith");
  stdfs::create_directories(proc / "sys");
  EXPECT_EQ(find_running_app(proc, 50), std::nullopt);

  add_process(proc, "4242", "/opt/app/vornelith");
  EXPECT_EQ(find_running_app(proc, 50), 4242u);
}

TEST(RunningAppTest, AProcessTableThatCannotBeListedShowsNothing) {
  TempDir tmp;
  EXPECT_EQ(find_running_app(tmp / "no-proc", 1), std::nullopt);
  tmp.write("file-proc", "");
  EXPECT_EQ(find_running_app(tmp / "file-proc", 1), std::nullopt);
}

TEST(RunningAppTest, ProcessIdsAreUnsigned32BitDecimals) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"1", 1u},         {"+12", 12u},         {"0042", 42u},         {"4294967295", 4294967295u},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"12a", std::nullopt},
      {" 1", std::nullopt}, {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(parse_pid(name), pid) << name;
}

}  // namespace
}  // namespace vornelith
