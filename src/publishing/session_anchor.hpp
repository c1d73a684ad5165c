#pragma once
// The commit at which a session's branch was last known to be published (its stamped
// `publish_anchor_oid`), summarised for the interface from the project's own repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::publishing::session_anchor {

struct AnchorCommitSummary {
  std::string oid;        // 40 lower-case hex digits
  std::string short_oid;  // its first 8 characters
  std::string summary;    // the first paragraph of the message; empty when none or not UTF-8
  std::string author;     // empty when absent or not UTF-8
  std::string date_iso;   // the commit time in UTC, "+00:00"; empty outside the calendar's range
  bool operator==(const AnchorCommitSummary&) const = default;
  static constexpr std::string_view kRecordName = "AnchorCommitSummary";
  static constexpr auto fields() {
    using codec::field;
    using R = AnchorCommitSummary;
    return codec::field_list(field("oid", &R::oid), field("shortOid", &R::short_oid), field("summary", &R::summary),
                           field("author", &R::author), field("dateIso", &R::date_iso));
  }
};

// No summary for a session never published, without a database, or when the commit is not in
// the project repository; internal "Stamped anchor is not a valid oid: {}" for a malformed anchor.
std::optional<AnchorCommitSummary> session_anchor_commit_summary(state::AppState& app, const std::string& session_id);
// Never fails: a repository that does not open or a missing commit give none.
std::optional<AnchorCommitSummary> anchor_commit_summary_for_repo(const std::filesystem::path& repo,
                                                                  const std::string& oid);

}  // namespace vornelith::publishing::session_anchor
