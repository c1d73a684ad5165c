#include "pty/recording_tape.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "events/events.hpp"

namespace vornelith::pty::recording {

namespace {

auto logger() { return log::get("vornelith::pty::recording"); }

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Milliseconds since the epoch; a clock before 1970 gives 0.
int64_t unix_ms(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error("write");
    }
    if (n == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "write accepted zero bytes");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

uint64_t file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw errno_error("stat of the tape");
  return static_cast<uint64_t>(st.st_size);
}

// Up to `n` bytes at `offset`; fewer at the end of the file.
std::string read_at(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw errno_error("read of the tape");
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Tapes are copied in pieces of this size, never whole.
constexpr size_t kCopyPiece = 1 << 20;

// The offset just after the first line feed at or after `from`; the end of the file without one.
uint64_t after_line_feed(int fd, uint64_t from) {
  for (;;) {
    const std::string piece = read_at(fd, from, kCopyPiece);
    const size_t nl = piece.find('\n');
    if (piece.empty()) return from;
    if (nl != std::string::npos) return from + nl + 1;
    from += piece.size();
  }
}

// The bytes from `from` to `to` handed to `append` piece by piece.
void copy_range(int fd, uint64_t from, uint64_t to, const fs::Append& append) {
  while (from < to) {
    const std::string piece = read_at(fd, from, static_cast<size_t>(std::min<uint64_t>(kCopyPiece, to - from)));
    if (piece.empty()) return;
    append(piece);
    from += piece.size();
  }
}

int open_append(const stdfs::path& tape, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(tape.c_str(), flags, 0600);
  if (fd < 0) throw errno_error("open " + tape.string());
  return fd;
}

// Replaces the tape by the `chunk_size` bytes of `chunk` followed by what the tape holds (its
// header left out: the chunk brings its own), both copied in pieces; a missing tape holds nothing.
void put_back_in_front(const stdfs::path& tape, int chunk, uint64_t chunk_size) {
  fs::UniqueFd current(::open(tape.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const uint64_t size = current ? file_size(current.get()) : 0;
  const uint64_t from = size > 0 && read_at(current.get(), 0, 1) == "{" ? after_line_feed(current.get(), 0) : 0;
  fs::atomic_write_with(tape, [&](const fs::Append& append) {
    copy_range(chunk, 0, chunk_size, append);
    if (current) copy_range(current.get(), from, size, append);
  });
}

// Capture files are named after their tape, the time of the cut and a count: in name order, the
// order they were cut in.
constexpr std::string_view kCaptureInfix = ".capture-";

// A second name for the tape as it is: `tape` stem, the infix, the time and a count, ".cast"
// (a session's guest and shell tapes go with it when its recordings are deleted).
stdfs::path link_capture(const stdfs::path& tape, int64_t ms) {
  static std::atomic<uint32_t> count{0};
  for (int tries = 0;; ++tries) {
    const stdfs::path name = tape.parent_path() / fmt::format("{}{}{:016}-{:08}.cast", tape.stem().string(),
                                                             kCaptureInfix, ms, count.fetch_add(1) % 100'000'000);
    if (::link(tape.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST || tries >= 1000) throw errno_error("link " + name.string());
  }
}

// The JSON text of `line` (as events::json_string_text writes it) whose data, the last
// `data_size` bytes before its closing `"]` and line feed, is base64: only the frame around the
// data needs escaping, and scanning the whole line cost as much as encoding it.
std::optional<std::string> base64_line_json(std::string_view line, size_t data_size) {
  const std::string_view tail = "\"]\n";
  const size_t head = line.size() - data_size - tail.size();
  auto text = events::json_string_text(line.substr(0, head));
  if (!text) return std::nullopt;
  text->pop_back();  // its closing quote
  text->reserve(text->size() + data_size + 8);
  text->append(line.substr(head, data_size));
  text->append("\\\"]\\n\"");
  return text;
}

}  // namespace

// ----- keys and paths -----

bool is_valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  if (key.find("..") != std::string_view::npos) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

namespace {
std::string encode_colons(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string sanitize_and_encode_for_filesystem(std::string_view key) {
  if (!is_valid_key(key)) return std::string(kInvalidKeyName);
  return encode_colons(key);
}

stdfs::path live_tape_path(const stdfs::path& recordings_dir, std::string_view key) {
  std::string encoded = sanitize_and_encode_for_filesystem(key);
  if (key.find("::") != std::string_view::npos) return recordings_dir / (encoded + ".cast");
  return recordings_dir / encoded / "live.cast";
}

// ----- line formats -----

std::string HeaderTemplate::render(int64_t timestamp) const {
  nlohmann::ordered_json header;
  header["version"] = 2;
  header["width"] = width;
  header["height"] = height;
  header["timestamp"] = timestamp;
  header["title"] = title;
  header["env"] = nlohmann::ordered_json{{"TERM", "xterm-256color"}};
  header["agent_type"] = agent_type;
  return header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string format_event_line(std::chrono::system_clock::time_point at, EventCode code, std::string_view data) {
  // The data is base64, a state name, "Chapter N" or the escaped resize text: nothing to escape.
  int64_t ms = unix_ms(at);
  return fmt::format("[{}.{:03},\"{}\",\"{}\"]\n", ms / 1000, ms % 1000, static_cast<char>(code), data);
}

std::string resize_data(uint16_t cols, uint16_t rows) {
  return fmt::format("{{\\\"cols\\\":{},\\\"rows\\\":{}}}", cols, rows);
}

// ----- replies -----

void CaptureFile::remove() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw errno_error("remove " + path_.string());
}

CaptureReply::Wait CaptureReply::wait(std::chrono::milliseconds limit, Outcome& out,
                                      const std::function<uint64_t()>& progress) {
  std::unique_lock lock(mutex_);
  uint64_t seen = progress ? progress() : 0;
  while (!cv_.wait_for(lock, limit, [&] { return outcome_.has_value() || dropped_; })) {
    // A writer still handling what was queued before the request goes on being waited for.
    const uint64_t now = progress ? progress() : seen;
    if (now == seen) {
      abandoned_ = true;
      return Wait::TimedOut;
    }
    seen = now;
  }
  if (!outcome_) return Wait::Dropped;
  out = std::move(*outcome_);
  return Wait::Answered;
}

bool CaptureReply::answer(Outcome& outcome) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  outcome_ = std::move(outcome);
  cv_.notify_all();
  return true;
}

void CaptureReply::drop() {
  std::lock_guard lock(mutex_);
  dropped_ = true;
  cv_.notify_all();
}

bool RestoreReply::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return done_ || dropped_; });
  return done_;
}

void RestoreReply::done() {
  std::lock_guard lock(mutex_);
  done_ = true;
  cv_.notify_all();
}

void RestoreReply::drop() {
  std::lock_guard lock(mutex_);
  dropped_ = true;
  cv_.notify_all();
}

// ----- channel -----

class Channel {
 public:
  explicit Channel(uint64_t max_queued_output) : max_queued_output_(max_queued_output) {}

  // The events the writer has handled: a requester waiting behind many of them tells a busy
  // writer from a stuck one by it.
  void handled_one() { handled_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t handled() const { return handled_.load(std::memory_order_relaxed); }

  bool send(RecordingEvent event) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    // Output past the bound waits for the writer to take what is queued: a terminal printing
    // faster than its tape is written is slowed to the writer's pace (its publisher, then its
    // reader wait in turn) rather than queueing without end ahead of a checkpoint's request.
    if (const auto* output = std::get_if<Output>(&event)) {
      if (queued_bytes_ >= max_queued_output_) {
        if (sleeping_) {
          sleeping_ = false;
          cv_.notify_one();
        }
        room_.wait(lock, [&] { return queued_bytes_ < max_queued_output_ || closed_; });
        if (closed_) return false;
      }
      queued_bytes_ += output->bytes.size();
    }
    // A stop or a request has someone waiting for the writer: it is woken from its nap too.
    const bool awaited = std::holds_alternative<Stop>(event) || std::holds_alternative<CaptureRequest>(event) ||
                         std::holds_alternative<RestoreRequest>(event);
    queue_.push_back(std::move(event));
    // Otherwise only a writer asleep needs waking, and only once: a wake-up per chunk of output
    // (or per chunk until the woken writer runs) would cost the sender a system call each time.
    if (sleeping_ || awaited) {
      sleeping_ = false;
      cv_.notify_one();
    }
    return true;
  }

  enum class Got { Event, Idle, Closed };
  // Takes everything queued at once (appended to `out`): one lock per batch rather than per
  // event, so that streaming output does not hand the lock back and forth with the reader.
  Got pop(std::chrono::milliseconds idle, std::deque<RecordingEvent>& out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !queue_.empty() || closed_; };
    // A short nap first, unannounced, so that streaming output finds the writer busy or napping
    // rather than asleep; then sleep until woken or idle.
    if (!ready()) cv_.wait_for(lock, kNap, ready);
    if (!ready()) {
      // The sender clears the flag as it wakes the writer; a spurious wake-up sets it again.
      const auto until = std::chrono::steady_clock::now() + idle;
      while (!ready()) {
        sleeping_ = true;
        if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
      }
      sleeping_ = false;
      if (!ready()) return Got::Idle;
    }
    // What was queued before the close is still handled.
    if (queue_.empty()) return Got::Closed;
    queued_bytes_ = 0;
    room_.notify_all();
    if (out.empty()) {
      out.swap(queue_);
    } else {
      std::move(queue_.begin(), queue_.end(), std::back_inserter(out));
      queue_.clear();
    }
    return Got::Event;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
    room_.notify_all();
  }

  // The writer has ended: later sends fail, and requests still queued (`taken`: those it took
  // and did not handle) learn it at once.
  void finish(std::deque<RecordingEvent> taken) {
    std::deque<RecordingEvent> left = std::move(taken);
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      std::move(queue_.begin(), queue_.end(), std::back_inserter(left));
      queue_.clear();
      room_.notify_all();
    }
    for (auto& event : left) {
      if (auto* c = std::get_if<CaptureRequest>(&event); c && c->reply) c->reply->drop();
      if (auto* r = std::get_if<RestoreRequest>(&event); r && r->reply) r->reply->drop();
    }
  }

