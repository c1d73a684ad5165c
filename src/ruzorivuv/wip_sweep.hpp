#pragma once
// The sweep of orphan WIP refs: a WIP whose first parent no line or base-update archive of the
// store reaches any more only keeps dead history alive and is deleted. Before each deletion the
// parent is checked again against the lines and archives as they are then, so a WIP taken on a
// checkpoint made while the sweep ran is kept.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vornelith::ruzorivuv::wip_sweep {

struct SweepOutcome {
  std::vector<std::string> deleted;  // full ref names, in enumeration order
  size_t kept = 0;                   // not orphans, or not judgeable
  size_t skipped = 0;                // examination or deletion failed
};

// For tests: called once the reachable commits are known, before the WIP refs are examined.
struct SweepHooks {
  std::function<void()> after_reachable_set;
};

// Throws the shared Error (libgit2's) when the sweep cannot start; then no ref is deleted.
SweepOutcome sweep_orphan_wip_refs(const std::filesystem::path& bare_repo, const SweepHooks& hooks = {});

}  // namespace vornelith::ruzorivuv::wip_sweep
