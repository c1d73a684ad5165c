#pragma once
// Named points in the sync flows: before every local ref write and every push, inside a push
// once the remote's current values are known, and between a remote check and the push it guards.
// Tests install an observer to act there (move a remote ref, kill the process); the application
// installs none, and a point then costs one atomic load.

#include <functional>
#include <string_view>

namespace vornelith::ruzorivuv::sync_points {

using Observer = std::function<void(std::string_view point)>;

// Calls the observer, when one is installed, with the point's name.
void reach(std::string_view point);

// Installs an observer for its lifetime (process-wide; one at a time).
class ScopedObserver {
 public:
  explicit ScopedObserver(Observer observer);
  ~ScopedObserver();
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;
};

}  // namespace vornelith::ruzorivuv::sync_points