 private:
  static constexpr std::chrono::milliseconds kNap{2};
  const uint64_t max_queued_output_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable room_;  // output senders waiting for the writer to take the queue
  uint64_t queued_bytes_ = 0;
  std::deque<RecordingEvent> queue_;
  bool closed_ = false;
  bool sleeping_ = false;  // the writer waits to be woken
  std::atomic<uint64_t> handled_{0};
};

bool RecordingSender::send(RecordingEvent event) const {
  return channel_ && channel_->send(std::move(event));
}

uint64_t RecordingSender::handled() const { return channel_ ? channel_->handled() : 0; }

RecordingHandle::RecordingHandle(RecordingSender sender, std::shared_ptr<Channel> channel, std::thread writer)
    : sender_(std::move(sender)), channel_(std::move(channel)), writer_(std::move(writer)) {}

RecordingHandle::~RecordingHandle() { close(); }

void RecordingHandle::close() {
  if (channel_) channel_->close();
  join();
}

void RecordingHandle::join() {
  if (writer_.joinable()) writer_.join();
}

// Cuts the tape to `max` bytes in place: its header (`fallback_header` where it has none), an
// output line telling how many bytes were dropped, then its newest half from the first whole
// line, copied piece by piece into the file that replaces it (never the tape whole in memory);
// false when it is within `max`.
bool cut_tape(const stdfs::path& tape, uint64_t max, std::chrono::system_clock::time_point at,
              const std::string& fallback_header) {
  fs::UniqueFd reader(::open(tape.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader && errno == ENOENT) return false;
  if (!reader) throw errno_error("open " + tape.string());
  const uint64_t size = file_size(reader.get());
  if (size <= max) return false;
  std::string head = read_at(reader.get(), 0, 4096);
  const size_t head_end = head.find('\n');
  head = head.starts_with('{') && head_end != std::string::npos ? head.substr(0, head_end + 1) : fallback_header;
  // The newest half begins after the first line feed in it.
  const uint64_t start = after_line_feed(reader.get(), size - max / 2);
  const uint64_t dropped = start - std::min<uint64_t>(size, head.size());
  const std::string note =
      fmt::format("\r\n[{} bytes of older output were dropped from this recording]\r\n", dropped);
  fs::atomic_write_with(tape, [&](const fs::Append& append) {
    append(head);
    append(format_event_line(at, EventCode::Output, base64_encode(note)));
    copy_range(reader.get(), start, size, append);
  });
  return true;
}

// ----- writer -----

namespace {

class Writer {
 public:
  Writer(RecordingConfig config, stdfs::path tape, HeaderTemplate header, std::shared_ptr<Channel> channel)
      : cfg_(std::move(config)), tape_(std::move(tape)), header_(std::move(header)), channel_(std::move(channel)),
        event_name_("recording:event:" + cfg_.key) {
    buffer_.reserve(kWriteBufferBytes);
  }

  void run() {
    try {
      fd_.emplace(open_append(tape_, false));
      tape_bytes_ = file_size(fd_->get());
      // A tape left larger than the limit (from before it) is cut before anything reads it.
      if (tape_bytes_ > cfg_.max_tape_bytes) drop_oldest(now());
      loop();
      flush();
      logger()->info("Recording writer finished for session {} ({} events)", cfg_.key, events_);
    } catch (const std::exception& e) {
      logger()->error("Recording writer error for session {}: {}", cfg_.key, e.what());
    }
    channel_->finish(std::move(batch_));
  }

 private:
  std::chrono::system_clock::time_point now() const {
    return cfg_.clock ? cfg_.clock() : std::chrono::system_clock::now();
  }
  int64_t now_secs() const { return unix_ms(now()) / 1000; }

  void loop() {
    for (;;) {
      if (batch_.empty()) {
        switch (channel_->pop(cfg_.idle_flush, batch_)) {
          case Channel::Got::Idle:
            if (dirty_) {
              flush();
              dirty_ = false;
            }
            continue;
          case Channel::Got::Closed:
            return;
          case Channel::Got::Event:
            break;
        }
      }
      RecordingEvent event = std::move(batch_.front());
      batch_.pop_front();
      channel_->handled_one();
      if (std::holds_alternative<Stop>(event)) return;
      if (auto* c = std::get_if<CaptureRequest>(&event)) {
        capture(*c);
      } else if (auto* r = std::get_if<RestoreRequest>(&event)) {
        roll_back(r->chunk);
        if (r->reply) r->reply->done();
      } else {
        record(event);
      }
    }
  }

  void record(const RecordingEvent& event) {
    auto at = now();
    std::string line;
    size_t base64_size = 0;  // the data's size when it is base64
    auto base64_line = [&](EventCode code, std::string_view bytes) {
      const std::string data = base64_encode(bytes);
      base64_size = data.size();
      return format_event_line(at, code, data);
    };
    if (auto* o = std::get_if<Output>(&event)) {
      line = base64_line(EventCode::Output, o->bytes);
    } else if (auto* i = std::get_if<Input>(&event)) {
      line = base64_line(EventCode::Input, i->bytes);
    } else if (auto* s = std::get_if<State>(&event)) {
      line = format_event_line(at, EventCode::State, s->text);
    } else if (auto* r = std::get_if<Resize>(&event)) {
      header_.width = r->cols;
      header_.height = r->rows;
      line = format_event_line(at, EventCode::Resize, resize_data(r->cols, r->rows));
    } else if (auto* k = std::get_if<Keyframe>(&event)) {
      line = base64_line(EventCode::Keyframe, k->bytes);
    } else {
      return;
    }
    if (!header_ok_) {
      try {
        write(header_.render(unix_ms(at) / 1000));
      } catch (const std::exception& e) {
        logger()->debug("Recording writer: header recovery still failing for session {}: {}; skipping this event",
                        cfg_.key, e.what());
        return;
      }
      header_ok_ = true;
      logger()->info(
          "Recording writer: recovered headerless tape for session {} by writing a fresh header before the next "
          "event",
          cfg_.key);
    }
    write(line);
    if (tape_bytes_ > cfg_.max_tape_bytes) drop_oldest(at);
    ++events_;
    dirty_ = true;
    if (cfg_.events) {
      // Written as JSON text at once: a value tree and its serializer cost more than the rest of
      // the line's work, on every chunk of output.
      if (auto json = base64_size > 0 ? base64_line_json(line, base64_size) : events::json_string_text(line)) {
        events::emit_event_json(*cfg_.events, event_name_, std::move(*json));
      } else {
        events::emit_event(*cfg_.events, event_name_, codec::Json(line));
      }
    }
    if (events_ % kFlushEveryEvents == 0) {
      flush();
      dirty_ = false;
    }
  }

  void write(std::string_view bytes) {
    tape_bytes_ += bytes.size();
    if (buffer_.size() + bytes.size() > kWriteBufferBytes) flush();
    if (bytes.size() >= kWriteBufferBytes) {
      append(bytes);
    } else {
      buffer_.append(bytes);
    }
  }

  void flush() {
    if (buffer_.empty()) return;
    if (!fd_) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "tape not open");
    append(buffer_);
    buffer_.clear();
  }

  // Appends recorded lines. A write that fails (a full disk) loses only those lines: the tape is
  // cut back to where they began, the terminal goes on, and the first write that succeeds again
  // puts a line before its own saying how much could not be recorded, as a cut tape's line says
  // what it dropped. The failure is logged once for each stretch of them.
  void append(std::string_view bytes) {
    const int fd = fd_->get();
    const uint64_t good = file_size(fd);
    auto put = [&](std::string_view b) { cfg_.append ? cfg_.append(fd, b) : write_all(fd, b); };
    try {
      if (unwritten_) put(format_event_line(now(), EventCode::Output, base64_encode("\r\n[" + unwritten_text() + "]\r\n")));
      put(bytes);
    } catch (const std::system_error& e) {
      // A partial line would break the tape for its readers.
      if (::ftruncate(fd, static_cast<off_t>(good)) != 0) {
        logger()->warn("Recording writer: the tape of session {} could not be cut back after a failed write: {}",
                       cfg_.key, std::strerror(errno));
      }
      tape_bytes_ = file_size(fd) + buffer_.size();
      if (!unwritten_) {
        logger()->warn("Recording writer: the tape of session {} could not be written ({}); the terminal goes on, "
                       "unrecorded until writes succeed again",
                       cfg_.key, e.what());
      }
      unwritten_ += bytes.size();
      unwritten_error_ = e.what();
      return;
    }
    if (unwritten_) {
      logger()->info("Recording writer: the tape of session {} is written again ({})", cfg_.key, unwritten_text());
      missed_ += unwritten_ - unwritten_reported_;
      missed_error_ = unwritten_error_;
      unwritten_ = 0;
      unwritten_reported_ = 0;
    }
  }

  std::string unwritten_text() const {
    return fmt::format("{} bytes of this recording could not be written: {}", unwritten_, unwritten_error_);
  }
  // What the next chunk says was not recorded since the previous one.
  std::string missed_text() const {
    const uint64_t bytes = missed_ + unwritten_ - unwritten_reported_;
    if (bytes == 0) return {};
    return fmt::format("{} bytes of the terminal's recording could not be written: {}", bytes,
                       unwritten_ ? unwritten_error_ : missed_error_);
  }

  // The rewrite renames a new file into place, so the append handle is opened again on it.
  // A failed rewrite may still have put a file in place, so the handle is renewed either way.
  void replace(std::string_view bytes) {
    try {
      if (cfg_.rewrite) {
        cfg_.rewrite(tape_, bytes);
      } else {
        rewrite_live_tape(tape_, bytes);
      }
      tape_bytes_ = bytes.size();
    } catch (...) {
      try {
        reopen();
      } catch (const std::exception&) {
        // The old handle stays; the caller reports the rewrite's own failure.
      }
      throw;
    }
    reopen();
  }

  void reopen() {
    int fd = open_append(tape_, false);
    fd_.reset();
    fd_.emplace(fd);
    tape_bytes_ = file_size(fd);
  }

  // The tape past its limit, cut (cut_tape) in place.
  void drop_oldest(std::chrono::system_clock::time_point at) {
    try {
      flush();
      if (!cut_tape(tape_, cfg_.max_tape_bytes, at, header_.render(unix_ms(at) / 1000))) return;
      // The cut renamed a new file into place: the append handle is opened again on it.
      reopen();
      header_ok_ = true;
      if (std::exchange(dropped_logged_, true)) return;
      logger()->warn("Recording writer: the live tape of session {} passed {} bytes; its oldest output is dropped",
                     cfg_.key, cfg_.max_tape_bytes);
    } catch (const std::exception& e) {
      logger()->warn("Recording writer: dropping the oldest output of session {} failed: {}", cfg_.key, e.what());
    }
  }

  // Cuts the tape: the chunk (header included) leaves as the file the tape was (a second name
  // for it, no byte copied), a fresh header takes the tape's name and starts the next cycle.
  CaptureFilePtr rotate() {
    flush();
    fs::UniqueFd cut(::open(tape_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!cut) throw errno_error("open " + tape_.string());
    // Locked before its second name exists: a recovery never takes a chunk a checkpoint holds.
    if (::flock(cut.get(), LOCK_EX | LOCK_NB) != 0) throw errno_error("lock " + tape_.string());
    const uint64_t size = file_size(cut.get());
    const stdfs::path capture = link_capture(tape_, unix_ms(now()));
    std::string header = header_.render(now_secs());
    try {
      replace(header);
    } catch (const std::exception& first) {
      logger()->warn("capture_and_rotate: initial header write failed ({}); retrying once after 50ms backoff",
                     first.what());
      if (cfg_.retry_pause.count() > 0) std::this_thread::sleep_for(cfg_.retry_pause);
      try {
        replace(header);
      } catch (const std::exception& second) {
        try {
          put_back_cut(cut.get(), capture);
        } catch (const std::exception& back) {
          // The chunk stays in its file, which the next start puts back in front of the tape.
          throw std::runtime_error(fmt::format(
              "rotate header re-write failed: {} (first attempt: {}); restoring captured bytes also failed: {} (they "
              "stay in {})",
              second.what(), first.what(), back.what(), capture.string()));
        }
        throw std::runtime_error(fmt::format(
            "rotate header re-write failed: {} (first attempt: {}); restored captured bytes", second.what(),
            first.what()));
      }
    }
    flush();
    auto chunk = std::make_shared<CaptureFile>(capture, std::move(cut), size);
    chunk->set_unrecorded(missed_text());
    missed_ = 0;
    unwritten_reported_ = unwritten_;
    return chunk;
  }

  // After a failed rotation: the cut file is the tape again (only its second name goes when the
  // tape was never replaced), and the append handle follows it.
  void put_back_cut(int cut, const stdfs::path& capture) {
    struct stat held{}, named{};
    if (::fstat(cut, &held) != 0) throw errno_error("stat of the cut tape");
    if (::stat(tape_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      if (::unlink(capture.c_str()) != 0) throw errno_error("remove " + capture.string());
    } else if (cfg_.put_back) {
      cfg_.put_back(capture, tape_);
    } else if (::rename(capture.c_str(), tape_.c_str()) != 0) {
      throw errno_error("rename " + capture.string());
    }
    reopen();
  }

  void capture(const CaptureRequest& request) {
    CaptureReply::Outcome outcome;
    try {
      outcome.chunk = rotate();
      logger()->info("Recording writer: rotated session {} after {} bytes ({} events this cycle)", cfg_.key,
                     outcome.chunk->size(), events_);
      rotation_failures_ = 0;
      header_ok_ = true;
    } catch (const std::exception& e) {
      if (rotation_failures_ < std::numeric_limits<uint32_t>::max()) ++rotation_failures_;
      if (rotation_failures_ == 1) {
        logger()->warn(
            "Recording writer: rotate failed for session {}: {}; failing checkpoint capture (further failures "
            "logged at debug)",
            cfg_.key, e.what());
      } else {
        logger()->debug("Recording writer: rotate failure #{} for session {}: {}", rotation_failures_, cfg_.key,
                        e.what());
      }
      // Its first byte tells: nothing more of it is read.
      fs::UniqueFd tape(::open(tape_.c_str(), O_RDONLY | O_CLOEXEC));
      header_ok_ = tape && read_at(tape.get(), 0, 1) == "{";
      outcome.error = e.what();
    }
    events_ = 0;
    dirty_ = false;
    bool taken = request.reply ? request.reply->answer(outcome) : false;
    // Nobody took the chunk (the requester gave up waiting): put it back rather than lose it.
    if (outcome.chunk && !taken) {
      logger()->info("Recording writer: capture for session {} had no taker; putting the chunk back", cfg_.key);
      roll_back(outcome.chunk);
    }
  }

  // Puts a captured chunk back in front of what was recorded since the rotation (its header
  // left out), both copied in pieces into the file that replaces the tape: under a flood both are
  // tens of megabytes. The chunk's own file then goes.
  void roll_back(const CaptureFilePtr& chunk) {
    if (!chunk) return;
    try {
      flush();
      put_back_in_front(tape_, chunk->fd(), chunk->size());
      reopen();
      flush();
      header_ok_ = true;
      dirty_ = false;
      logger()->info("Recording writer: restored {} captured bytes for session {} after checkpoint failure",
                     chunk->size(), cfg_.key);
    } catch (const std::exception& e) {
      logger()->warn("Recording writer: failed to restore rotated bytes for session {} after checkpoint failure: {}",
                     cfg_.key, e.what());
      return;
    }
    try {
      chunk->remove();
    } catch (const std::exception& e) {
      logger()->warn("Recording writer: the restored capture of session {} stays behind: {}", cfg_.key, e.what());
    }
  }

  RecordingConfig cfg_;
  stdfs::path tape_;
  HeaderTemplate header_;
  std::shared_ptr<Channel> channel_;
  std::deque<RecordingEvent> batch_;  // taken from the channel, not yet handled
  std::string event_name_;  // "recording:event:<key>"
  std::optional<fs::UniqueFd> fd_;
  std::string buffer_;
  uint64_t events_ = 0;
  uint64_t tape_bytes_ = 0;  // the tape's size, buffered bytes included
  bool dropped_logged_ = false;
  uint64_t unwritten_ = 0;           // bytes of the current stretch of failed writes
  std::string unwritten_error_;
  uint64_t unwritten_reported_ = 0;  // of `unwritten_`, named by a chunk already
  uint64_t missed_ = 0;              // bytes not written since the last chunk, the stretch ended
  std::string missed_error_;
  bool dirty_ = false;
  bool header_ok_ = true;
  uint32_t rotation_failures_ = 0;
};

int64_t whole_seconds(std::chrono::system_clock::time_point at) { return unix_ms(at) / 1000; }

// Read line by line: a tape left from before its limit may be larger than memory. A line feed
// never lies inside a UTF-8 sequence, so the text is valid exactly when every line is.
size_t count_chapters(const stdfs::path& tape) {
  std::ifstream in(tape, std::ios::binary);
  if (!in) return 0;
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (!utf8::is_valid(line)) return 0;
    if (line.find("\"c\"") != std::string::npos) ++count;
  }
  return in.bad() ? 0 : count;
}

}  // namespace

bool bound_live_tape(const stdfs::path& tape, std::string_view key, uint64_t max) {
  const auto at = std::chrono::system_clock::now();
  return cut_tape(tape, max, at, HeaderTemplate{"Session " + std::string(key), "", 80, 24}.render(unix_ms(at) / 1000));
}

size_t recover_captures(const stdfs::path& tape) {
  const std::string prefix = tape.stem().string() + std::string(kCaptureInfix);
  std::vector<stdfs::path> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(tape.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".cast")) found.push_back(it->path());
  }
  // The newest first, each going in front of the last: the oldest ends up first.
  std::sort(found.begin(), found.end(), std::greater<>());
  size_t put_back = 0;
  for (const auto& path : found) {
    try {
      fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) continue;
      // Held by a checkpoint still storing it, or already put back by the one that held it.
      if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
      struct stat st{};
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) continue;
      put_back_in_front(tape, file.get(), static_cast<uint64_t>(st.st_size));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errno_error("remove " + path.string());
      ++put_back;
      logger()->info("Recording: put the {} bytes of an unfinished checkpoint's capture {} back on the tape {}",
                     st.st_size, path.filename().string(), tape.string());
    } catch (const std::exception& e) {
      logger()->warn("Recording: putting the capture {} back on the tape {} failed: {}", path.string(), tape.string(),
                     e.what());
    }
  }
  return put_back;
}

