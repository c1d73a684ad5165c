// Runs `cat` of a generated 25 MiB file through the terminal engine as every real terminal runs
// (pseudo-terminal, reader, scrollback, state detector, the recording tape on disk, "pty:data:"
// and "recording:event:" events on the event bus with a subscriber taking them) beside `cat`
// of the same file through a bare pseudo-terminal (4096-byte reads, nothing done with them): the
// kernel's terminal layer alone, which bounds what the engine can reach. Alternating rounds; prints
// the medians and the engine's rate over the bare one's (target: at least 0.9). Each engine round
// checks that every byte arrived, in order, in the "pty:data:" events and in the tape's output
// events. `cat` into a raw pipe is printed for reference. The file goes to /dev/shm when it exists,
// so the disk does not take part in reading it.
//
// A second line times the recording's own write path (the tape's writer taking the file's output
// in 64 KiB pieces) with the bound on output queued for it and without one (target: within 5%).
//
// Many short rounds rather than a few long ones: on a busy machine one `cat` through a
// pseudo-terminal takes a fifth more or less than the next one, however long the file (2 MiB and
// 200 MiB alike), and rounds side by side vary apart, so only the number of rounds steadies the
// medians. 25 MiB keeps starting and stopping the terminal (a few milliseconds) out of the figure.
//
//   build/bin/vornelith_pty_bench [--rounds=N]

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "events/events.hpp"
#include "fixture.hpp"
#include "pty/pty_manager.hpp"
#include "pty/recording_tape.hpp"
#include "state/app_state.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr size_t kFileBytes = 25u * 1024 * 1024;  // whole lines of 100 bytes

const std::string& input_bytes();

