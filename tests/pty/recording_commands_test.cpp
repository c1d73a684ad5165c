/*
 * Runs the recording commands by name through the command fixture and compares their replies,
 * error texts and the bytes on disk. The fixture points the app's data directory at a temporary
 * directory, so a tape written to recordings/<session id>/live.cast is what the commands find for
 * that session. Tapes come from the tests themselves or, in the keyframe test, from a spawned
 * terminal. The store test also swaps in a session manager of its own and builds a git worktree,
 * because chunks are looked up through the session. The duration calculation is tested directly,
 * without the fixture.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/recording.hpp"
#include "common/codec.hpp"
#include "session_services/session_services.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "pty/pty_manager.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Json = codec::Json;

// Binary mode keeps every byte as it is on disk, so the result can be compared with a tape byte
// for byte.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The commands answer a recording as a JSON array with one number per byte; the cast turns 255
// back into the byte \xff.
std::string bytes_of(const Json& array) {
  std::string out;
  for (const auto& b : array) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

struct RecordingCommands : testing::CommandTest {
  stdfs::path recordings = tmp_ / "recordings";
  RecordingCommands() {
    app_.data_dir = tmp_.path();
    app_.pty_manager = std::make_shared<pty::PtyManager>();
  }
  // This body runs before the base class is destroyed, so the terminals are shut down while the
  // fixture's members still exist.
  ~RecordingCommands() override { app_.pty_manager->shutdown_all(); }
};

// The duration is the last event's time minus the header's: 102.5 - 100 gives 2500 ms. A line that
// is not JSON is passed over, an event earlier than the header gives 0 rather than a negative
// number, and a header without a numeric timestamp or bytes that are not UTF-8 give no duration.
TEST(RecordingDuration, FromTheHeaderToTheLastEvent) {
  struct Case {
    std::string bytes;
    std::optional<int64_t> ms;
  } cases[] = {
      {"{\"timestamp\":100}\n[100.5,\"o\",\"a\"]\n  [102.5,\"o\",\"b\"]\nnot json\n", 2500},
      {"{\"timestamp\":100}\r\n", 0},
      {"{\"timestamp\":100}\n[99,\"o\",\"a\"]\n", 0},
      {"not a header\n[1,\"o\",\"a\"]\n", std::nullopt},
      {"{\"timestamp\":\"x\"}\n", std::nullopt},
      {"{\"timestamp\":1}\n[2,\"o\",\"\xff\"]\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recording::recording_duration_ms(c.bytes), c.ms) << c.bytes;
}

TEST_F(RecordingCommands, LiveTapeOnlyAndNothingRecorded) {
  // Such ids could name a path other than one session's directory, so they get their own error
  // instead of "Not found".
  for (const char* bad : {"a/b", "..", ""}) {
    EXPECT_EQ(error_of("get_recording_data", {{"session_id", bad}}), "Invalid operation: Invalid session ID") << bad;
  }
  EXPECT_EQ(error_of("get_recording_data", {{"session_id", "s1"}}), "Not found: Recording not found");
  // For a missing tape the info command answers with nulls where the data command fails. Comparing
  // the dumped text fixes the order of the keys too.
  EXPECT_EQ(call("get_recording_info", {{"session_id", "s1"}}).dump(),
            "{\"exists\":false,\"duration_ms\":null,\"file_size\":null}");
  std::string tape = "{\"version\":2,\"timestamp\":10}\n[12.5,\"o\",\"hi\"]\n";
  tmp_.write("recordings/s1/live.cast", tape);
  EXPECT_EQ(bytes_of(call("get_recording_data", {{"session_id", "s1"}})), tape);
  EXPECT_EQ(call("get_recording_info", {{"session_id", "s1"}}).dump(),
            "{\"exists\":true,\"duration_ms\":2500,\"file_size\":" + std::to_string(tape.size()) + "}");
  // Two bytes that are not UTF-8: the size is still reported, only the duration is null.
  tmp_.write("recordings/s2/live.cast", "\xff\xfe");
  EXPECT_EQ(call("get_recording_info", {{"session_id", "s2"}}).dump(),
            "{\"exists\":true,\"duration_ms\":null,\"file_size\":2}");

  auto dest = tmp_ / "out.cast";
  call("export_recording", {{"session_id", "s1"}, {"dest_path", dest.string()}});
  EXPECT_EQ(read_all(dest), tape);
  EXPECT_EQ(bytes_of(call("import_recording", {{"file_path", dest.string()}})), tape);
  EXPECT_TRUE(error_of("import_recording", {{"file_path", (tmp_ / "none.cast").string()}})
                  .starts_with("Not found: Failed to read recording file:"));
}

// One number per byte is answered up to the bound and refused past it, naming the size; the
// refused recording still exports whole.
TEST_F(RecordingCommands, AnswersBytesUpToTheirBoundAndRefusesPastIt) {
  const uint64_t max = recording::kMaxAnsweredRecordingBytes;
  const std::string header = "{\"version\":2,\"timestamp\":10}\n";
  // Builds a tape of exactly `size` bytes from whole event lines, then fills the rest with
  // newlines. With a 29-byte header and 1014-byte lines, a size of 2100 takes two lines (2057
  // bytes) and 43 newlines. `size` must not be below the header's length, or the unsigned
  // subtraction wraps.
  auto tape_of = [&](uint64_t size) {
    std::string line = "[12.5,\"o\",\"" + std::string(1000, 'y') + "\"]\n";
    std::string tape = header;
    while (tape.size() + line.size() <= size) tape += line;
    tape += std::string(size - tape.size(), '\n');
    return tape;
  };
  struct Case {
    uint64_t size;
    bool answered;
  };
  // The bound itself is still answered and one byte more is refused; four times the bound shows
  // that export does not depend on it.
  for (Case c : {Case{max, true}, Case{max + 1, false}, Case{4 * max, false}}) {
    SCOPED_TRACE(c.size);
    std::string tape = tape_of(c.size);
    ASSERT_EQ(tape.size(), c.size);
    tmp_.write("recordings/big/live.cast", tape);
    auto file = tmp_ / "big.cast";
    tmp_.write("big.cast", tape);
    if (c.answered) {
      EXPECT_EQ(bytes_of(call("get_recording_data", {{"session_id", "big"}})), tape);
      EXPECT_EQ(bytes_of(call("import_recording", {{"file_path", file.string()}})), tape);
    } else {
      std::string size = std::to_string(c.size) + " bytes, at most " + std::to_string(max) + " bytes";
      EXPECT_EQ(error_of("get_recording_data", {{"session_id", "big"}}),
                "Invalid operation: The recording is too large to load (" + size +
                    "); export it to a file instead");
      EXPECT_EQ(error_of("import_recording", {{"file_path", file.string()}}),
                "Invalid operation: The recording file is too large to load (" + size +
                    "); export it to a file instead");
    }
    // The size is reported past the bound as well, since this reply does not carry the bytes.
    auto info = call("get_recording_info", {{"session_id", "big"}});
    EXPECT_EQ(info["file_size"], c.size);
    auto dest = tmp_ / "out.cast";
    call("export_recording", {{"session_id", "big"}, {"dest_path", dest.string()}});
    EXPECT_EQ(read_all(dest), tape);
  }
}

// One session, as the session manager would hold it.
struct OneSession : session_services::SessionManagerApi {
  // Only this session's id is found. The other overrides do nothing, as the test needs the lookup
  // alone.
  session_services::SessionInfo session;
  std::optional<session_services::SessionInfo> get_session(const std::string& id) const override {
    if (id == session.id) return session;
    return std::nullopt;
  }
  void persist_session(const session_services::SessionInfo&) override {}
  void insert_session(const session_services::SessionInfo&) override {}
  void initialize_session_transactional_state(const std::string&) override {}
};

TEST_F(RecordingCommands, TheStoreWorktreesChunksComeFirstThenTheLiveTape) {
  const std::string id = "0123456789abc";
  auto db = open_database();
  // The session's project_id below refers to this row.
  db.execute("INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) VALUES ('p1', 'p1', '/p', "
             "'https://example.com/acme/rec.git', 't0', 't0')");
  auto manager = std::make_shared<OneSession>();
  manager->session.id = id;
  manager->session.project_id = "p1";
  app_.session_manager->manager = manager;
  const std::string header = "{\"version\":2,\"timestamp\":10}\n";
  tmp_.write("recordings/" + id + "/live.cast", header + "[13,\"o\",\"live\"]\n");
  // No worktree on disk: the live tape.
  EXPECT_EQ(bytes_of(call("get_recording_data", {{"session_id", id}})), header + "[13,\"o\",\"live\"]\n");

  // The worktree's session state holds a recorded chunk: it comes first, the live tape's events after.
  const auto home = ruzorivuv::repo_path::vornelith_home();
  const auto worktree = home / "w" / id;
  stdfs::create_directories(worktree);
  // The empty commit gives the repository a HEAD, and the name and email on the command line keep
  // it independent of the machine's git settings.
  const std::string setup = "cd '" + worktree.string() +
                            "' && git init -q -b main && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m i";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  stdfs::create_directories(home / "session-state" / id / "recording");
  // The temporary stream closes at the end of this statement, so the chunk is fully on disk before
  // the command reads it.
  std::ofstream(home / "session-state" / id / "recording" / "0001.cast") << header << "[11,\"o\",\"chunk\"]\n";
  // Both files begin with a header, but the joined recording has just one.
  EXPECT_EQ(bytes_of(call("get_recording_data", {{"session_id", id}})),
            header + "[11,\"o\",\"chunk\"]\n[13,\"o\",\"live\"]\n");
}

TEST_F(RecordingCommands, KeyframesGoThroughTheWriterOrStraightOntoTheTape) {
  // With neither a writer nor a tape for the session there is nowhere to put a keyframe.
  EXPECT_EQ(error_of("write_recording_keyframe", {{"session_id", "k1"}, {"data", "x"}}),
            "Not found: Recording not found");
  pty::PtySpawnRequest r;
  r.key = "k1";
  r.command = "cat";
  r.cwd = tmp_.path().string();
  r.agent_type = "shell";
  r.record = true;
  // The same directory as the app's, so the terminal's tape lands where the commands look for it.
  r.data_dir = tmp_.path();
  app_.pty_manager->spawn(r);
  call("write_recording_keyframe", {{"session_id", "k1"}, {"data", "screen-one"}});
  // The tape is read right after this, so the first keyframe must be on disk once the terminal is
  // killed. It also leaves "k1" with a tape but no running terminal for the second keyframe.
  app_.pty_manager->kill("k1");
  auto tape = read_all(recordings / "k1/live.cast");
  // The data is stored as base64 of "screen-one". Only part of the line is matched because its
  // timestamp comes from the real clock.
  EXPECT_NE(tape.find("\"k\",\"c2NyZWVuLW9uZQ==\""), std::string::npos) << tape;
  call("write_recording_keyframe", {{"session_id", "k1"}, {"data", "screen-two"}});
  tape = read_all(recordings / "k1/live.cast");
  // The closing bracket and newline are matched too: an append straight to the file must leave a
  // whole line.
  EXPECT_NE(tape.find("\"k\",\"c2NyZWVuLXR3bw==\"]\n"), std::string::npos) << tape;
}

}  // namespace
}  // namespace vornelith::commands
