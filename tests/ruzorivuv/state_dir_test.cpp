/*
 * Checks where a session's state directory lies, how its numbered chunk files are named and
 * counted, and how the helpers that write, look for and remove files behave. The naming functions
 * run over tables of cases; the rest act on real files in a temporary directory of each test. One
 * test sets a writer thread against the readers. The last reaches a chunk from a worktree path,
 * through the layout that the first one pins down.
 */
#include "ruzorivuv/state_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ruzorivuv/payload_readers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::ruzorivuv::vorn {
namespace {

using testing::TempDir;

// A parent named exactly "w" is swapped for its sibling "session-state"; under other parents, "W"
// included, the state goes into ".vornelith-session-state" beside the worktree. A trailing slash
// changes nothing. A path whose last part is no usable name gives "unknown": "/src/w/.." still has
// the parent "/src/w", hence "/src/session-state/unknown".
TEST(SessionStateDir, FollowsTheWorktreeLayout) {
  struct Case {
    const char* worktree;
    const char* state;
    const char* sid;
  } cases[] = {
      {"/home/u/.vornelith/w/01hv5m2k7c9qa", "/home/u/.vornelith/session-state/01hv5m2k7c9qa", "01hv5m2k7c9qa"},
      {"/home/u/.vornelith/w/01hv5m2k7c9qa/", "/home/u/.vornelith/session-state/01hv5m2k7c9qa", "01hv5m2k7c9qa"},
      {"/src/projects/feature-x", "/src/projects/.vornelith-session-state/feature-x", "feature-x"},
      {"/src/W/feature-x", "/src/W/.vornelith-session-state/feature-x", "feature-x"},
      {"w/abc", "session-state/abc", "abc"},
      {"abc", ".vornelith-session-state/abc", "abc"},
      {"/", "./.vornelith-session-state/unknown", "unknown"},
      {"/src/w/..", "/src/session-state/unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_state_dir_for_worktree(c.worktree).string(), c.state) << c.worktree;
    EXPECT_EQ(short_sid_for_worktree(c.worktree), c.sid) << c.worktree;
  }
}

// A chunk name is at least four ASCII digits, a dot and the exact extension. The value is what
// must fit 32 bits, not the digit count: twenty digits with leading zeros still give 7, while
// 4294967296 is one too many.
TEST(SessionStateDir, ChunkNamesAndOrdinals) {
  struct Case {
    const char* name;
    const char* ext;
    std::optional<uint32_t> ordinal;
  } cases[] = {
      {"0001.jsonl", "jsonl", 1},
      {"0001.jsonl", "cast", std::nullopt},
      {"1.jsonl", "jsonl", std::nullopt},
      {"012.jsonl", "jsonl", std::nullopt},
      {"+0001.jsonl", "jsonl", std::nullopt},
      {"0001.JSONL", "jsonl", std::nullopt},
      {"0001.jsonl.tmp", "jsonl", std::nullopt},
      {"0003.tmp", "cast", std::nullopt},
      {"10000.cast", "cast", 10000},
      {"00000000000000000007.cast", "cast", 7},
      {"4294967295.cast", "cast", 4294967295u},
      {"4294967296.cast", "cast", std::nullopt},
      {"\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1.cast", "cast", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ordinal_name(c.name, c.ext), c.ordinal) << c.name;
  EXPECT_EQ(ordinal_name(1, "jsonl"), "0001.jsonl");
  EXPECT_EQ(ordinal_name(12, "cast"), "0012.cast");
  EXPECT_EQ(ordinal_name(12345, "cast"), "12345.cast");

  TempDir dir;
  EXPECT_EQ(next_ordinal(dir.path(), "cast"), 1u);
  dir.write("0001.cast", "a");
  dir.write("0007.cast", "b");
  dir.write("0003.tmp", "c");
  dir.write("0009.jsonl", "d");
  // The next ordinal is the highest one plus one, so gaps stay unfilled: 0001 and 0007 give 8. The
  // .tmp and .jsonl files don't count for "cast".
  EXPECT_EQ(next_ordinal(dir.path(), "cast"), 8u);
  dir.write("4294967295.cast", "e");
  // With the largest 32-bit ordinal in use there is no next one; the result is empty instead of
  // wrapping round to 0.
  EXPECT_EQ(next_ordinal(dir.path(), "cast"), std::nullopt);
  try {
    // An empty directory gives 1, but a missing one is an error that names the path.
    next_ordinal(dir / "missing", "cast");
    ADD_FAILURE();
  } catch (const VornError& e) {
    EXPECT_EQ(e.kind(), VornError::Kind::Io);
    EXPECT_EQ(std::string(e.what()), "io error at " + (dir / "missing").string() + ": No such file or directory");
  }
}

TEST(SessionStateDir, FilePrimitives) {
  TempDir dir;
  // Atomic replacement never follows a planted symbolic link and leaves no temporary file.
  auto outside = dir.write("outside", "keep");
  std::filesystem::create_directory(dir / "s");
  std::filesystem::create_symlink(outside, dir / "s/0001.cast");
  write_payload_file_atomic(dir / "s/0001.cast", "new");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "s/0001.cast"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "s"), {}), 1);
  write_payload_file_atomic(dir / "s/0001.cast", "newer");
  {
    std::ifstream in(outside);
    std::string s;
    in >> s;
    EXPECT_EQ(s, "keep");
  }

  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // The link itself is looked at, not its target, so a dangling link counts as present.
  EXPECT_TRUE(path_exists(dir / "dangling"));
  EXPECT_FALSE(path_exists(dir / "absent"));
  dir.write("file", "x");
  // A regular file in the middle of the path is an error, not a plain "absent".
  EXPECT_THROW(path_exists(dir / "file/below"), VornError);