const stdfs::path& input_file() {
  static const stdfs::path path = [] {
    stdfs::path dir = stdfs::exists("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    stdfs::path file = dir / ("vornelith-pty-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line.push_back(static_cast<char>('a' + i % 26));
    line.push_back('\n');
    for (size_t written = 0; written < kFileBytes; written += line.size()) out << line;
    return file;
  }();
  return path;
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

void pipe_cat() {
  const auto& file = input_file();
  std::string buffer(4096, '\0');
  std::FILE* pipe = ::popen(("cat '" + file.string() + "'").c_str(), "r");
  size_t total = 0;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) total += n;
  ::pclose(pipe);
  if (total != kFileBytes) fail("the pipe lost bytes");
}

// `cat` on the other side of a bare pseudo-terminal, read 4096 bytes at a time until it closes.
void raw_pty_cat() {
  const auto& file = input_file();
  std::string buffer(4096, '\0');
  {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("no pseudo-terminal");
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    size_t total = 0;
    while (true) {
      ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once cat has closed its side
      total += static_cast<size_t>(n);
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    if (total < kFileBytes) fail("the bare pseudo-terminal lost bytes");
  }
}

// What the terminal shows of the file: its line discipline turns each line feed into CR LF.
const std::string& input_bytes() {
  static const std::string bytes = [] {
    std::ifstream in(input_file(), std::ios::binary);
    const std::string file(std::istreambuf_iterator<char>(in), {});
    std::string shown;
    shown.reserve(file.size() + file.size() / 50);
    for (char c : file) {
      if (c == '\n') shown += '\r';
      shown += c;
    }
    return shown;
  }();
  return bytes;
}

// What is kept of one "pty:data:" payload (a JSON array of numbers): its length and the hash of
// its text. Keeping the texts themselves (four times the file) filled the reader's heap with fresh
// pages on every chunk, which no subscriber of the application does; counting their numbers as
// they came was the subscriber's heaviest work beside the engine's own, so the count is worked
// out after the timing from the length and the bytes expected.
struct Payload {
  size_t length = 0;
  size_t hash = 0;
};

// A hash of the text in four lanes that do not wait for each other: std::hash, one multiply
// chain, took the subscriber's thread as long as the engine's publishing on the same output, and
// any work beside the terminal layer slows it. Each lane is a multiply-xor chain over every fourth
// word, so a byte lost, changed or moved changes it.
size_t text_hash(std::string_view text) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t lane[4] = {1, 2, 3, 4};
  const char* p = text.data();
  size_t left = text.size();
  for (; left >= 32; p += 32, left -= 32) {
    for (int j = 0; j < 4; ++j) {
      uint64_t word;
      std::memcpy(&word, p + 8 * j, 8);
      lane[j] = (lane[j] ^ word) * kMul;
      lane[j] ^= lane[j] >> 29;
    }
  }
  uint64_t h = text.size();
  for (; left > 0; ++p, --left) h = (h ^ static_cast<unsigned char>(*p)) * kMul;
  for (uint64_t l : lane) h = (h ^ l) * kMul;
  return static_cast<size_t>(h ^ (h >> 32));
}

Payload payload_of(std::string_view json) { return {json.size(), text_hash(json)}; }

// Compares one payload with the file's bytes at `offset`, written the same way; advances it.
// False when they differ.
bool check_byte_array(const Payload& payload, const std::string& expected, size_t& offset) {
  if (payload.length == 2) return true;  // "[]"
  // "[" and each byte's digits with a comma after them (the last one's is the "]").
  size_t count = 0;
  for (size_t length = 1; length < payload.length; ++count) {
    if (offset + count >= expected.size()) return false;
    const auto byte = static_cast<unsigned char>(expected[offset + count]);
    length += (byte < 10 ? 1 : byte < 100 ? 2 : 3) + 1;
  }
  const std::string json = vornelith::events::byte_array_json(std::string_view(expected).substr(offset, count));
  offset += count;
  return json.size() == payload.length && text_hash(json) == payload.hash;
}

// The tape's output events, decoded and joined.
std::string tape_output(const stdfs::path& tape) {
  std::ifstream in(tape, std::ios::binary);
  std::string line, out;
  out.reserve(kFileBytes);
  while (std::getline(in, line)) {
    const size_t code = line.find(",\"o\",\"");
    if (code == std::string::npos) continue;
    const size_t start = code + 6;
    const size_t end = line.rfind('"');
    if (end == std::string::npos || end < start) continue;
    auto bytes = vornelith::base64_decode(std::string_view(line).substr(start, end - start));
    if (bytes) out += *bytes;
  }
  return out;
}

// The engine as the application runs it, one terminal per round.
struct Engine {
  stdfs::path data_dir = stdfs::temp_directory_path() / ("vornelith-pty-bench-data-" + std::to_string(::getpid()));
  vornelith::state::AppState app;
  vornelith::pty::PtyManager manager;
  std::shared_ptr<vornelith::events::Receiver> receiver;
  int round = 0;
  std::string last_key;
  size_t offset = 0;
  bool in_order = true;
  // The round's "pty:data:" payloads. The subscriber does what the application's do: on the
  // emitting thread it only takes the items (the web remote posts them to its loop); a thread of
  // its own keeps each payload's count and hash and lets the text go. Hashing on the emitting
  // thread put the benchmark's own work on the reader's path; checking each item in a thread that
  // took them from the channel fell a whole channel behind on a loaded machine and lost events.
  std::mutex mutex;
  std::condition_variable cv;
  std::string data_name, exit_name;
  static constexpr std::chrono::milliseconds kLook{1};
  bool done = false;      // the round's "pty:exit:" was taken
  bool stopping = false;  // the checker ends
  bool checking = false;  // the checker works on items it took
  std::vector<vornelith::events::EventItem> taken;
  std::vector<Payload> payloads;
  std::thread checker;

  Engine() {
    manager.set_app_handle(app);
    receiver = app.events->channel().subscribe();
    checker = std::thread([this] { check_items(); });
    receiver->set_notify([this] {
      bool exit = false;
      {
        std::lock_guard lock(mutex);
        while (auto item = receiver->try_recv()) {
          exit = exit || item->name == exit_name;
          taken.push_back(std::move(*item));
        }
        done = done || exit;
      }
      // Only the end wakes anyone (the round's timing); the checker looks every millisecond.
      if (exit) cv.notify_all();
    });
  }
  ~Engine() {
    receiver->set_notify(nullptr);
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    checker.join();
    manager.set_app_handle(std::nullopt);
    std::error_code ec;
    stdfs::remove_all(data_dir, ec);
  }

  void check_items() {
    std::vector<vornelith::events::EventItem> items;
    std::unique_lock lock(mutex);
    while (true) {
      cv.wait_for(lock, kLook, [&] { return stopping; });
      if (taken.empty()) {
        if (stopping) return;
        continue;
      }
      items.swap(taken);
      checking = true;
      const std::string name = data_name;
      lock.unlock();
      std::vector<Payload> got;
      for (const auto& item : items) {
        if (item.name == name) got.push_back(payload_of(item.payload_json));
      }
      items.clear();
      lock.lock();
      payloads.insert(payloads.end(), got.begin(), got.end());
      checking = false;
      cv.notify_all();
    }
  }

  // Timed: from the start until the terminal's end arrived and it is stopped.
  void cat() {
    const auto& file = input_file();
    last_key = "bench" + std::to_string(round++);
    vornelith::pty::PtySpawnRequest request;
    request.key = last_key;
    request.command = "cat";
    request.args = {file.string()};
    request.cwd = file.parent_path().string();
    request.agent_type = "shell";
    request.record = true;
    request.data_dir = data_dir;
    {
      std::lock_guard lock(mutex);
      data_name = "pty:data:" + last_key;
      exit_name = "pty:exit:" + last_key;
      done = false;
      payloads.clear();
    }
    manager.spawn(request);
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done; });
    }
    manager.kill(last_key);
  }

  // Untimed: every byte in order in the events and on the tape, no event lost.
  void check() {
    const std::string& expected = input_bytes();
    const uint64_t lost = receiver->take_lagged();
    offset = 0;
    in_order = true;
    std::vector<Payload> got;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return taken.empty() && !checking; });
      got.swap(payloads);
    }
    for (const auto& payload : got) in_order = in_order && check_byte_array(payload, expected, offset);
    const stdfs::path tape = vornelith::pty::recording::live_tape_path(data_dir / "recordings", last_key);
    const bool tape_ok = tape_output(tape) == expected;
    std::error_code ec;
    stdfs::remove_all(data_dir, ec);
    if (lost != 0 || !in_order || offset != expected.size() || !tape_ok) {
      fail("the terminal's output did not all arrive in order: " + std::to_string(offset) + " of " +
           std::to_string(expected.size()) + " bytes in the events, " + std::to_string(lost) + " events lost, tape " +
           (tape_ok ? "whole" : "wrong"));
    }
  }
};

