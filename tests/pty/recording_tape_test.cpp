#include "pty/recording_tape.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "events/events.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "support/capture_file.hpp"
#include "support/memory_bound.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::pty::recording {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

constexpr int64_t kStartMs = 1'700'000'000'000;
const std::string kHeaderAt0 =
    R"({"version":2,"width":80,"height":24,"timestamp":1700000000,"title":"Session s1","env":{"TERM":"xterm-256color"},"agent_type":"claude-code"})"
    "\n";

std::string bytes_of(const CaptureReply::Outcome& out) { return testing::capture_bytes(out.chunk); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Waits (bounded) until `pred` holds; the writer runs on a thread of its own.
template <class F>
bool eventually(F pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct TapeTest : ::testing::Test {
  TempDir tmp;
  stdfs::path dir = tmp / "recordings";
  std::shared_ptr<std::atomic<int64_t>> now_ms = std::make_shared<std::atomic<int64_t>>(kStartMs);

  // A writer that rewrites its tape only while `gate` is free: a test holding it keeps the writer
  // stuck in its rotation.
  RecordingConfig gated_config(std::mutex& gate) {
    auto c = config();
    c.rewrite = [&gate](const stdfs::path& tape, std::string_view bytes) {
      std::lock_guard pass(gate);
      rewrite_live_tape(tape, bytes);
    };
    return c;
  }
  RecordingConfig config(const std::string& key = "s1") {
    RecordingConfig c;
    c.key = key;
    c.agent_type = "claude-code";
    c.recordings_dir = dir;
    c.cols = 80;
    c.rows = 24;
    c.clock = [clock = now_ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock->load())); };
    c.idle_flush = 1h;  // flushes only where a test asks for them
    c.retry_pause = 0ms;
    return c;
  }
  std::string tape(const std::string& key = "s1") { return fs::read_file(live_tape_path(dir, key)); }

  CaptureReply::Outcome capture(RecordingHandle& h) {
    auto reply = std::make_shared<CaptureReply>();
    EXPECT_TRUE(h.send(CaptureRequest{reply}));
    CaptureReply::Outcome out;
    EXPECT_EQ(reply->wait(10s, out), CaptureReply::Wait::Answered);
    return out;
  }
};

TEST(RecordingKeys, EncodeToTheirTapePaths) {
  const stdfs::path d = "/r";
  struct Case {
    std::string key;
    std::string path;
  } cases[] = {
      {"abc", "/r/abc/live.cast"},
      {"abc::guest:7", "/r/abc%3A%3Aguest%3A7.cast"},
      {"s-1_x::shell:2", "/r/s-1_x%3A%3Ashell%3A2.cast"},
      {std::string(128, 'a'), "/r/" + std::string(128, 'a') + "/live.cast"},
      {"a/b", "/r/__invalid_session_id__/live.cast"},
      {"a..b", "/r/__invalid_session_id__/live.cast"},
      {"..", "/r/__invalid_session_id__/live.cast"},
      {"a%3Ab", "/r/__invalid_session_id__/live.cast"},
      {"a b", "/r/__invalid_session_id__/live.cast"},
      {"caf\xc3\xa9", "/r/__invalid_session_id__/live.cast"},
      {std::string(129, 'a'), "/r/__invalid_session_id__/live.cast"},
      {"", "/r/__invalid_session_id__/live.cast"},
      {"a/b::guest:1", "/r/__invalid_session_id__.cast"},
      {"a b::shell:1", "/r/__invalid_session_id__.cast"},
  };
  for (const auto& c : cases) EXPECT_EQ(live_tape_path(d, c.key), stdfs::path(c.path)) << c.key;
}

TEST_F(TapeTest, ANewTapeHoldsTheHeaderAndChapterOne) {
  *now_ms = kStartMs + 123;
  auto h = start_recording(config());
  h.close();
  EXPECT_EQ(tape(), kHeaderAt0 + "[1700000000.123,\"c\",\"Chapter 1\"]\n");
  auto header = nlohmann::ordered_json::parse(lines_of(tape())[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : header.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "width", "height", "timestamp", "title", "env", "agent_type"}));
}

