// The built program end to end: exit statuses and error lines, and the guard against a real
// process whose executable is named "vornelith".

#include <gtest/gtest.h>

#include <filesystem>

#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "common/running_app.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::purge {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

ProcessResult run_program(std::map<std::string, std::optional<std::string>> env, bool clear_env = false) {
  ProcessOptions options;
  options.argv = {PURGE_PROGRAM, "--dry-run"};
  options.env = std::move(env);
  options.clear_env = clear_env;
  options.timeout = std::chrono::seconds(60);
  return run_process(options);
}

TEST(PurgeProgramTest, MissingDatabaseAndMissingHomeExitWithOne) {
  TempDir tmp;
  auto r = run_program({{"VORNELITH_DATA_DIR", (tmp / "data").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no DB at " + (tmp / "data" / "vornelith.db").string() + "\n");

  r = run_program({}, /*clear_env=*/true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: \"HOME not set\"\n");
}

TEST(PurgeProgramTest, RefusesWithTwoWhileAProgramNamedVornelithRuns) {
  TempDir tmp;
  auto data = tmp / "data";
  stdfs::create_directories(data / "checkpoints" / "s1" / "a1");
  {
    auto db = db::Database::open(data / "vornelith.db");
    db.migrate();
  }
  // Any program will do once its executable file carries the application's name.
  auto sleep = find_program("sleep");
  ASSERT_TRUE(sleep);
  auto fake_app = tmp / "bin" / "vornelith";
  stdfs::create_directories(fake_app.parent_path());
  stdfs::copy_file(*sleep, fake_app);
  stdfs::permissions(fake_app, stdfs::perms::owner_all);
  testing::ChildProcess app({fake_app.string(), "600"}, {}, tmp / "app.err");
  ASSERT_TRUE(app.wait_until([] { return find_running_app().has_value(); }, std::chrono::seconds(10)));

  auto r = run_program({{"VORNELITH_DATA_DIR", data.string()}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "data dir: " + data.string() + "\ndatabase: " + (data / "vornelith.db").string() +
                       "\nmode:     DRY RUN\n\n");
  EXPECT_EQ(r.err.rfind("error: the desktop app appears to be running (pid ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(").\n       quit it first, then re-run this command.\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vornelith::purge
