#pragma once
// A sandboxed session's copies of the user's sign-in files: taken from the user's at each start of
// the session's agent (a copy, never a link: no file the agent writes is one of the user's). What
// the agent changes in one is judged (sign_in::judge): where the provider's refresh tokens are good
// once, the agent's renewal spent the user's, and the program renews once more itself with the
// copy's token (sign_in_renewal.hpp); the answer goes to the session's copy, and over the user's
// file too where it names the user's account. Everything else stays the session's. A change is
// looked at shortly after the agent makes it, while the watch is held, at the last holder's end,
// and at the next start, before the copies are taken anew; what stays out is logged, and what the
// user should know (a renewal kept in the session, a sign-in not carried back) told to the
// session's log as well. The copies are read and written beneath the session's directory with no
// link followed, non-blocking and bounded (common/beneath.hpp); the program's record of what each
// copy was given lies outside the agent's places.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session_services/sign_in_files.hpp"

namespace vornelith::session_services::sign_in_copies {

// One sign-in file of an agent: its copy below the session's settings directory, the user's own.
struct File {
  std::string rel;
  std::filesystem::path user;
  sign_in::Format format;
};

// One session's copies for one agent.
struct Copies {
  std::filesystem::path dir;     // the session's settings directory, the agent's to write
  std::filesystem::path record;  // the program's record of the copies, where no agent writes
  std::vector<File> files;
  std::string owner;  // for the log: "session <id> (<agent type>)"
  // A line for the session's log, where the user reads it; none: the program's log alone.
  std::function<void(const std::string&)> tell;
};

// At a start: each copy's change carried back (as carry_back), then each copy taken anew from the
// user's file, unless the user's is unchanged since the copy was taken and the copy has become a
// well-formed sign-in of the session's own (another account's, or one that names none); a copy
// the program gave the session goes where the user's file has gone. A directory on the way that is
// a link is left alone (logged).
void take(const Copies& copies);

// What a session's copies cost the provider's endpoint, whatever its agent writes: one renewal
// per refresh token the endpoint answered (a token it refused or the program already spent is not
// sent again), and one renewal of a session's copies at a time, the next at least kRenewalPause
// after it, twice as long after each renewal that did not end over the user's file (not reached,
// refused, another account's), up to kLongestRenewalPause; one written over the user's file starts
// the pause afresh. A renewal that must wait is made when its pause is over, the session's log
// told once.
inline constexpr std::chrono::seconds kRenewalPause{2};
inline constexpr std::chrono::seconds kLongestRenewalPause{30 * 60};
// The clock of those pauses; tests set one they move, null restores the steady clock.
using PacingClock = std::function<std::chrono::steady_clock::time_point()>;
void set_pacing_clock(PacingClock clock);

// Each copy that changed since the program last looked, judged against the user's file while the
// user's is still what the copy was taken from: the program's renewal made (outside the lock every
// check takes, one at a time per copy, within the pacing above) and written over the copy and,
// where the answer names the user's account, atomically over the user's file; otherwise logged and
// left. Returns how soon to look again where a renewal waits (its pause, or an endpoint that was
// not reached); nothing where none does.
std::optional<std::chrono::steady_clock::duration> carry_back(const Copies& copies);

// While the returned holder lives, the copies' directories are watched (inotify) and a change is
// carried back once the agent has stopped writing for a moment (or every two seconds at most);
// when the last holder of these copies goes, they are checked once more. A renewal that waits (see
// carry_back) is looked at again when it is due, after the last holder too. Without inotify only
// that last check, the due ones and the next start's remain.
std::shared_ptr<void> watch(const Copies& copies);

}  // namespace vornelith::session_services::sign_in_copies