TEST_F(TapeTest, StartingAgainAppendsTheNextChapterWithoutASecondHeader) {
  start_recording(config()).close();
  *now_ms += 1000;
  start_recording(config()).close();
  *now_ms += 1000;
  start_recording(config()).close();
  auto lines = lines_of(tape());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0] + "\n", kHeaderAt0);
  EXPECT_EQ(lines[2], "[1700000001.000,\"c\",\"Chapter 2\"]");
  EXPECT_EQ(lines[3], "[1700000002.000,\"c\",\"Chapter 3\"]");
}

TEST_F(TapeTest, RecordsEveryEventKindAsItsLine) {
  const std::string raw("\xff\xfe\x1b[31m\xe2\x82", 9);  // not valid UTF-8, ends mid-sequence
  struct Case {
    RecordingEvent event;
    std::string line;
  } cases[] = {
      {Output{raw}, "[1700000000.000,\"o\",\"" + base64_encode(raw) + "\"]"},
      {Input{"ls\r"}, "[1700000000.000,\"i\",\"bHMN\"]"},
      {State{"permission"}, "[1700000000.000,\"s\",\"permission\"]"},
      {Resize{120, 40}, R"([1700000000.000,"r","{\"cols\":120,\"rows\":40}"])"},
      {Keyframe{std::string("\0k", 2)}, "[1700000000.000,\"k\",\"AGs=\"]"},
  };
  for (auto& c : cases) {
    TempDir own;
    dir = own / "recordings";
    auto h = start_recording(config());
    ASSERT_TRUE(h.send(c.event));
    h.close();
    auto lines = lines_of(tape());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.line);
    // The resize line's data is itself the JSON text of the new size.
    auto parsed = nlohmann::json::parse(lines[2]);
    if (parsed[1] == "o") {
      EXPECT_EQ(base64_decode(parsed[2].get<std::string>()), raw);
    }
    if (parsed[1] == "r") {
      EXPECT_EQ(nlohmann::json::parse(parsed[2].get<std::string>())["cols"], 120);
    }
  }
}

TEST_F(TapeTest, CaptureCutsTheTapeAndStartsANewHeaderWithTheCurrentSize) {
  auto cfg = config();
  cfg.events = std::make_shared<events::EventHub>();
  auto rx = cfg.events->channel().subscribe();
  auto h = start_recording(cfg);
  h.send(Output{"hello"});
  h.send(Resize{100, 30});
  // Times are taken as the writer handles each event: move the clock once both are written.
  ASSERT_TRUE(rx->recv(10s));
  ASSERT_TRUE(rx->recv(10s));
  *now_ms += 5'500;
  auto out = capture(h);
  ASSERT_TRUE(out.chunk) << out.error;
  auto chunk = lines_of(bytes_of(out));
  ASSERT_EQ(chunk.size(), 4u);
  EXPECT_EQ(chunk[0] + "\n", kHeaderAt0);
  EXPECT_EQ(chunk[3], R"([1700000000.000,"r","{\"cols\":100,\"rows\":30}"])");
  // Until the next event the tape holds only the new header, stamped at the rotation.
  const std::string rotated =
      R"({"version":2,"width":100,"height":30,"timestamp":1700000005,"title":"Session s1","env":{"TERM":"xterm-256color"},"agent_type":"claude-code"})"
      "\n";
  EXPECT_EQ(tape(), rotated);
  EXPECT_EQ(read_recording_start_ms(dir, "s1"), 1'700'000'005'000);
  // The writer keeps appending after the new header.
  h.send(Output{"x"});
  h.close();
  EXPECT_EQ(tape(), rotated + "[1700000005.500,\"o\",\"eA==\"]\n");
}

