#pragma once
// The program's open-file limit. Servers hold one descriptor per client, so the program runs at
// its hard limit and keeps a reserve beyond what its listeners may hold, for its own files, the
// database and the git runs; the programs it starts get the soft limit it was started with.

#include <cstddef>

namespace vornelith::file_limit {

// Raises the soft open-file limit to the hard one and remembers the original. Called once at
// start, while the program has one thread.
void raise_to_hard_limit();

// In a forked child before exec (async-signal-safe): the soft limit the program was started with.
void restore_in_child() noexcept;

// The descriptors kept for the program's own use: a quarter of the limit, at least 256.
size_t reserve();
// How many connections one listener may hold in all: an even share of what the reserve leaves,
// among the program's listeners, within [32, 4096].
size_t listener_connection_cap();

}  // namespace vornelith::file_limit