  // The result is an error code, so false means that the removal succeeded.
  EXPECT_FALSE(remove_path(dir / "dangling"));
  EXPECT_TRUE(std::filesystem::exists(dir / "nowhere") == false);
  dir.write("tree/a/b", "x");
  EXPECT_FALSE(remove_path(dir / "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_EQ(remove_path(dir / "tree"), std::errc::no_such_file_or_directory);

  auto a = state_dir_lock(dir / "s");
  EXPECT_EQ(a, state_dir_lock(dir / "s"));
  // The lock goes by path: "t" was never created, yet it has a lock of its own.
  EXPECT_NE(a, state_dir_lock(dir / "t"));
}

TEST(SessionStateDir, ListingsMeetFilesThatComeAndGo) {
  // Readers run while a checkpoint writes chunks: every atomic write makes a temporary file that
  // is renamed away a moment later. A listing that sees its name must not fail on it.
  TempDir dir;
  auto hist = dir / "agent-history";
  dir.write("agent-history/0001.jsonl", "a\n");
  // Other names to read past widen the moment between reading a name and looking at it.
  for (int i = 0; i < 200; ++i) dir.write("agent-history/note-" + std::to_string(i), "");
  std::atomic<bool> stop{false};
  // The writer puts back the same content each time, so whichever version a reader meets, the
  // right answers stay 2 and "a\n".
  std::thread writer([&] {
    while (!stop) write_payload_file_atomic(hist / "0001.jsonl", "a\n");
  });
  int failures = 0;
  for (int i = 0; i < 300 && failures == 0; ++i) {
    try {
      if (next_ordinal(hist, "jsonl") != 2u || jsonl_chunks_for_dir(hist) != "a\n") ++failures;
    } catch (const VornError& e) {
      // Caught inside the loop because an exception leaving the test while the writer is still
      // joinable would end the whole process.
      ADD_FAILURE() << e.what();
      ++failures;
    }
  }
  // Must come before the join, as the writer loops until it sees the flag.
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

TEST(SessionStateDir, CleanupOfPartialRecordingChunks) {
  TempDir dir;
  auto wt = dir / "w/0123456789abc";
  dir.write("session-state/0123456789abc/recording/0002.cast", "x");
  testing::LogCapture logs;
  // The chunk paths are relative to the state directory, which is worked out from the worktree
  // path; the worktree itself need not exist. 0001.cast was never written, and its absence must
  // not be logged.
  cleanup_recording_paths(wt, {"recording/0001.cast", "recording/0002.cast"});
  EXPECT_FALSE(std::filesystem::exists(dir / "session-state/0123456789abc/recording/0002.cast"));
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace vornelith::ruzorivuv::vorn