TEST_F(TapeTest, OutputPastTheLimitDropsTheOldestAndTheTapeSaysSo) {
  auto cfg = config();
  cfg.max_tape_bytes = 4096;
  auto h = start_recording(cfg);
  // 400 lines of output, each about 150 bytes: fourteen times the limit.
  for (int i = 0; i < 400; ++i) h.send(Output{"output " + std::to_string(i) + std::string(90, '.')});
  auto out = capture(h);
  ASSERT_TRUE(out.chunk) << out.error;
  const auto lines = lines_of(bytes_of(out));
  EXPECT_LE(out.chunk->size(), cfg.max_tape_bytes + 256);
  // Still a recording its readers take: the header first, then event lines whose output decodes;
  // the newest output kept, the oldest gone, and a line saying how much went.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", kHeaderAt0);
  std::string shown;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto event = nlohmann::json::parse(lines[i]);
    ASSERT_TRUE(event.is_array() && event.size() == 3) << lines[i];
    if (event[1] == "o") shown += base64_decode(event[2].get<std::string>()).value_or("?") + "|";
  }
  EXPECT_NE(shown.find("bytes of older output were dropped from this recording"), std::string::npos) << shown;
  EXPECT_NE(shown.find("output 399."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("output 0."), std::string::npos) << shown;
  // The store's own form of a chunk takes it and gives it back unchanged.
  EXPECT_EQ(ruzorivuv::recording_codec::expand_recording_chunk(ruzorivuv::recording_codec::compact_recording_chunk(bytes_of(out))),
            bytes_of(out));
  h.close();
  // A tape larger than any limit, left from before one, is read line by line to count its
  // chapters: the next start is chapter 2.
  std::string big = kHeaderAt0 + "[1700000000.000,\"c\",\"Chapter 1\"]\n";
  const std::string line = "[1700000000.000,\"o\",\"" + std::string(1 << 16, 'A') + "\"]\n";
  while (big.size() < (8u << 20)) big += line;
  fs::atomic_write(live_tape_path(dir, "s1"), big);
  start_recording(config()).close();
  const auto again = lines_of(tape());
  EXPECT_EQ(again.back(), "[1700000000.000,\"c\",\"Chapter 2\"]");
  // Cut where no writer holds it (a checkpoint of a terminal not running), and by a writer
  // started on it: the header first, then the line telling what went, within the limit.
  struct Case {
    const char* name;
    std::function<void()> cut;
    uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"no writer", [&] { EXPECT_TRUE(bound_live_tape(live_tape_path(dir, "s1"), "s1", 1 << 20)); }, 1 << 20},
      {"a writer starting", [&] {
         auto small = config();
         small.max_tape_bytes = 1 << 18;
         start_recording(small).close();
       }, 1 << 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::atomic_write(live_tape_path(dir, "s1"), big);
    c.cut();
    const std::string cut = tape();
    EXPECT_LE(cut.size(), c.limit + (1 << 17));
    const auto cut_lines = lines_of(cut);
    ASSERT_GE(cut_lines.size(), 2u);
    EXPECT_EQ(cut_lines[0] + "\n", kHeaderAt0);
    const auto note = nlohmann::json::parse(cut_lines[1]);
    EXPECT_NE(base64_decode(note[2].get<std::string>()).value_or("").find("bytes of older output were dropped"),
              std::string::npos);
  }
  EXPECT_FALSE(bound_live_tape(dir / "no-such.cast", "s1"));
}

TEST_F(TapeTest, ACaptureWaitsForAWriterThatGoesOnAndGivesUpOnAStalledOne) {
  // The writer stuck in its rotation until the test lets it go.
  std::mutex gate;
  std::unique_lock held(gate);
  auto cfg = gated_config(gate);
  auto h = start_recording(cfg);
  for (int i = 0; i < 10; ++i) h.send(Output{"before " + std::to_string(i)});
  const auto sender = h.sender();
  {
    // Progress seen at each look, many times the limit long: waited for; the writer let go on
    // the fifth look answers.
    auto reply = std::make_shared<CaptureReply>();
    ASSERT_TRUE(h.send(CaptureRequest{reply}));
    int looks = 0;
    auto progress = [&]() -> uint64_t {
      if (++looks == 5) held.unlock();
      return static_cast<uint64_t>(looks);
    };
    CaptureReply::Outcome out;
    EXPECT_EQ(reply->wait(20ms, out, progress), CaptureReply::Wait::Answered);
    ASSERT_TRUE(out.chunk) << out.error;
    EXPECT_NE(bytes_of(out).find(base64_encode("before 9")), std::string::npos);
    EXPECT_GE(sender.handled(), 11u) << "the writer counts what it handled";
  }
  held.lock();
  h.send(Output{"after"});
  // No progress: the writer handles nothing while stuck, and the wait gives up after the limit.
  auto reply = std::make_shared<CaptureReply>();
  ASSERT_TRUE(h.send(CaptureRequest{reply}));
  ASSERT_TRUE(eventually([&] { return sender.handled() >= 13u; }));
  CaptureReply::Outcome out;
  EXPECT_EQ(reply->wait(200ms, out, [&] { return sender.handled(); }), CaptureReply::Wait::TimedOut);
  held.unlock();
  h.close();
  // The chunk nobody took went back: nothing of the tape is lost.
  EXPECT_NE(tape().find(base64_encode("after")), std::string::npos);
}

