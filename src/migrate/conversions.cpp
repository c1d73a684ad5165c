#include "migrate/conversions.hpp"

namespace vornelith::migrate {

SessionOutcome PendingConversions::migrate_session(const db::Database&, const Args&, const LocalConversion& input) {
  return {"not-implemented", "conversion of " + input.shape + " sessions is not available in this build"};
}

SessionOutcome PendingConversions::migrate_mirror_only_session(const db::Database&, const Args&,
                                                               const MirrorOnlyConversion&) {
  return {"not-implemented", "conversion of mirror-only sessions is not available in this build"};
}

}  // namespace vornelith::migrate