CaptureFilePtr copy_tape(const stdfs::path& tape) {
  fs::UniqueFd from(::open(tape.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from && (errno == ENOENT || errno == ELOOP)) return nullptr;
  if (!from) throw errno_error("open " + tape.string());
  struct stat st{};
  if (::fstat(from.get(), &st) != 0) throw errno_error("stat " + tape.string());
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return nullptr;
  static std::atomic<uint32_t> count{0};
  const stdfs::path name = tape.parent_path() / fmt::format("{}.copy-{}-{}.tmp", tape.stem().string(), ::getpid(),
                                                            count.fetch_add(1));
  fs::UniqueFd copy(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) throw errno_error("create " + name.string());
  ::unlink(name.c_str());
  uint64_t size = 0;
  copy_range(from.get(), 0, static_cast<uint64_t>(st.st_size), [&](std::string_view piece) {
    write_all(copy.get(), piece);
    size += piece.size();
  });
  return std::make_shared<CaptureFile>(name, std::move(copy), size);
}

RecordingHandle start_recording(RecordingConfig config) {
  stdfs::path tape = live_tape_path(config.recordings_dir, config.key);
  try {
    fs::create_private_dirs(tape.parent_path());
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to create recording dir: {}", e.what()));
  }
  // What checkpoints that never finished cut off goes back first: nothing of the recording is lost.
  recover_captures(tape);
  HeaderTemplate header{"Session " + config.key, config.agent_type, config.cols, config.rows};
  auto at = config.clock ? config.clock() : std::chrono::system_clock::now();

  std::error_code ec;
  bool exists = stdfs::exists(stdfs::symlink_status(tape, ec)) && !ec;
  std::string data;
  size_t chapter = 1;
  if (!exists) {
    data = header.render(whole_seconds(at));
  } else {
    chapter = count_chapters(tape) + 1;
  }
  data += format_event_line(at, EventCode::Chapter, fmt::format("Chapter {}", chapter));

  std::optional<fs::UniqueFd> fd;
  try {
    fd.emplace(open_append(tape, true));
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to open recording file: {}", e.what()));
  }
  try {
    write_all(fd->get(), data);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to write recording header: {}", e.what()));
  }
  fd.reset();

  auto channel = std::make_shared<Channel>(config.max_queued_output_bytes);
  auto writer = std::make_shared<Writer>(std::move(config), tape, std::move(header), channel);
  std::thread thread([writer] { writer->run(); });
  return RecordingHandle(RecordingSender(channel), channel, std::move(thread));
}

void rewrite_live_tape(const stdfs::path& tape, std::string_view bytes) {
  std::error_code ec;
  if (!stdfs::is_regular_file(tape, ec)) {
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory),
                            "rewrite " + tape.string());
  }
  fs::atomic_write(tape, bytes, 0600);
}