TEST_F(TapeTest, OutputWaitsWhileEightMebibytesAreQueuedForAWriterBehindAndNothingIsLost) {
  // The writer held in a rotation; the terminal goes on sending 1 MiB pieces of output meanwhile.
  std::mutex gate;
  std::unique_lock held(gate);
  auto cfg = gated_config(gate);
  // Past this the tape drops its oldest output and says so: the terminal sends more than it.
  cfg.max_tape_bytes = 16u << 20;
  auto h = start_recording(cfg);
  auto reply = std::make_shared<CaptureReply>();
  ASSERT_TRUE(h.send(CaptureRequest{reply}));
  ASSERT_TRUE(eventually([&] { return h.sender().handled() >= 1u; })) << "the writer took the request";
  constexpr int kPieces = 24;
  // Each piece begins with a 9-byte mark, so that its base64 begins with the mark's own.
  auto mark = [](int i) { return fmt::format("piece-{:02}|", i); };
  std::atomic<int> sent{0};
  std::jthread terminal([&] {
    for (int i = 0; i < kPieces; ++i) {
      EXPECT_TRUE(h.send(Output{mark(i) + std::string((1u << 20) - 9, static_cast<char>('a' + i % 26))}));
      ++sent;
    }
  });
  // The bound holds: eight pieces queued, the ninth waits, and goes on waiting.
  ASSERT_TRUE(eventually([&] { return sent.load() >= 8; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent.load(), 8) << "output queued past the bound while the writer was behind";
  held.unlock();
  terminal.join();
  EXPECT_EQ(sent.load(), kPieces);
  CaptureReply::Outcome cut;
  ASSERT_EQ(reply->wait(10s, cut), CaptureReply::Wait::Answered);
  h.close();
  // Nothing went without a word: the newest pieces are on the tape in order, and the line saying
  // how many bytes were dropped stands where the oldest were.
  const std::string live = tape();
  size_t at = 0;
  for (int i = kPieces - 4; i < kPieces; ++i) {
    const size_t found = live.find(base64_encode(mark(i)), at);
    ASSERT_NE(found, std::string::npos) << "piece " << i << " is missing";
    at = found;
  }
  const auto lines = lines_of(live);
  ASSERT_GE(lines.size(), 2u);
  const auto note = nlohmann::json::parse(lines[1]);
  EXPECT_NE(base64_decode(note[2].get<std::string>()).value_or("").find("bytes of older output were dropped"),
            std::string::npos)
      << lines[1];
  EXPECT_LE(live.size(), cfg.max_tape_bytes + (2u << 20));
}

TEST_F(TapeTest, RollBackPutsTheChunkBeforeWhatCameSince) {
  auto h = start_recording(config());
  h.send(Output{"before"});
  auto out = capture(h);
  ASSERT_TRUE(out.chunk);
  *now_ms += 1000;
  h.send(Input{"y"});
  h.send(State{"working"});
  auto reply = std::make_shared<RestoreReply>();
  ASSERT_TRUE(h.send(RestoreRequest{out.chunk, reply}));
  EXPECT_TRUE(reply->wait(10s));
  h.send(State{"idle"});
  h.close();
  EXPECT_EQ(tape(), bytes_of(out) +
                        "[1700000001.000,\"i\",\"eQ==\"]\n"
                        "[1700000001.000,\"s\",\"working\"]\n"
                        "[1700000001.000,\"s\",\"idle\"]\n");
}

TEST_F(TapeTest, RollBackCopiesALongTailInPiecesBehindTheChunk) {
  auto h = start_recording(config());
  h.send(Output{"before"});
  auto out = capture(h);
  ASSERT_TRUE(out.chunk);
  // What came since is several copy pieces long, its lines longer than a piece too.
  for (int i = 0; i < 3; ++i) h.send(Output{std::string(1536 * 1024, static_cast<char>('k' + i))});
  auto reply = std::make_shared<RestoreReply>();
  ASSERT_TRUE(h.send(RestoreRequest{out.chunk, reply}));
  EXPECT_TRUE(reply->wait(10s));
  h.close();
  std::string expected = bytes_of(out);
  for (int i = 0; i < 3; ++i)
    expected += "[1700000000.000,\"o\",\"" + base64_encode(std::string(1536 * 1024, static_cast<char>('k' + i))) + "\"]\n";
  EXPECT_TRUE(tape() == expected) << tape().size() << " bytes, " << expected.size() << " expected";
}

// A flood's tape of tens of mebibytes: the cut hands over its file, the store's writer compacts
// and proves it from that file, and a roll-back puts it back behind what came since; none of them
// holds the tape in memory, and no byte goes missing.
TEST_F(TapeTest, ATapeOfTensOfMebibytesIsCutStoredAndPutBackWithoutBeingHeldInMemory) {
  auto h = start_recording(config());
  // 40 MiB of output in 64 KiB reads, no two alike: a tape of more than 50 MiB.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  std::string piece(64u << 10, '\0');
  for (int i = 0; i < 640; ++i) {
    for (char& c : piece) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(' ' + state % 95);
    }
    ASSERT_TRUE(h.send(Output{piece}));
  }
  piece = {};
  ASSERT_TRUE(eventually([&] { return h.sender().handled() >= 640u; }));
  const uint64_t start = static_cast<uint64_t>(testing::resident_kib()) * 1024;
  CaptureReply::Outcome out;
  uint64_t cut_peak = 0;
  {
    testing::MemoryWatch watch(::getpid());
    out = capture(h);
    cut_peak = std::max(watch.most(), static_cast<uint64_t>(testing::resident_kib()) * 1024);
  }
  ASSERT_TRUE(out.chunk) << out.error;
  const uint64_t size = out.chunk->size();
  ASSERT_GT(size, 50u << 20);
  EXPECT_LT(cut_peak - std::min(cut_peak, start), size / 8) << "the cut held the tape in memory";
  // Stored as the store keeps chunks, from the file in pieces.
  TempDir store;
  const stdfs::path worktree = store / "w" / "0123456789abc";
  uint64_t store_peak = 0;
  {
    testing::MemoryWatch watch(::getpid());
    EXPECT_EQ(ruzorivuv::vorn::write_recording_chunk(worktree,
                                                     ruzorivuv::recording_codec::ChunkSource::file(out.chunk->fd(), size)),
              ruzorivuv::vorn::WrittenChunks{"recording/0001.cast"});
    store_peak = watch.most();
  }
  // Output no two pieces of which are alike is all distinct frames, which the proof's expansion
  // of the stored plan holds (one copy of the tape's size), beside the compressor's 40 MiB; the
  // tape itself, or its compacted form, held whole would be one copy more. The sanitizers hold
  // what is freed for a while: there only the floods' bound holds.
  const uint64_t store_bound = testing::kSanitized ? testing::kMemoryGrowthBound : size + (64u << 20);
  EXPECT_LT(store_peak - std::min(store_peak, start), store_bound)
      << "the store's writer held the tape in memory";
  // Output since the cut, then the checkpoint fails: the chunk goes back in front of it.
  h.send(Output{"since the cut"});
  auto reply = std::make_shared<RestoreReply>();
  ASSERT_TRUE(h.send(RestoreRequest{out.chunk, reply}));
  EXPECT_TRUE(reply->wait(30s));
  h.close();
  const std::string chunk = bytes_of(out);
  EXPECT_EQ(chunk.size(), size);
  const std::string stored =
      fs::read_file(ruzorivuv::vorn::session_state_dir_for_worktree(worktree) / "recording" / "0001.cast");
  EXPECT_TRUE(ruzorivuv::recording_codec::expand_recording_chunk(stored) == chunk) << "the stored chunk differs";
  EXPECT_TRUE(tape() == chunk + "[1700000000.000,\"o\",\"" + base64_encode("since the cut") + "\"]\n")
      << "bytes were lost in the roll-back";
  EXPECT_FALSE(stdfs::exists(out.chunk->path())) << "the restored cut file stayed behind";
}

// A cut file a checkpoint never finished with (the program ended first) goes back in front of
// the tape when a writer next starts on it; one a checkpoint still holds stays where it is.
TEST_F(TapeTest, ACutFileLeftBehindGoesBackInFrontOfTheTapeAtTheNextStart) {
  auto h = start_recording(config());
  h.send(Output{"cut"});
  auto out = capture(h);
  ASSERT_TRUE(out.chunk) << out.error;
  const std::string chunk = bytes_of(out);
  *now_ms += 1000;
  h.send(Output{"after"});
  h.close();
  const stdfs::path cut = out.chunk->path();
  EXPECT_EQ(cut.parent_path(), live_tape_path(dir, "s1").parent_path());
  EXPECT_EQ(stdfs::status(cut).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  const std::string after = "[1700000001.000,\"o\",\"YWZ0ZXI=\"]\n";
  // Still held: the next start leaves it alone.
  start_recording(config()).close();
  EXPECT_TRUE(stdfs::exists(cut));
  EXPECT_EQ(tape().find(base64_encode("cut")), std::string::npos);
  // Let go without being stored or put back, as a crash leaves it: the next start puts it back.
  out.chunk.reset();
  start_recording(config()).close();
  EXPECT_FALSE(stdfs::exists(cut));
  // (The start while it was held counted the chapters of the cut tape alone.)
  EXPECT_EQ(tape(), chunk + after + "[1700000001.000,\"c\",\"Chapter 1\"]\n[1700000001.000,\"c\",\"Chapter 3\"]\n");
  // Two left behind go back in the order they were cut, each before what came after it.
  TempDir own;
  dir = own / "recordings";
  *now_ms = kStartMs;
  auto again = start_recording(config());
  again.send(Output{"one"});
  auto first = capture(again);
  again.send(Output{"two"});
  auto second = capture(again);
  again.send(Output{"three"});
  again.close();
  const std::string one = bytes_of(first), two = bytes_of(second);
  first.chunk.reset();
  second.chunk.reset();
  EXPECT_EQ(recover_captures(live_tape_path(dir, "s1")), 2u);
  const auto lines = lines_of(tape());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0] + "\n", kHeaderAt0);
  EXPECT_EQ(lines[2], "[1700000000.000,\"o\",\"b25l\"]");
  EXPECT_EQ(lines[3], "[1700000000.000,\"o\",\"dHdv\"]");
  EXPECT_EQ(lines[4], "[1700000000.000,\"o\",\"dGhyZWU=\"]");
  EXPECT_EQ(recover_captures(live_tape_path(dir, "s1")), 0u);
}

