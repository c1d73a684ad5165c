#pragma once
// Pseudo-terminals of the agent's own where the sandbox has no devpts of its own. The shared
// /dev/pts stays closed there (it holds every other session's and the user's terminals), and
// Landlock checks both an open of /dev/pts/<n> and TIOCGPTPEER against its rules. So the launcher
// stays outside the sandbox as the agent's parent, and the agent's TIOCGPTPEER calls (what the C
// library's openpty asks the kernel for) come to it through seccomp's user notification: it opens
// the peer of the /dev/ptmx master the agent holds and hands it over (SECCOMP_IOCTL_NOTIF_ADDFD).
// The agent gets the other end of its own masters, never any other terminal.

#include <functional>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace vornelith::sandbox::terminal_peers {

// Installs, on this (confined) process for good, the filter that hands its TIOCGPTPEER calls to
// whoever holds the returned listener. Throws seccomp::SeccompError when the kernel cannot.
fs::UniqueFd install_notifier();

// Answers one notification read from `listener`: the peer of the caller's pseudo-terminal master
// (its first argument, a descriptor of the caller; its flags the open flags), or an error
// (EBADF, ENOTTY for anything but a master of /dev/ptmx). Never throws; false once the listener
// has nothing more to give (every process under the filter has ended).
bool answer(int listener);

// Runs `command` as a child that confines itself first (`confine`; a throw ends it with status 1
// and the message on standard error), installs the notifier and hands the listener here; hands
// SIGTERM and SIGHUP on; answers its TIOCGPTPEER calls until it ends, and returns its status
// (128 + the signal when it was killed). The caller becomes a child subreaper: what the command
// detaches stays its descendant (its calls still answered), is reaped here, and is killed when the
// command ends or SIGQUIT comes (the terminal force-ended: everything below killed, status 137).
// Where the kernel has no user notification the command
// still runs, with a warning, and opens no pseudo-terminal of its own. Once `program`
// (supervision::watch_parent) is readable the program that started the launcher has ended: every
// descendant is killed (stopped ones too) and reaped, and it returns 1.
int supervise(const std::vector<std::string>& command, const std::function<void()>& confine, int program);

}  // namespace vornelith::sandbox::terminal_peers
