// The stored copy-pattern file commands on a real database: list, import with its limits, export,
// delete with the removal of the active worktrees' copies, and the scan for deeper pattern names.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "commands/command_table.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "events/events.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;

// Reads in binary so that zero bytes and line ends come back unchanged. A file that cannot be
// opened gives an empty string.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a real database with one project. Tests change rows through db_ directly where
// the commands under test are not meant to do it.
class CopyPatternFileCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    db_ = open_database();
    project_id_ = db::create_project(*db_, {.name = "p", .path = "/p"}).id;
  }
  // Adds the project and pattern that the import, export and delete commands take to the fields
  // special to one command, such as file_path or save_path.
  Json args(const std::string& pattern, Json extra = Json::object()) {
    extra["project_id"] = project_id_;
    extra["pattern"] = pattern;
    return extra;
  }
  // Optional because the database is opened in SetUp and not when the fixture is built.
  std::optional<db::Database> db_;
  std::string project_id_;
};

TEST_F(CopyPatternFileCommandsTest, ImportAcceptsExactlyTheLimitAndRefusesOneByteMore) {
  const stdfs::path at_limit = tmp_ / "limit.bin";
  const stdfs::path over = tmp_ / "over.bin";
  // 50 MB is counted as 50 * 1024 * 1024 = 52428800 bytes. Growing an empty file gives it that
  // length without writing the content.
  stdfs::resize_file(tmp_.write("limit.bin", ""), 52'428'800);
  stdfs::resize_file(tmp_.write("over.bin", ""), 52'428'801);

  EXPECT_EQ(call("import_copy_pattern_file", args("big/.env", {{"file_path", at_limit.string()}})), nullptr);
  EXPECT_EQ(error_of("import_copy_pattern_file", args("other", {{"file_path", over.string()}})),
            Error::invalid_operation("File too large (52428801 bytes). Maximum is 50 MB.").display());
  Json meta = call("list_copy_pattern_file_meta", {{"project_id", project_id_}});
  // A single entry shows that the refused file left no row behind.
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0]["pattern"], "big/.env");
  EXPECT_EQ(meta[0]["size"], 52'428'800);
  auto events = drain();
  // All three come from the one successful import; the refused one announces nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "project:files_synced");
  EXPECT_EQ(events[1].name, "project:env_changed");
  EXPECT_EQ(events[2].name, "mcp_servers:changed");
}

TEST_F(CopyPatternFileCommandsTest, OnlyARegularFileIsReadAndAFifoIsRefusedAtOnce) {
  const stdfs::path fifo = tmp_ / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on another thread so that an import stuck on the FIFO becomes a failed wait.
  auto refused = std::async(std::launch::async, [&] {
    return error_of("import_copy_pattern_file", args(".env", {{"file_path", fifo.string()}}));
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the FIFO held the import";
  EXPECT_EQ(refused.get(), Error::internal("Failed to read file: not a regular file").display());

  EXPECT_NE(error_of("import_copy_pattern_file", args(".env", {{"file_path", tmp_.path().string()}}))
                .find("Failed to read file: "),
            std::string::npos)
      << "a directory passes the size check and fails the read";
  EXPECT_EQ(error_of("import_copy_pattern_file", args(".env", {{"file_path", (tmp_ / "missing").string()}})),
            Error::internal("Failed to read file: No such file or directory").display());
  // The path is the FIFO again, yet the error names the pattern: the pattern is checked before the
  // file is looked at.
  EXPECT_EQ(error_of("import_copy_pattern_file", args("../x", {{"file_path", fifo.string()}})),
            Error::invalid_operation("Invalid pattern").display());

  // A link to a regular file is followed.
  const stdfs::path target = tmp_.write("real.env", "A=1\n");
  stdfs::create_symlink(target, tmp_ / "link.env");
  call("import_copy_pattern_file", args(".env", {{"file_path", (tmp_ / "link.env").string()}}));
  auto stored = db::get_copy_pattern_file(*db_, project_id_, ".env");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->content.begin(), stored->content.end()), "A=1\n");
  // One import went through, and it accounts for three events; the four refused ones add none.
  EXPECT_EQ(drain().size(), 3u) << "only the successful import announced";
}

