#include "publishing/session_anchor.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <shared_mutex>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "environment/git_door.hpp"
#include "session_services/session_services.hpp"
#include "environment/git2.hpp"
#include "state/database_slot.hpp"

namespace vornelith::publishing::session_anchor {

namespace {

// Seconds since the epoch as RFC 3339 in UTC ("+00:00"); empty outside the years 0000-9999, which
// the format cannot write.
std::string utc_text(int64_t secs) {
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from a day count (H. Hinnant's algorithm).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, month, day, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

std::string text_or_empty(const char* text) {
  if (!text) return {};
  std::string_view view(text);
  return utf8::is_valid(view) ? std::string(view) : std::string();
}

}  // namespace

std::optional<AnchorCommitSummary> anchor_commit_summary_for_repo(const std::filesystem::path& repo_path,
                                                                  const std::string& oid_text) {
  environment::git2_init();
  git_oid oid;
  if (oid_text.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, oid_text.c_str()) < 0) return std::nullopt;
  git_repository* raw = nullptr;
  if (environment::git_door::open(&raw, repo_path.c_str()) < 0) return std::nullopt;
  environment::RepoPtr repo(raw);
  git_commit* commit_raw = nullptr;
  if (git_commit_lookup(&commit_raw, repo.get(), &oid) < 0) return std::nullopt;
  environment::CommitPtr commit(commit_raw);
  AnchorCommitSummary s;
  s.oid = environment::oid_to_hex(oid);
  s.short_oid = s.oid.substr(0, 8);
  s.summary = text_or_empty(git_commit_summary(commit.get()));
  const git_signature* author = git_commit_author(commit.get());
  s.author = author ? text_or_empty(author->name) : std::string();
  s.date_iso = utc_text(git_commit_time(commit.get()));
  return s;
}

std::optional<AnchorCommitSummary> session_anchor_commit_summary(state::AppState& app, const std::string& session_id) {
  auto repo = session_services::session_manager_of(app)->project_path_for_session(session_id);
  std::optional<std::string> anchor;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return std::nullopt;
    try {
      auto row = db::get_session_transactional_state(*app.database_slot->database, session_id);
      if (row) anchor = row->publish_anchor_oid;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!anchor) return std::nullopt;
  git_oid parsed;
  environment::git2_init();
  if (anchor->size() != GIT_OID_HEXSZ || git_oid_fromstr(&parsed, anchor->c_str()) < 0) {
    throw Error::internal(fmt::format("Stamped anchor is not a valid oid: {}", *anchor));
  }
  return anchor_commit_summary_for_repo(repo, *anchor);
}

}  // namespace vornelith::publishing::session_anchor
