#pragma once
// Lifecycle records that carry deletions between devices, each a one-commit history of its own
// ref in the project's bare repository: a device's known marker (it holds the session), its
// deleted marker (it deleted the session locally) and the session's tombstone (deleted
// everywhere, softly or for good). Every write or removal leaves an outbox entry until the change
// reached `origin` (the pushes and the drain are in outbox.hpp; the fetch side reads the entries).
//
// Writing a record clears any pending deletion of the same ref first: otherwise a deletion queued
// while offline (a restore) followed by a new write (deleting again) would let the next drain and
// fetch remove the new record here and on `origin`, and the session would come back elsewhere.

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/publish_error.hpp"

namespace vornelith::ruzorivuv::tombstone {

struct TombstonePayload {
  uint32_t schema_version = 2;
  std::string short_sid;
  std::string ts;
  std::optional<std::string> device_id;  // null: the aggregation over all devices
  std::string reason;
  bool permanent = false;
  // A permanent delete's: the tips of the session's lines the deleting device held (hex ids), so
  // that work made on them later is told from what the delete saw whatever the devices' clocks.
  // Left out when empty; a reader of before ignores it.
  std::vector<std::string> line_tips;

  static constexpr std::string_view kRecordName = "TombstonePayload";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("schema_version", &TombstonePayload::schema_version),
                           field("short_sid", &TombstonePayload::short_sid), field("ts", &TombstonePayload::ts),
                           field("device_id", &TombstonePayload::device_id),
                           field("reason", &TombstonePayload::reason),
                           field("permanent", &TombstonePayload::permanent, codec::kDefault),
                           field("line_tips", &TombstonePayload::line_tips, codec::kDefault | codec::kSkipEmpty));
  }
  bool operator==(const TombstonePayload&) const = default;
};

struct DeviceMarkerPayload {
  uint32_t schema_version = 2;
  std::string short_sid;
  std::string device_id;
  std::string ts;
  std::string kind;  // "known" or "deleted"

  static constexpr std::string_view kRecordName = "DeviceMarkerPayload";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("schema_version", &DeviceMarkerPayload::schema_version),
                           field("short_sid", &DeviceMarkerPayload::short_sid),
                           field("device_id", &DeviceMarkerPayload::device_id), field("ts", &DeviceMarkerPayload::ts),
                           field("kind", &DeviceMarkerPayload::kind));
  }
};

class Error : public std::runtime_error {
 public:
  enum class Kind { OpenBareRepo, Git, Serialize, Push };

  static Error open_bare_repo(const std::filesystem::path& path, std::string_view cause);  // "open bare repo {}: {}"
  static Error git(std::string_view step, std::string_view cause);                       // "git {}: {}"
  static Error git_last(std::string_view step, int rc);
  static Error serialize(std::string_view cause);  // "serialize tombstone payload: {}"
  static Error push(const publish::Error& cause);  // "push tombstone: {}"

  Kind kind() const { return kind_; }
  const std::string& step() const { return step_; }

 private:
  Error(Kind kind, std::string text, std::string step = {})
      : std::runtime_error(std::move(text)), kind_(kind), step_(std::move(step)) {}
  Kind kind_;
  std::string step_;
};

// The JSON texts (two-space indentation, members in order, no final line feed).
std::string encode_tombstone(const TombstonePayload& payload);
std::string encode_marker(const DeviceMarkerPayload& payload);

// ----- writing -----------------------------------------------------------------------------------

git_oid write_device_known(const std::filesystem::path& bare, std::string_view sid, std::string_view device);
git_oid write_device_deleted(const std::filesystem::path& bare, std::string_view sid, std::string_view device);
git_oid write_marker_commit(git_repository* repo, const std::string& ref, const DeviceMarkerPayload& payload,
                            std::string_view message);
git_oid write_session_tombstone(const std::filesystem::path& bare, std::string_view sid,
                                const std::optional<std::string>& device, std::string_view reason, bool permanent);
// An empty-tree, parentless commit with the store identity; no ref moves.
git_oid control_commit(git_repository* repo, std::string_view message);

// ----- reading (never failing: absent, empty or false) ---------------------------------------------