TEST_F(CopyPatternFileCommandsTest, ExportWritesTheStoredBytesOverAnExistingFile) {
  // A zero byte, a byte that is not valid UTF-8 and a line end would each show a text conversion
  // on the way out.
  const db::Blob bytes = {0, 1, 2, 0xff, '\n'};
  db::upsert_copy_pattern_file(*db_, project_id_, "bin", bytes);
  // The old content has 23 bytes and the stored one 5, so a write that did not truncate would
  // leave a tail of the old text.
  const stdfs::path out = tmp_.write("out", "previous longer content");
  EXPECT_EQ(call("export_copy_pattern_file", args("bin", {{"save_path", out.string()}})), nullptr);
  EXPECT_EQ(read_file(out), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(error_of("export_copy_pattern_file", args("none", {{"save_path", out.string()}})),
            Error::not_found("No content for pattern: none").display());
  // Missing parent directories are not created; the write fails.
  EXPECT_NE(error_of("export_copy_pattern_file", args("bin", {{"save_path", (tmp_ / "no/dir/f").string()}}))
                .find("Failed to write file: "),
            std::string::npos);
}

TEST_F(CopyPatternFileCommandsTest, DeleteRemovesWorktreeCopiesBeneathTheWorktreeOnlyAndAlwaysAnnounces) {
  // Delete checks its pattern before it needs the database.
  state::AppState bare;
  // This state has no database, so an error about the pattern proves which check comes first.
  try {
    command_table().call(bare, "delete_copy_pattern_file_cmd", {{"project_id", "p"}, {"pattern", "a/../b"}});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), Error::invalid_operation("Invalid pattern").display());
  }

  // Deleting a pattern that was never stored succeeds and still announces the sync, but its name
  // brings no environment or server event.
  EXPECT_EQ(call("delete_copy_pattern_file_cmd", args("never/stored")), nullptr);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "project:files_synced");

  const stdfs::path data = tmp_ / "data";
  // The worktrees are looked up beneath the data directory, so it must point into the temporary
  // tree before the deletes run.
  app_.data_dir = data;
  db_->execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
  // The session's id is also the name of its worktree directory, so this row makes the directory
  // s1 below an active worktree.
  db_->execute(
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
      "VALUES ('s1', ?1, 'a1', 'claude-code', 't0', 't0')",
      project_id_);
  const stdfs::path wt = data / "worktrees" / project_id_ / "s1";
  tmp_.write("data/worktrees/" + project_id_ + "/s1/sub/.env", "copy");
  // A linked directory in the worktree that leads outside it.
  const stdfs::path outside = tmp_.write("outside/.env", "keep").parent_path();
  // Through this link the pattern linked/.env would reach a real file outside the worktree.
  stdfs::create_symlink(outside, wt / "linked");
  // The stored content differs from the worktree's copy, which is removed all the same: no
  // comparison guards an edited copy.
  db::upsert_copy_pattern_file(*db_, project_id_, "sub/.env", db::Blob{'x'});

  call("delete_copy_pattern_file_cmd", args("sub/.env"));
  // This pattern was never stored, so the call tests the worktree part and the events alone.
  call("delete_copy_pattern_file_cmd", args("linked/.env"));
  EXPECT_FALSE(stdfs::exists(wt / "sub/.env"));
  EXPECT_TRUE(stdfs::exists(wt / "sub")) << "no directory is removed";
  EXPECT_EQ(read_file(outside / ".env"), "keep") << "never through a linked directory";
  EXPECT_FALSE(db::get_copy_pattern_file(*db_, project_id_, "sub/.env"));
  events = drain();
  // Three events for each of the two deletes. The second had nothing stored and removed nothing,
  // so the extra events follow from the pattern's name, .env, and not from what was deleted.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1].name, "project:env_changed");
  EXPECT_EQ(events[2].name, "mcp_servers:changed");
}

TEST_F(CopyPatternFileCommandsTest, TheScanFindsPatternNamesDeeperInTheActiveWorktreesOnly) {
  // No configuration branch in the project's repository path: the default document (".env").
  const stdfs::path data = tmp_ / "data";
  app_.data_dir = data;
  db_->execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
  // Two sessions, so that results from several worktrees have to be merged.
  for (const char* sid : {"s1", "s2"}) {
    db_->execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
        "VALUES (?1, ?2, 'a1', 'claude-code', 't0', 't0')",
        sid, project_id_);
  }
  const std::string wt1 = "data/worktrees/" + project_id_ + "/s1/";
  const std::string wt2 = "data/worktrees/" + project_id_ + "/s2/";
  // Only "/dist" and "build/" match a directory with a .env in this tree. The comment, the
  // wildcard, the negation and the nested path stand beside them and must not hide an expected
  // result.
  tmp_.write(wt1 + ".gitignore", "# build output\n/dist\nbuild/\n*.log\n!keep\nsub/dir\n");
  tmp_.write(wt1 + ".env", "root");                           // at the root: the pattern itself
  tmp_.write(wt1 + "packages/api/.env", "nested");            // reported
  tmp_.write(wt1 + "dist/.env", "ignored");                   // named by "/dist"
  tmp_.write(wt1 + "deep/build/.env", "ignored");             // "build/" at any depth
  tmp_.write(wt1 + ".git/.env", "never");                     // .git and .vorn are never read
  tmp_.write(wt1 + ".vorn/.env", "never");
  tmp_.write(wt1 + "packages/api/.env.local", "other name");  // not the pattern's name
  // Ten one-letter directories put this .env exactly at the depth limit; one more directory, k,
  // goes past it.
  std::string ten = "a/b/c/d/e/f/g/h/i/j/";                   // a directory ten levels down is read
  tmp_.write(wt1 + ten + ".env", "deep");
  tmp_.write(wt1 + ten + "k/.env", "too deep");              // eleven levels: not read
  const stdfs::path outside = tmp_.write("outside/.env", "x").parent_path();
  stdfs::create_symlink(outside, tmp_ / (wt1 + "linked"));  // links are neither files nor directories
  stdfs::create_directories(tmp_ / (wt1 + "packages/link"));
  // A linked file has the right name and a real target, but is still left out.
  stdfs::create_symlink(tmp_ / (wt1 + "packages/api/.env"), tmp_ / (wt1 + "packages/link/.env"));
  // The same relative path exists in the first worktree, and the result must name it once.
  tmp_.write(wt2 + "packages/api/.env", "same path in another worktree");
  tmp_.write(wt2 + "web/.env", "second");

  // Paths are relative to their worktree, merged, without duplicates and sorted: the one from the
  // second worktree follows those of the first by its name, web.
  const Json expected = {"a/b/c/d/e/f/g/h/i/j/.env", "packages/api/.env", "web/.env"};
  EXPECT_EQ(call("scan_copy_pattern_files", {{"project_id", project_id_}}), expected);
  EXPECT_TRUE(drain().empty()) << "the scan changes nothing";
  // An unknown project is an error, not an empty list.
  EXPECT_EQ(error_of("scan_copy_pattern_files", {{"project_id", "nope"}}),
            Error::not_found("Project not found: nope").display());
}

}  // namespace
}  // namespace vornelith::commands