std::optional<int64_t> read_recording_start_ms(const stdfs::path& recordings_dir, std::string_view key) {
  std::ifstream in(live_tape_path(recordings_dir, key), std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto it = json.find("timestamp");
  if (it == json.end()) return std::nullopt;
  int64_t seconds = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    seconds = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    seconds = it->get<int64_t>();
  } else {
    return std::nullopt;
  }
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

size_t delete_session_recordings(const stdfs::path& recordings_dir, std::string_view key) {
  if (key.empty()) return 0;
  size_t removed = 0;
  std::error_code ec;
  if (is_valid_key(key)) {
    stdfs::path own = recordings_dir / std::string(key);
    if (stdfs::is_directory(stdfs::symlink_status(own, ec))) {
      stdfs::remove_all(own, ec);
      if (ec) {
        logger()->warn("delete_session_recordings: failed to remove {}: {}", own.string(), ec.message());
      } else {
        ++removed;
      }
    }
  }
  stdfs::directory_iterator it(recordings_dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      logger()->warn("delete_session_recordings: read_dir({}) failed: {}", recordings_dir.string(), ec.message());
    }
    return removed;
  }
  const std::string encoded = encode_colons(key);
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  auto starts_with = [](std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; };
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec || it->is_symlink(type_ec)) continue;
    const std::string name = utf8::to_valid(it->path().filename().string());
    bool own_file = name == encoded + ".cast" || name == encoded + ".cast.watermark";
    bool family = (starts_with(name, std::string(key) + "::") || starts_with(name, encoded + "%3A%3A")) &&
                  (ends_with(name, ".cast") || ends_with(name, ".cast.watermark"));
    if (!own_file && !family) continue;
    std::error_code rm_ec;
    if (stdfs::remove(it->path(), rm_ec) && !rm_ec) {
      ++removed;
    } else if (rm_ec) {
      logger()->warn("delete_session_recordings: failed to remove {}: {}", it->path().string(), rm_ec.message());
    }
  }
  return removed;
}

}  // namespace vornelith::pty::recording
