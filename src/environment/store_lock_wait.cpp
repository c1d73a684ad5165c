#include "environment/store_lock_wait.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace vornelith::environment::store_objects {

namespace {

constexpr std::string_view kHolderFile = "vornelith-objects.holder";
// A record is a line of JSON; anything longer is not one of ours.
constexpr size_t kMostRecordBytes = 4096;
constexpr auto kPoll = std::chrono::milliseconds(50);

// What holds a store's lock, as its holder records it.
struct HolderRecord {
  int64_t pid = 0;
  std::string program;
  std::string step;
  uint64_t since_ms = 0;

  static constexpr std::string_view kRecordName = "StoreLockHolder";
  static constexpr auto fields() {
    using codec::field;
    using R = HolderRecord;
    return codec::field_list(field("pid", &R::pid), field("program", &R::program), field("step", &R::step),
                             field("since_ms", &R::since_ms));
  }
};

// The stores whose lock a thread of this process holds, and for what.
struct Holdings {
  std::mutex mutex;
  std::map<std::string, HolderRecord> by_store;
};
Holdings& holdings() {
  static auto* h = new Holdings;  // maintenance threads may outlive every static
  return *h;
}

thread_local ForegroundLockWait* current_step = nullptr;

uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string holder_file(const std::string& key) { return key + "/" + std::string(kHolderFile); }

// A recorded text as a line may show it: valid UTF-8, no control characters, at most `most` bytes.
std::string shown(std::string_view text, size_t most) {
  std::string out = utf8::to_valid(text.substr(0, most));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string text_of(const HolderRecord& h, std::string_view who) {
  const uint64_t now = wall_ms();
  return fmt::format("{} holds it for {} ({} s so far)", who, shown(h.step, 200),
                     now > h.since_ms ? (now - h.since_ms) / 1000 : 0);
}

// The record beside the lock, when one is there and reads as one. The file is opened without
// following a link or waiting on a FIFO, and read up to a bound.
std::optional<HolderRecord> read_record(const std::string& key) {
  fs::UniqueFd fd(::open(holder_file(key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kMostRecordBytes, '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n <= 0 || static_cast<size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  try {
    return codec::from_record_text<HolderRecord>(text);
  } catch (const std::exception&) {
    return std::nullopt;  // written as it was read, or not ours
  }
}

bool alive(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

namespace lock_holder {

void record(const std::string& key, std::string_view step) {
  HolderRecord holder{::getpid(), program_invocation_short_name ? program_invocation_short_name : "",
                      std::string(step.empty() ? "moving objects" : step), wall_ms()};
  const std::string text = codec::dump(codec::encode(holder)) + "\n";
  {
    std::lock_guard lock(holdings().mutex);
    holdings().by_store[key] = std::move(holder);
  }
  // Only what a waiter reads: no fsync, and a failure costs only the name in its line.
  fs::UniqueFd fd(::open(holder_file(key).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         0600));
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)!::write(fd.get(), text.data(), text.size());
}

void forget(const std::string& key) {
  {
    std::lock_guard lock(holdings().mutex);
    holdings().by_store.erase(key);
  }
  ::unlink(holder_file(key).c_str());
}

Holder describe(const std::string& key) {
  {
    std::lock_guard lock(holdings().mutex);
    if (auto it = holdings().by_store.find(key); it != holdings().by_store.end())
      return {text_of(it->second, "this program"), true};
  }
  // A record of this process's that it no longer holds, or of a process gone, is one left over.
  auto record = read_record(key);
  if (record && record->pid != ::getpid() && alive(record->pid))
    return {text_of(*record, fmt::format("process {} ({})", record->pid, shown(record->program, 64))), false};
  return {"another process holds it", false};
}

}  // namespace lock_holder

ForegroundLockWait::ForegroundLockWait(std::function<void(const std::string&)> say, std::chrono::milliseconds say_after,
                                       std::chrono::milliseconds bound)
    : say_(std::move(say)), say_after_(say_after), bound_(bound), outer_(current_step) {
  current_step = this;
}

ForegroundLockWait::~ForegroundLockWait() { current_step = outer_; }

ForegroundLockWait* ForegroundLockWait::current() { return current_step; }

void ForegroundLockWait::tell(const std::string& line) {
  if (!say_) return;
  try {
    say_(line);
  } catch (const std::exception&) {
    // Telling is not waiting: the wait goes on.
  }
}

void ForegroundLockWait::check() const {
  if (failure_) throw *failure_;
}

int ForegroundLockWait::take(int fd, const std::string& key) {
  using clock = std::chrono::steady_clock;
  const auto began = clock::now();
  auto last = began;
  bool said = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const auto now = clock::now();
    const lock_holder::Holder holder = lock_holder::describe(key);
    if (!holder.this_process) held_elsewhere_ += now - last;
    last = now;
    if (!said && !failure_ && now - began >= say_after_) {
      said = true;
      tell("Waiting for the project's store: " + holder.text);
    }
    if (!holder.this_process && (failure_ || held_elsewhere_ >= bound_)) {
      if (!failure_)
        failure_ = Error::environmental(
            fmt::format("The project's store is busy: {}; try again once it is done", holder.text));
      throw *failure_;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace vornelith::environment::store_objects