std::optional<TombstonePayload> read_tombstone_payload(const std::filesystem::path& bare, std::string_view sid);
std::optional<TombstonePayload> read_tombstone_payload_in_repo(git_repository* repo, const std::string& ref);
bool is_session_tombstoned(const std::filesystem::path& bare, std::string_view sid);
bool is_session_permanently_deleted(const std::filesystem::path& bare, std::string_view sid);
std::vector<std::string> list_all_tombstoned_short_sids(const std::filesystem::path& bare);
std::set<std::string> list_known_devices(const std::filesystem::path& bare, std::string_view sid);
std::set<std::string> list_deleted_devices(const std::filesystem::path& bare, std::string_view sid);
std::set<std::string> list_known_devices_in_repo(git_repository* repo, std::string_view sid);
std::set<std::string> list_deleted_devices_in_repo(git_repository* repo, std::string_view sid);
// The devices of the refs the glob lists whose name is refs/vornelith/users/<device>/<tail> with a
// tail beginning with `suffix`.
std::set<std::string> walk_per_device_refs(git_repository* repo, const std::string& glob, std::string_view suffix);
// True when some device has a known marker, every such device has a deleted marker, and there is
// no tombstone yet.
bool should_finalize_soft_delete(const std::filesystem::path& bare, std::string_view sid);
// Every session's device markers, by session, from one walk of refs/vornelith/users/ (a walk for
// each session would read every device's markers of every session once per session).
struct DeviceMarkers {
  std::set<std::string> known, deleted;
};
std::map<std::string, DeviceMarkers> device_markers_by_session(const std::filesystem::path& bare);
// should_finalize_soft_delete with the session's markers taken from that walk.
bool should_finalize_soft_delete(const std::filesystem::path& bare, std::string_view sid,
                                 const std::map<std::string, DeviceMarkers>& markers);

// ----- work made after a delete for good ------------------------------------------------------------
//
// A device that had not learnt of a delete for good yet (offline, or before its next fetch) may
// have gone on with the session. Its work outlives the delete: every device that sees both (the
// tombstone and a line holding work the delete did not see) brings the session back by dropping
// the tombstone, as a restore does; a delete that no newer work follows holds on every device.
// Both devices reach the same answer from the same records, whichever of them fetches first.
//
// What the delete saw is the line tips it recorded: a tip among them, or behind one, is no newer
// work; one made on top of one is, whatever the devices' clocks say (a deleting device's clock
// that runs ahead, a checkpoint of the delete's second). Only a tip related to none of them (a
// tombstone of before, or a tip whose history this store lacks) is judged by the clocks: its
// commit's time after the tombstone's, to the second.

// The first of the line tips `tips` (read through `repo`) that holds work the permanent tombstone
// `tomb` did not see; none for a soft tombstone, one whose time does not read, or no such tip.
std::optional<git_oid> work_after(git_repository* repo, const TombstonePayload& tomb, const std::vector<git_oid>& tips);
// The tips of the session's lines in `repo`.
std::vector<git_oid> line_tips(git_repository* repo, std::string_view sid);
// work_after for the store at `bare` as it stands: its tombstone of the session and its lines.
std::optional<git_oid> work_after_permanent_delete(const std::filesystem::path& bare, std::string_view sid);

// ----- removing ----------------------------------------------------------------------------------

// Deletes every local ref below refs/vornelith/sessions/<sid>/ (nothing is pushed); the count.
size_t delete_session_refs(const std::filesystem::path& bare, std::string_view sid);
// Remove the record locally and leave a delete entry; true when a ref was deleted.
bool clear_device_deleted(const std::filesystem::path& bare, std::string_view sid, std::string_view device);
bool clear_session_tombstone(const std::filesystem::path& bare, std::string_view sid);

// ----- outbox entries of a record ref T ------------------------------------------------------------

void mark_lifecycle_set_pending(git_repository* repo, const std::string& target, const git_oid& commit);
void clear_lifecycle_set_pending(git_repository* repo, const std::string& target);
bool lifecycle_set_pending(git_repository* repo, const std::string& target);
void mark_lifecycle_delete_pending(git_repository* repo, const std::string& target);
void clear_lifecycle_delete_pending(git_repository* repo, const std::string& target);
bool lifecycle_delete_pending(git_repository* repo, const std::string& target);
// True when it deleted the ref, false when there was none; Git with the label otherwise.
bool delete_ref_if_exists(git_repository* repo, const std::string& name, std::string_view step);

// Opens the bare repository; OpenBareRepo on failure.
environment::RepoPtr open_bare(const std::filesystem::path& bare);

}  // namespace vornelith::ruzorivuv::tombstone