TEST_F(TapeTest, CutChunksAndTheLiveTapeJoinIntoOneRecordingInTheStore) {
  auto h = start_recording(config());
  h.send(Output{"one"});
  auto first = capture(h);
  h.send(Output{"two"});
  auto second = capture(h);
  h.send(Output{"live"});
  h.close();
  ASSERT_TRUE(first.chunk && second.chunk);
  // The compacted form the store keeps gives the chunk back exactly.
  EXPECT_EQ(ruzorivuv::recording_codec::expand_recording_chunk(
                ruzorivuv::recording_codec::compact_recording_chunk(bytes_of(second))),
            bytes_of(second));
  auto joined = ruzorivuv::vorn::assemble_recording({{1, bytes_of(first)}, {2, bytes_of(second)}}, tape());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, kHeaderAt0 +
                         "[1700000000.000,\"c\",\"Chapter 1\"]\n"
                         "[1700000000.000,\"o\",\"b25l\"]\n"
                         "[1700000000.000,\"o\",\"dHdv\"]\n"
                         "[1700000000.000,\"o\",\"bGl2ZQ==\"]\n");
}

TEST_F(TapeTest, AChunkNobodyTookGoesBackOnTheTape) {
  auto h = start_recording(config());
  h.send(Output{"kept"});
  auto reply = std::make_shared<CaptureReply>();
  CaptureReply::Outcome ignored;
  ASSERT_EQ(reply->wait(0ms, ignored), CaptureReply::Wait::TimedOut);  // the requester gave up
  h.send(CaptureRequest{reply});
  h.send(Output{"after"});
  h.close();
  auto lines = lines_of(tape());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0] + "\n", kHeaderAt0);
  EXPECT_EQ(lines[2], "[1700000000.000,\"o\",\"a2VwdA==\"]");
  EXPECT_EQ(lines[3], "[1700000000.000,\"o\",\"YWZ0ZXI=\"]");
}

