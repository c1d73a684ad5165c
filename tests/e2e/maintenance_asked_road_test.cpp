// The store's maintenance passes a benchmark asks for (VORNELITH_TEST_MAINTENANCE, a directory):
// a pass asked runs at once and whole on the project's store, right after another too (a store
// just maintained needs none, and the hour has not passed); passes asked together run one after
// another in the order of their names, each telling its time and that it completed; a sandboxed
// session's checkpoint goes on while they run back to back; nothing of the store is lost.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class MaintenanceAskedRoad : public SandboxedProgramTest {};

// What a pass's answer says of each store: its milliseconds, "completed" or "failed", its path.
struct Told {
  long ms = -1;
  std::string state;
  stdfs::path store;
};
std::vector<Told> told(const stdfs::path& done) {
  std::vector<Told> out;
  std::istringstream lines(fs::read_file(done));
  Told t;
  std::string store;
  while (lines >> t.ms >> t.state && std::getline(lines, store)) {
    t.store = store.substr(std::min(store.size(), store.find_first_not_of(' ')));
    out.push_back(t);
  }
  return out;
}

size_t passes_logged(const Device& device) {
  const std::string log = device.log();
  const std::regex line("git maintenance: [^\n]* completed in [0-9]+ms \\(trigger: asked\\)");
  return static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

TEST_P(MaintenanceAskedRoad, PassesAskedRunAtOnceInTurnBesideACheckpointAndLoseNothing) {
  const stdfs::path asked = dir / "passes";
  stdfs::create_directories(asked);
  device.set_env("VORNELITH_TEST_MAINTENANCE", asked.string());
  start();
  stdfs::create_directories(dir / "agents");
  Project project = set_up_project(device, origin, write_agent_script(dir / "agents"));
  auto found = store_of(device);
  ASSERT_TRUE(found) << device.log();
  const stdfs::path store = stdfs::canonical(*found);
  Session s = create_session(device, project, true);
  ASSERT_FALSE(s.worktree.empty());
  int round = 0;
  auto checkpoint = [&] {
    ++round;
    for (int i = 0; i < 30; ++i)
      fs::atomic_write(s.worktree / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".txt"),
                       "round " + std::to_string(round) + " file " + std::to_string(i) + "\n");
    return device.remote().call("create_session_checkpoint",
                                {{"session_id", s.id}, {"title", "round"}, {"description", "asked"}});
  };
  checkpoint();

  // Two asked at once: the first has ended, and said so, when the second is taken.
  fs::atomic_write(asked / "pass-1", "");
  fs::atomic_write(asked / "pass-2", "");
  bool first_done_before_second = true;
  ASSERT_TRUE(eventually(
      [&] {
        const bool second_taken = !stdfs::exists(asked / "pass-2");
        if (second_taken && !stdfs::exists(asked / "pass-1.done")) first_done_before_second = false;
        return stdfs::exists(asked / "pass-2.done");
      },
      180s))
      << device.log();
  EXPECT_TRUE(first_done_before_second);
  for (const char* name : {"pass-1.done", "pass-2.done"}) {
    const auto stores = told(asked / name);
    ASSERT_EQ(stores.size(), 1u) << name << ": " << fs::read_file(asked / name);
    EXPECT_EQ(stores[0].state, "completed") << name << "\n" << device.log();
    EXPECT_GE(stores[0].ms, 0) << name;
    EXPECT_EQ(stdfs::canonical(stores[0].store), store) << name;
  }
  EXPECT_EQ(passes_logged(device), 2u) << device.log();

  // Back to back while a checkpoint is taken: it answers, and every pass asked completes.
  for (int i = 3; i < 8; ++i) fs::atomic_write(asked / ("pass-" + std::to_string(i)), "");
  ASSERT_TRUE(eventually([&] { return !stdfs::exists(asked / "pass-3"); }, 60s)) << device.log();
  const auto during = checkpoint();
  EXPECT_TRUE(during.contains("id")) << during.dump();
  ASSERT_TRUE(eventually([&] { return stdfs::exists(asked / "pass-7.done"); }, 300s)) << device.log();
  for (int i = 3; i < 8; ++i) {
    const std::string name = "pass-" + std::to_string(i) + ".done";
    const auto stores = told(asked / name);
    ASSERT_EQ(stores.size(), 1u) << name;
    EXPECT_EQ(stores[0].state, "completed") << name << "\n" << device.log();
  }
  EXPECT_EQ(passes_logged(device), 7u);
  EXPECT_EQ(fsck_problems(device, store), "");
  // The checkpoint made beside the passes is listed.
  const Json listed = device.remote().call("list_session_checkpoints", {{"session_id", s.id}});
  bool found_during = false;
  for (const auto& c : listed.is_array() ? listed : listed.value("checkpoints", Json::array()))
    found_during = found_during || c.value("id", "") == during.value("id", "?");
  EXPECT_TRUE(found_during) << listed.dump();
}

INSTANTIATE_TEST_SUITE_P(BothModes, MaintenanceAskedRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