// The recording's own write path: the file's output handed to a tape's writer in the 64 KiB
// pieces a terminal's publisher joins, until the writer has put it all on the tape. With the
// channel's bound on queued output, and without one (the writer's pace alone), to show what the
// bound costs ordinary output. The tape lies in /dev/shm where it exists, so the disk takes no part.
class TapeWriter {
 public:
  TapeWriter()
      : dir_((stdfs::exists("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path()) /
             ("vornelith-tape-bench-" + std::to_string(::getpid()))) {
    const std::string& bytes = input_bytes();
    for (size_t at = 0; at < bytes.size(); at += kPiece) pieces_.push_back(bytes.substr(at, kPiece));
  }
  ~TapeWriter() {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  void prepare() {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
    round_pieces_ = pieces_;
  }

  void write(uint64_t bound) {
    vornelith::pty::recording::RecordingConfig config;
    config.key = "bench";
    config.agent_type = "shell";
    config.recordings_dir = dir_;
    config.max_queued_output_bytes = bound;
    auto handle = vornelith::pty::recording::start_recording(std::move(config));
    for (auto& piece : round_pieces_) handle.send(vornelith::pty::recording::Output{std::move(piece)});
    handle.close();
  }

  void check() const {
    if (tape_output(vornelith::pty::recording::live_tape_path(dir_, "bench")) != input_bytes())
      fail("the tape's output is not the output sent");
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  stdfs::path dir_;
  std::vector<std::string> pieces_, round_pieces_;
};

}  // namespace

int main(int argc, char** argv) {
  // With each round a fifth either way, the ratio of 101 rounds' medians still moves by about 0.04
  // from one run to the next.
  const int rounds = vornelith::bench::rounds_from_args(argc, argv, 101);
  if (rounds == 0) return 1;
  input_bytes();
  {
    Engine engine;
    std::vector<double> pipe_ms;
    // The engine's rounds are checked outside their timing; the pipe is timed at each round's end.
    const auto m = vornelith::bench::paired_medians(
        {[&] { engine.cat(); }, {}, [&] { engine.check(); }}, {raw_pty_cat}, rounds,
        [&] { pipe_ms.push_back(vornelith::bench::milliseconds_of(pipe_cat)); });
    const double e = m.ours, b = m.base;
    const double p = vornelith::bench::median(pipe_ms);
    std::printf("terminal engine, recording %9.1f ms   bare pseudo-terminal %9.1f ms   rate %.2f of the bare one's "
                "(target at least 0.9: %s; medians of %d alternating rounds, every byte checked)\n",
                e, b, b / e, b / e >= 0.9 ? "met" : "missed", rounds);
    std::printf("raw pipe (reference)       %9.1f ms   the engine's rate %.3f of the pipe's\n", p, p / e);
  }
  {
    TapeWriter tape;
    const auto m = vornelith::bench::paired_medians(
        {[&] { tape.write(vornelith::pty::recording::kMaxQueuedOutputBytes); }, [&] { tape.prepare(); },
         [&] { tape.check(); }},
        {[&] { tape.write(UINT64_MAX); }, [&] { tape.prepare(); }, [&] { tape.check(); }}, rounds);
    std::printf("recording writer, 8 MiB bound %9.1f ms   without a bound %9.1f ms   ratio %.3f "
                "(target within 5%%: %s; %.0f MiB of output in 64 KiB pieces, medians of %d rounds)\n",
                m.ours, m.base, m.ours / m.base, m.ours <= m.base * 1.05 ? "met" : "missed",
                static_cast<double>(input_bytes().size()) / (1 << 20), rounds);
  }
  std::error_code ec;
  stdfs::remove(input_file(), ec);
  return 0;
}