TEST_F(TapeTest, FailedRotationsPutTheCapturedBytesBackOrReportWhyNot) {
  struct Case {
    const char* name;
    bool truncate_on_fail;   // a failing rewrite leaves an empty tape in place
    bool put_back_fails;     // and the cut file cannot take the tape's name again
    std::string error_end;
  } cases[] = {
      {"header twice", false, false, "; restored captured bytes"},
      {"torn, renamed back", true, false, "; restored captured bytes"},
      {"torn and not renamed back", true, true, "restoring captured bytes also failed: disk full #3"},
  };
  const std::string original = kHeaderAt0 + "[1700000000.000,\"c\",\"Chapter 1\"]\n[1700000000.000,\"o\",\"YQ==\"]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    dir = own / "recordings";
    auto cfg = config();
    auto calls = std::make_shared<int>(0);
    cfg.rewrite = [calls, c](const stdfs::path& path, std::string_view bytes) {
      if (++*calls <= 2) {
        if (c.truncate_on_fail) fs::atomic_write(path, "");
        throw std::runtime_error("disk full #" + std::to_string(*calls));
      }
      rewrite_live_tape(path, bytes);
    };
    cfg.put_back = [calls, c](const stdfs::path& from, const stdfs::path& to) {
      if (c.put_back_fails) throw std::runtime_error("disk full #" + std::to_string(++*calls));
      stdfs::rename(from, to);
    };
    auto h = start_recording(cfg);
    h.send(Output{"a"});
    auto out = capture(h);
    EXPECT_FALSE(out.chunk);
    EXPECT_EQ(out.error.rfind("rotate header re-write failed: disk full #2 (first attempt: disk full #1)", 0), 0u)
        << out.error;
    EXPECT_NE(out.error.find(c.error_end), std::string::npos) << out.error;
    const std::string before = tape();
    h.send(Output{"b"});
    h.close();
    if (c.put_back_fails) {
      // The tape lost its header: the next event starts it again with a fresh one; the cut
      // stretch waits in its own file and goes back in front at the next start, nothing lost.
      EXPECT_EQ(before, "");
      EXPECT_EQ(tape(), kHeaderAt0 + "[1700000000.000,\"o\",\"Yg==\"]\n");
      start_recording(config()).close();
      EXPECT_EQ(tape(), original + "[1700000000.000,\"o\",\"Yg==\"]\n[1700000000.000,\"c\",\"Chapter 2\"]\n");
    } else {
      EXPECT_EQ(before, original);
      EXPECT_EQ(tape(), before + "[1700000000.000,\"o\",\"Yg==\"]\n");
    }
    // No cut file is left behind either way.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(live_tape_path(dir, "s1").parent_path()), {}), 1) << "files";
  }
}

