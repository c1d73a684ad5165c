// The live workspace replay over a real store: the line the worktree lands on, the overlay, the
// Claude Code conversation seeded for the new worktree, and the terminal streams copied (the
// legacy files only read).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "migrate/live_workspace.hpp"
#include "migrate/state.hpp"
#include "pty/line_capture.hpp"
#include "pty/recording_tape.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;

const char* kLegacy = "aaaaaaaa-0000-0000-0000-000000000001";
const std::string kShort = short_sid_from_uuid(kLegacy);

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(LiveStreams, TapeAndLineHistoryCopiedUnderTheShortId) {
  const struct {
    const char* name;
    bool tape, history, old_destination_tape;
  } cases[] = {
      {"both", true, true, false},
      {"tape missing, history present", false, true, false},
      {"destination tape replaced", true, false, true},
      {"nothing there", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vornelith::testing::TempDir tmp;
    const auto data = tmp.path();
    const auto rec = data / "recordings";
    const auto src_tape = pty::recording::live_tape_path(rec, kLegacy);
    const auto dst_tape = pty::recording::live_tape_path(rec, kShort);
    const auto src_hist = pty::line_capture::history_path(data, kLegacy);
    const auto dst_hist = pty::line_capture::history_path(data, kShort);
    if (c.tape) {
      tmp.write(stdfs::relative(src_tape, data).string(), "{\"version\":2}\n[0.1,\"o\",\"hi\"]\n");
      stdfs::permissions(src_tape, stdfs::perms(0640));
    }
    if (c.history) tmp.write(stdfs::relative(src_hist, data).string(), "{\"ts\":1,\"text\":\"ls\"}\n");
    if (c.old_destination_tape) tmp.write(stdfs::relative(dst_tape, data).string(), "old tape of another run");

    relocate_live_terminal_streams(kLegacy, kShort, data);

    if (c.tape) {
      EXPECT_EQ(fs::read_file(dst_tape), fs::read_file(src_tape));
      EXPECT_EQ(mode_of(dst_tape), 0640u);
      EXPECT_TRUE(stdfs::exists(src_tape)) << "the legacy tape is copied, not moved";
    } else if (!c.old_destination_tape) {
      EXPECT_FALSE(stdfs::exists(dst_tape));
    }
    EXPECT_EQ(stdfs::exists(dst_hist), c.history);
    if (c.history) {
      EXPECT_EQ(fs::read_file(dst_hist), "{\"ts\":1,\"text\":\"ls\"}\n");
      EXPECT_TRUE(stdfs::exists(src_hist));
    }
  }
}

TEST(LiveStreams, UncreatableDestinationNamesTheDirectory) {
  vornelith::testing::TempDir tmp;
  const auto src = tmp.write("a.cast", "x");
  tmp.write("blocker", "a file where a directory must go");
  try {
    copy_legacy_live_stream(src, tmp / "blocker/sub/b.cast");
    FAIL() << "no error";
  } catch (const MigrateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create " + (tmp / "blocker/sub").string() + ": ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vornelith::migrate
