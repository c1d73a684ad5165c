#pragma once
// Bringing a session's local meta ref together with a version of the record another device
// wrote (fetched from `origin`). A remote version that only adds to the local one is taken, a
// local one ahead stays, and two versions that diverged become a new version on top of the
// remote one that keeps every field this device changed since their common version, so neither
// device's change is lost. Every move of the local ref is a compare-and-swap: an update written
// here meanwhile makes the reconcile start again from it.

#include <git2.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::meta_merge {

// A failed git step (its text is the git library's message or the record error).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Outcome {
  Created,        // no local record: the remote version taken
  Unchanged,      // already the same version
  FastForwarded,  // the remote version descends from the local one
  LocalAhead,     // the local version descends from the remote one
  Merged,         // diverged: a merged version on top of the remote one (or the remote one itself
                  // when it already holds every local change)
  Unmergeable,    // diverged, and one of the two records cannot be read: nothing moved
};

struct Result {
  Outcome outcome = Outcome::Unchanged;
  git_oid local;       // where the local meta ref stands afterwards
  std::string reason;  // Unmergeable: why
};

// `remote` must be in the repository's objects. `context` begins the reflog messages
// ("ruzorivuv fetch": "ruzorivuv fetch: fast-forward meta ref from remote"). Throws Failure.
Result reconcile(git_repository* repo, std::string_view sid, const git_oid& remote, std::string_view context);

}  // namespace vornelith::ruzorivuv::meta_merge
