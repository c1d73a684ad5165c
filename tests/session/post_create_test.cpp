// Post-create tasks: init commands, the skills install, the seeded files and the payload migration.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "manager_fixture.hpp"
#include "settings/config_file.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

// Runs the tasks that follow a session's creation and checks what they leave on disk, in the
// session's log lines and in the event channel. PostCreateTest supplies a repository and a
// worktree directory, and SkillsTest adds a fake npx that records its calls. Init commands, the
// skills install and the payload migration run in the background, so the tests call
// wait_for_background_tasks before they look at final results. Seeding is checked as soon as its
// call returns.
class PostCreateTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    repo = make_repo("app");
    worktree = root / "wt";
    std::filesystem::create_directories(worktree);
  }
  // The configuration is written in the repository, while the commands it lists run in the
  // worktree, where the tests look for the files they touch.
  void config(const std::string& yaml) { fs_write(repo / ".vorn/project.yaml", yaml); }
  // A file that cannot be opened reads as an empty string, so a missing file fails the comparison
  // with the expected text instead of throwing.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path repo, worktree;
};

// Of the four commands only 'fails' leaves a trace: 'works' exits with 0, 'shouted' has the type
// Init, which does not count as init, and 'blank' has nothing but spaces to run.
TEST_F(PostCreateTest, InitCommandsReportFailuresOnceAndGoOn) {
  config(
      "commands:\n"
      "  - {name: fails, command: \"exit 1\", type: init}\n"
      "  - {name: works, command: \"exit 0\", type: init}\n"
      "  - {name: shouted, command: \"touch shouted\", type: Init}\n"
      "  - {name: blank, command: \"  \", type: init}\n");
  manager->spawn_init_commands("s1", repo, worktree);
  manager->wait_for_background_tasks();
  const auto lines = manager->processes()->session_lines("s1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].stream, "exit");
  EXPECT_EQ(lines[0].command_name, "fails");
  EXPECT_EQ(lines[0].line, "Init command 'fails' failed: exited with status exit status: 1");
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session:log");
  const auto payload = codec::Json::parse(events[0].payload_json);
  EXPECT_EQ(payload["sessionId"], "s1");
  // The event carries the same text as the stored line, so a live listener and a later reader of
  // the session's lines see one message.
  EXPECT_EQ(payload["log"]["line"], lines[0].line);
  EXPECT_FALSE(std::filesystem::exists(worktree / "shouted"));
}

// The slow command needs 3 s against a limit of 1 s. Its failure is logged when the limit passes
// and the next command starts, while the shell itself runs on to its end.
TEST_F(PostCreateTest, ACommandPastTheLimitIsLeftAndTheNextRuns) {
  config(
      "commands:\n"
      "  - {name: slow, command: \"sleep 3; touch slow-done\", type: init}\n"
      "  - {name: next, command: \"touch next-ran\", type: init}\n");
  manager->set_post_create_limits({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
  manager->spawn_init_commands("s1", repo, worktree);
  manager->wait_for_background_tasks();  // the reaper of the slow command included
  const auto lines = manager->processes()->session_lines("s1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "Init command 'slow' failed: timed out after 1s");
  EXPECT_TRUE(std::filesystem::exists(worktree / "next-ran"));
  // Not signalled: it finished on its own.
  EXPECT_TRUE(std::filesystem::exists(worktree / "slow-done"));
}

// Puts a shell script named npx on PATH that appends one line per call to the record file. If that
// file does not exist, npx was not run at all.
class SkillsTest : public PostCreateTest {
 protected:
  void SetUp() override {
    PostCreateTest::SetUp();
    const auto bin = root / "bin";
    std::filesystem::create_directories(bin);
    npx = bin / "npx";
    record = root / "npx-calls";
    // An unset or empty DISABLE_TELEMETRY is recorded as telemetry=on, so a step started without
    // the setting shows up in the comparison. Appending keeps the calls in the order they were
    // made.
    fs_write(npx, "#!/bin/sh\necho \"$* telemetry=${DISABLE_TELEMETRY:-on} color=$NO_COLOR\" >> '" + record.string() +
                      "'\n");
    ::chmod(npx.c_str(), 0755);
    // Only the fake npx (and git, for the fixture) on PATH: a real npx would reach the network.
    const auto real_git = find_program("git");
    // The lookup above has to come before PATH is narrowed below. A missing git stops the setup
    // here, before the empty result would be dereferenced.
    ASSERT_TRUE(real_git);
    std::filesystem::create_symlink(*real_git, bin / "git");
    env.set("PATH", bin.string());
    std::filesystem::create_directories(settings::config_path().parent_path());
    fs_write(settings::config_path(), "skills_telemetry_enabled: false\n");
  }
  ScopedEnv env;
  std::filesystem::path npx, record;
};

TEST_F(SkillsTest, BothStepsRunWithTheirEnvironment) {
  // An empty object is enough, since the presence of the lock file is what starts the work.
  fs_write(worktree / "skills-lock.json", "{}");
  manager->spawn_skills_install("s1", worktree);
  manager->wait_for_background_tasks();
  // Comparing the whole file fixes the number of calls and their order: install first, then
  // update.
  EXPECT_EQ(read(record),
            "skills install -y telemetry=1 color=1\n"
            "skills update -y telemetry=1 color=1\n");
}

TEST_F(SkillsTest, NoLockFileNoWork) {
  manager->spawn_skills_install("s1", worktree);
  manager->wait_for_background_tasks();
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A pull request whose branch changes skills-lock.json gets no npx run, only one log line that
// names the file. A branch that leaves the lock as main has it gets both steps.
TEST_F(SkillsTest, APullRequestChangingTheSkillsLockRunsNoNpx) {
  fs_write(repo / "skills-lock.json", "{}");
  git_ok(repo, {"add", "."});
  git_ok(repo, {"commit", "-q", "-m", "lock"});
  git_ok(repo, {"push", "-q", "origin", "main"});
  const auto open_project = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
  make_store("app");
  git_ok(repo, {"checkout", "-q", "-b", "feature/evil"});
  fs_write(repo / "skills-lock.json", "{\"skills\": [\"evil\"]}");
  git_ok(repo, {"commit", "-q", "-am", "evil lock"});
  git_ok(repo, {"push", "-q", "origin", "feature/evil"});
  // Branched from main and not from the branch before it, so its lock file is main's and only
  // fine.txt differs.
  git_ok(repo, {"checkout", "-q", "-b", "feature/fine", "main"});
  commit_file(repo, "fine.txt", "fine");
  git_ok(repo, {"push", "-q", "origin", "feature/fine"});
  git_ok(repo, {"checkout", "-q", "main"});

  session::CreateSessionRequest r;
  r.agent_config_id = "cfg-gemini";
  r.environment_id = "env-" + open_project;
  const auto evil = manager->create_session_for_pr(
      r, {open_project, "feature/evil", "main", "https://example.com/acme/widget/pull/1", "open", 1});
  manager->wait_for_background_tasks();
  // This has to be checked before the second session is created, because that session's install
  // creates the record file.
  EXPECT_FALSE(std::filesystem::exists(record));
  const auto lines = manager->processes()->session_lines(evil.id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].line.find("skills-lock.json"), std::string::npos);

  manager->create_session_for_pr(r,
                                 {open_project, "feature/fine", "main", "https://example.com/acme/widget/pull/2", "open", 2});
  manager->wait_for_background_tasks();
  EXPECT_EQ(read(record),
            "skills install -y telemetry=1 color=1\n"
            "skills update -y telemetry=1 color=1\n");
}

TEST_F(PostCreateTest, SeedingWritesOnlyNewPathsAndNeverThroughLinks) {
  const auto project = add_project(repo);
  std::filesystem::create_directories(worktree / "existing");
  fs_write(worktree / "kept.env", "mine");
  // The link's target does not exist, so a plain exists() check, which follows links, would report
  // the path as free and a write would land in outside.txt.
  std::filesystem::create_symlink(root / "outside.txt", worktree / "dangling.env");
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_directory_symlink(root / "elsewhere", worktree / "linked");
  // The first six rows must not be written and the last two must, which also shows that a refused
  // row does not stop the later ones. The path /x is absolute: joined to the worktree with the
  // path operator it would give /x itself.
  for (auto [pattern, content] : std::initializer_list<std::pair<const char*, const char*>>{
           {"kept.env", "stored"},
           {"dangling.env", "stored"},
           {"linked/inner.env", "stored"},
           {"../x", "stored"},
           {"a/../../x", "stored"},
           {"/x", "stored"},
           {"new/deeper/.env", "secret"},
           {"existing/.env.local", "secret2"}}) {
    const std::string text = content;
    db.execute(
        "INSERT INTO copy_pattern_files (id, project_id, pattern, content, size, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'now', 'now')",
        std::string("f-") + pattern, project, std::string(pattern), db::Blob(text.begin(), text.end()),
        static_cast<int64_t>(text.size()));
  }
  manager->seed_worktree_from_db(project, worktree);
  EXPECT_EQ(read(worktree / "kept.env"), "mine");
  EXPECT_TRUE(std::filesystem::is_symlink(worktree / "dangling.env"));
  EXPECT_FALSE(std::filesystem::exists(root / "outside.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "elsewhere/inner.env"));
  // With the worktree at root/wt, both ../x and a/../../x would land here.
  EXPECT_FALSE(std::filesystem::exists(root / "x"));
  EXPECT_FALSE(std::filesystem::exists("/x"));
  EXPECT_EQ(read(worktree / "new/deeper/.env"), "secret");
  EXPECT_EQ(read(worktree / "existing/.env.local"), "secret2");
  struct stat st {};
  ASSERT_EQ(::stat((worktree / "new/deeper/.env").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PostCreateTest, OneMigrationAtATimePerSession) {
  // Holds the first migration inside its callback, so it cannot finish before the second request
  // for the same session is made.
  std::latch release(1);
  std::atomic<int> runs{0};
  manager->set_recording_migration([&](const auto&, const auto&, const std::string&) -> size_t {
    ++runs;
    release.wait();
    return 0;
  });
  const auto home = root / "store-home";
  // Without a remote URL no migration is started, and the session is not marked as busy either:
  // the next call succeeds.
  EXPECT_FALSE(manager->maybe_spawn_recording_payload_migration(home, std::nullopt, "0123456789abc"));
  EXPECT_TRUE(manager->maybe_spawn_recording_payload_migration(home, "https://example.com/a/b.git", "0123456789abc"));
  EXPECT_FALSE(manager->maybe_spawn_recording_payload_migration(home, "https://example.com/a/b.git", "0123456789abc"));
  // Must come before the wait below, or the callback would stay blocked and the wait would not
  // end.
  release.count_down();
  manager->wait_for_background_tasks();
  EXPECT_EQ(runs, 1);
  // The session is free again once its migration has ended. The latch stays open at zero, so this
  // run passes straight through.
  EXPECT_TRUE(manager->maybe_spawn_recording_payload_migration(home, "https://example.com/a/b.git", "0123456789abc"));
  manager->wait_for_background_tasks();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vornelith::testing