// The disk fills while the terminal prints: what could not be written is lost, but not the
// writer. The terminal goes on, the tape keeps only whole lines, the first write that succeeds
// again says how much was lost, the next chunk names it once, and recording goes on.
TEST_F(TapeTest, AFailedWriteLosesItsLinesAndTheRecordingGoesOnOnceWritesSucceed) {
  auto cfg = config();
  auto full = std::make_shared<std::atomic<bool>>(false);
  cfg.append = [full](int fd, std::string_view bytes) {
    if (*full) {
      // Half of it written, as a full disk may take a part.
      [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size() / 2);
      throw std::system_error(ENOSPC, std::generic_category(), "write");
    }
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  };
  auto h = start_recording(cfg);
  const std::string before = tape();
  *full = true;
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(h.send(Output{"b"})) << "the terminal's output was refused";
  ASSERT_TRUE(eventually([&] { return h.sender().handled() >= 256; }));
  // An event counts as handled once buffered: the failed write may still be being cut back.
  (void)eventually([&] { return tape() == before; });
  EXPECT_EQ(tape(), before) << "a failed write left part of its lines";
  *full = false;
  EXPECT_TRUE(h.send(Output{"c"}));
  const std::string lost = "7168 bytes of this recording could not be written: write: No space left on device";
  auto out = capture(h);
  ASSERT_TRUE(out.chunk) << out.error;
  EXPECT_EQ(out.chunk->unrecorded(),
            "7168 bytes of the terminal's recording could not be written: write: No space left on device");
  const auto lines = lines_of(bytes_of(out));
  ASSERT_EQ(lines.size(), 4u) << bytes_of(out);
  EXPECT_EQ(lines[2] + "\n", format_event_line(std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs)),
                                                EventCode::Output, base64_encode("\r\n[" + lost + "]\r\n")));
  EXPECT_EQ(lines[3], R"([1700000000.000,"o","Yw=="])");
  // Named once: the next chunk lost nothing.
  h.send(Output{"d"});
  auto next = capture(h);
  ASSERT_TRUE(next.chunk) << next.error;
  EXPECT_EQ(next.chunk->unrecorded(), "");
  EXPECT_EQ(lines_of(bytes_of(next)).back(), R"([1700000000.000,"o","ZA=="])");
}

