#pragma once
// Who holds the store's lock (store_objects::StoreLock) and how long a step waits for it. The
// holder records itself beside the lock, in `vornelith-objects.holder` (its process id, its
// program, its step, since when), and this process keeps the same of its own threads. A thread
// in a foreground step (`ForegroundLockWait`: a command of the user's, a session's creation) that
// waits past a few seconds says whom it waits for; it gives up, saying the store is busy and with
// what, only once another process has held the lock past the step's bound (one of this process's
// steps ends of itself). A step in the background (the maintenance, a split at start-up) waits as
// long as it takes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vornelith::environment::store_objects {

// Set by a foreground step on its thread for as long as it lives; the innermost one counts.
class ForegroundLockWait {
 public:
  static constexpr std::chrono::milliseconds kSayAfter{3000};
  static constexpr std::chrono::milliseconds kBound{20000};
  // `say` is given once per wait that passes `say_after`, the line that names the holder
  // ("Waiting for the project's store: process 4242 (vornelith) holds it for ...").
  explicit ForegroundLockWait(std::function<void(const std::string& line)> say,
                              std::chrono::milliseconds say_after = kSayAfter,
                              std::chrono::milliseconds bound = kBound);
  ~ForegroundLockWait();
  ForegroundLockWait(const ForegroundLockWait&) = delete;
  ForegroundLockWait& operator=(const ForegroundLockWait&) = delete;

  // Throws the Error a wait of the step gave up with, if one did: the step's own callers may have
  // gone on past a step that failed (a share left for later), the step itself does not.
  void check() const;

  // The step of this thread, if any.
  static ForegroundLockWait* current();
  // Tells `line` where the step's waits are told (a wait that is not for the lock: the repack's).
  void tell(const std::string& line);
  std::chrono::milliseconds say_after() const { return say_after_; }
  // Takes the flock on `fd`, the lock of the store `key`, for the step: once another process has
  // held it for the step's bound in all (at once after the step gave up once), Error::environmental
  // "The project's store is busy: ...". Returns 0, or errno when flock fails otherwise.
  int take(int fd, const std::string& key);

 private:
  std::function<void(const std::string&)> say_;
  std::chrono::milliseconds say_after_;
  std::chrono::milliseconds bound_;
  std::chrono::steady_clock::duration held_elsewhere_{};  // how long another process held it
  std::optional<Error> failure_;
  ForegroundLockWait* outer_ = nullptr;
};

namespace lock_holder {

// Notes that this thread took the lock of the store `key` (its git directory, canonical) for
// `step`: in this process and beside the lock, for whoever waits.
void record(const std::string& key, std::string_view step);
// Notes that it let go, before the lock is released.
void forget(const std::string& key);
// Who holds the lock of the store `key` as far as the records tell, as the wait's lines name it
// ("this program holds it for ...", "process 4242 (vornelith) holds it for ...", "another process
// holds it"), and whether that is this process.
struct Holder {
  std::string text;
  bool this_process = false;
};
Holder describe(const std::string& key);

}  // namespace lock_holder

}  // namespace vornelith::environment::store_objects
