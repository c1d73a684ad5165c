#pragma once
// Reading a base update's progress record: `progress.json`, the only file of the commit that
// refs/vornelith/sessions/<sid>/base-update-progress points at while a run is in progress. The
// base update itself writes and deletes the ref; this side only reads it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::ruzorivuv::base_update {

inline constexpr uint32_t kProgressSchemaVersion = 1;

struct ProgressSnapshot {
  uint32_t schema_version = kProgressSchemaVersion;
  std::string short_sid;
  std::string line_refname;
  std::string old_base_oid;
  std::string new_base_oid;
  std::string original_line_tip;
  std::vector<std::string> remaining_commit_oids;  // oldest first
  std::string rewritten_tip;
  uint64_t started_at_ms = 0;
  uint64_t total_commits = 0;
  std::string device_id;

  static constexpr std::string_view kRecordName = "ProgressSnapshot";
  static constexpr auto fields() {
    using codec::field;
    using P = ProgressSnapshot;
    return std::make_tuple(
        field("schema_version", &P::schema_version), field("short_sid", &P::short_sid),
        field("line_refname", &P::line_refname), field("old_base_oid", &P::old_base_oid),
        field("new_base_oid", &P::new_base_oid), field("original_line_tip", &P::original_line_tip),
        field("remaining_commit_oids", &P::remaining_commit_oids), field("rewritten_tip", &P::rewritten_tip),
        field("started_at_ms", &P::started_at_ms), field("total_commits", &P::total_commits, codec::kDefault),
        field("device_id", &P::device_id, codec::kDefault));
  }
};

// A progress record that cannot be read: the repository does not open, a git step fails
// ("<step>: <git error>"), or the record is stale ("progress snapshot stale: <detail>").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "refs/vornelith/sessions/<sid>/base-update-progress"
std::string progress_ref_name(std::string_view sid);

// None when the progress ref does not resolve; else the record it holds.
std::optional<ProgressSnapshot> load_progress(const std::filesystem::path& bare_repo, std::string_view sid);

}  // namespace vornelith::ruzorivuv::base_update