TEST_F(TapeTest, FlushesAtEvery256thEventAndEmitsEachLine) {
  auto cfg = config();
  cfg.events = std::make_shared<events::EventHub>();
  auto rx = cfg.events->channel().subscribe();
  auto h = start_recording(cfg);
  const size_t start_size = tape().size();
  for (int i = 0; i < 255; ++i) h.send(Output{"a"});
  for (int i = 0; i < 255; ++i) {
    auto item = rx->recv(10s);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "recording:event:s1");
    EXPECT_EQ(item->payload_json, R"("[1700000000.000,\"o\",\"YQ==\"]\n")");
  }
  // 255 short lines still sit in the writer's buffer.
  EXPECT_EQ(tape().size(), start_size);
  h.send(Output{"a"});
  EXPECT_TRUE(eventually([&] { return lines_of(tape()).size() == 2 + 256; }));
}

TEST_F(TapeTest, FlushesOnceTheTapeIsIdle) {
  auto cfg = config();
  cfg.idle_flush = 5ms;
  auto h = start_recording(cfg);
  h.send(Output{"burst"});
  h.send(Output{"burst"});
  EXPECT_TRUE(eventually([&] { return lines_of(tape()).size() == 4; }));
}

TEST_F(TapeTest, AStoppedWriterRefusesFurtherEventsAndRequests) {
  auto h = start_recording(config());
  h.send(Stop{});
  h.join();
  EXPECT_FALSE(h.send(Output{"late"}));
  EXPECT_EQ(lines_of(tape()).size(), 2u);
}

TEST_F(TapeTest, StartFailsWhenTheDirectoryCannotBeMade) {
  tmp.write("recordings", "a file where the directory belongs");
  try {
    start_recording(config());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Internal);
    EXPECT_EQ(e.message().rfind("Failed to create recording dir: ", 0), 0u) << e.message();
  }
}

TEST_F(TapeTest, StartTimeComesFromAnIntegerHeaderTimestamp) {
  struct Case {
    std::string first_line;
    std::optional<int64_t> ms;
  } cases[] = {
      {R"({"version":2,"timestamp":1700000000})", 1'700'000'000'000},
      {R"(  {"timestamp":0}  )", 0},
      {R"({"timestamp":-5})", -5000},
      {R"({"timestamp":1700000000.5})", std::nullopt},
      {R"({"timestamp":"1700000000"})", std::nullopt},
      {R"({"timestamp":9223372036854775807})", std::nullopt},
      {R"({"timestamp":18446744073709551615})", std::nullopt},
      {R"({"version":2})", std::nullopt},
      {R"([1700000000.000,"o","YQ=="])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    tmp.write("recordings/s1/live.cast", c.first_line + "\n[1.000,\"o\",\"YQ==\"]\n");
    EXPECT_EQ(read_recording_start_ms(dir, "s1"), c.ms) << c.first_line;
  }
  EXPECT_EQ(read_recording_start_ms(dir, "missing"), std::nullopt);
}

TEST_F(TapeTest, DeletingASessionsRecordingsTakesItsFamilyOnly) {
  for (const char* f : {"s1/live.cast", "s1.cast", "s1.cast.watermark", "s1%3A%3Aguest%3A2.cast", "s1::shell:1.cast",
                        "s10.cast", "s1%3A%3Anotes.txt", "s2/live.cast"}) {
    tmp.write(std::string("recordings/") + f, "x");
  }
  EXPECT_EQ(delete_session_recordings(dir, ""), 0u);
  EXPECT_EQ(delete_session_recordings(dir, "s1"), 5u);
  std::vector<std::string> left;
  for (auto& e : stdfs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"s1%3A%3Anotes.txt", "s10.cast", "s2"}));
  EXPECT_EQ(delete_session_recordings(tmp / "nowhere", "s1"), 0u);
}

}  // namespace
}  // namespace vornelith::pty::recording
