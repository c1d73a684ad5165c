#pragma once
// What /proc says of the processes: each one's parent, state and start time. Read by the
// program's hold of a session's processes and by the sandbox launcher, which ends its whole tree,
// and by run_process, which ends the tree of a program it gives up on.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornelith::proc {

struct ProcessStat {
  pid_t parent = 0;
  char state = 0;             // the state letter ('R', 'S', 'T', 'Z', ...)
  uint64_t start_time = 0;    // clock ticks since boot (field 22)
};

// /proc/<pid>/stat, whose command name (in parentheses) may itself hold spaces and parentheses:
// the fields follow the last ')'. Nothing for a process that is gone.
std::optional<ProcessStat> read_stat(pid_t pid);

// This boot's id (/proc/sys/kernel/random/boot_id); empty when it cannot be read. A process is
// known again by its pid and start time only within one boot.
std::string boot_id();

// Every process of this PID namespace with its parent.
std::map<pid_t, pid_t> parents();

// The children of `pid` (of each of its threads), from /proc/<pid>/task/<tid>/children: exact for
// a process whose children are all stopped, as the kernel lists them without a lock on the
// process table. Nothing where the kernel has no such file, or for a process that is gone.
std::optional<std::vector<pid_t>> children(pid_t pid);

// Stops (SIGSTOP) every process descending from `root`, looking again until a look finds none new,
// then kills them all (SIGKILL); `root` itself is the caller's, its unreaped child held stopped.
// A pid read from the table is signalled only once it is known to name that process still: a
// pidfd is opened for it, and its parent, read after, is `root` or one already found here that
// has not ended (one that refuses the stop, a set-user-ID program, is looked below all the same).
// A process that ended and whose pid another took over meanwhile, a process of the user's, is
// never signalled. Without pidfds (an old kernel, no descriptors left) a pid is signalled with its
// parent checked alone, one stopped here (a stopped process reaps none of its children, so their
// pids stay theirs). What left the tree before (a double fork's grandchild, handed to init) is
// out of reach here. `table` is parents() unless a test gives one.
void kill_descendants(pid_t root, const std::function<std::map<pid_t, pid_t>()>& table = {});

}  // namespace vornelith::proc
