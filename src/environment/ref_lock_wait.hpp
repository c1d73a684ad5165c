#pragma once
// Ref updates that meet a lock held by another git (the user's `git gc` packing refs, a fetch of
// theirs) wait for it instead of failing: every repository the git door opens gets its ref
// database wrapped so that a write, rename, deletion or transaction lock answered with
// GIT_ELOCKED is tried again for up to kWaitLimit; and the program's runs of the git program
// (git_cli) are run again while git says a lock file stands ("Unable to create '….lock': File
// exists", "cannot lock ref" with it). A lock still held after the limit fails as before.

#include <git2.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace vornelith::environment::ref_lock_wait {

inline constexpr std::chrono::milliseconds kWaitLimit{4000};

// Wraps the repository's ref database (the files backend libgit2 opened) in the waiting one.
// Once per repository; a failure leaves the repository as it was (logged).
void install(git_repository* repo);

// Runs `attempt` (its libgit2 rc) again while it answers GIT_ELOCKED, sleeping a little more each
// time, until kWaitLimit has passed; the last rc.
int retry_while_locked(const std::function<int()>& attempt);

// Whether a failed git run's standard error says a lock file stood in its way.
bool git_met_a_lock(std::string_view stderr_text);

// Waits before the next try of a run that met a lock; false once kWaitLimit has passed since
// `started` (no wait then).
bool wait_before_retry(std::chrono::steady_clock::time_point started, int tries_so_far);

}  // namespace vornelith::environment::ref_lock_wait
