// Start-up: the data directory and the migrated program database, in process and through the
// real program.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/init.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "state/app_state.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app {
namespace {

using testing::HermeticHome;
using testing::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(InitTest, CreatesThePrivateDataDirectoryAndTheMigratedDatabase) {
  HermeticHome home;
  AppInit init = initialize();
  EXPECT_EQ(init.data_dir, paths::data_dir());
  EXPECT_EQ(mode_of(init.data_dir), 0700u);
  auto file = init.data_dir / "vornelith.db";
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(init.database);
  EXPECT_EQ(init.database->path(), file);
  EXPECT_EQ(init.database->query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions_v2'"), 1);
}

TEST(InitTest, LoadsTheSettingsAndKeepsTheDefaultsWhenTheFileCannotBeRead) {
  HermeticHome home;
  std::filesystem::create_directories(paths::config_dir());
  const auto file = paths::config_dir() / "config.yaml";
  std::ofstream(file) << "telemetry_enabled: false\n";
  EXPECT_FALSE(settings::read_settings(*initialize().settings).telemetry_enabled);
  std::ofstream(file) << "telemetry_enabled: maybe\n";
  EXPECT_EQ(settings::read_settings(*initialize().settings), settings::AppConfig{});
  EXPECT_EQ(fs::read_file(file), "telemetry_enabled: maybe\n");
}

TEST(InitTest, CommandsSeeNoDatabaseUntilStartUpSetsIt) {
  TempDir tmp;
  state::AppState app;
  try {
    app.database();
    FAIL() << "a database before start-up";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Internal error: Database not initialized");
    EXPECT_EQ(e.code_name(), "internal");
  }
  state::AppState copy = app;  // copies share the slot
  copy.set_database(db::Database::open(tmp / "vornelith.db"));
  EXPECT_EQ(app.database().path(), tmp / "vornelith.db");
}

struct ProgramRun {
  int exit_code = -1;
  std::string err;
};

// The program serves until it is told to stop: once start-up is done (or it has ended by
// itself), it gets SIGTERM.
ProgramRun run_program(const std::filesystem::path& home) {
  auto err_file = home / "stderr.log";
  testing::ChildProcess program({VORNELITH_PROGRAM},
                                {{"HOME", home.string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_CONFIG_HOME", (home / "config").string()}},
                                err_file);
  auto err = [&] { return std::filesystem::exists(err_file) ? fs::read_file(err_file) : std::string(); };
  EXPECT_TRUE(program.wait_until([&] { return err().find("Initialised data directory") != std::string::npos; },
                                 std::chrono::seconds(60)));
  program.signal(SIGTERM);
  auto status = program.wait_exit(std::chrono::seconds(60));
  ProgramRun run;
  if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
  run.err = err();
  return run;
}

TEST(ProgramTest, FirstRunCreatesTheDatabaseAndExitsZero) {
  TempDir home;
  auto result = run_program(home.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto dir = home / "data" / paths::kAppIdentifier;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "vornelith.db"), 0600u);
  {
    auto db = db::Database::open(dir / "vornelith.db");
    EXPECT_EQ(db.query_value<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'migration_undo'"), 1);
  }
  EXPECT_EQ(run_program(home.path()).exit_code, 0);  // and again on the same file
}

TEST(ProgramTest, ADatabaseThatCannotBeOpenedEndsStartUpWithTheError) {
  TempDir home;
  std::filesystem::create_directories(home / "data" / paths::kAppIdentifier / "vornelith.db");
  auto result = run_program(home.path());
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("Failed to initialize app: Database error: unable to open database file"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace vornelith::app
