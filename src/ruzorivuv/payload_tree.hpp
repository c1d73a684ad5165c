#pragma once
// The payload tree of a checkpoint (the layout of the session-state directory at its root, every
// chunk in its encoded form), the payload ref name and the metadata record.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "ruzorivuv/payload_writers.hpp"

namespace vornelith::ruzorivuv::vorn {

// refs/vornelith/sessions/<sid>/payloads/<checkpoint, 40 hex digits>
std::string payload_ref_name(std::string_view sid, const git_oid& checkpoint);

// The encoding of files directly inside a directory of that name: "recording" gives compacted
// recording chunks, "agent-history" and "terminal-history" compressed blobs, anything else raw.
EncodingClass encoding_class_for_dir(std::string_view dir_name);

// The payload tree of a directory: every regular file a 100644 blob (encoded by the directory it
// sits in, verified), every subdirectory holding a file a tree; empty directories, symbolic links,
// special files and names that are not UTF-8 are left out. nullopt when no file was found.
std::optional<git_oid> write_payload_tree_from_dir(git_repository* repo, const stdfs::path& dir);

// The same for a payload's root (its own files stored raw whatever the directory is called), laid
// over `base` (may be null): a file of the directory replaces the base's entry, a
// history directory of the directory replaces the base's whole, other directories merge entry by
// entry and everything the directory lacks stays. The blobs of `base` are reused as they are.
std::optional<git_oid> overlay_dir_onto_tree(git_repository* repo, const git_tree* base, const stdfs::path& dir);

// `metadata.json` of a payload: the checkpoint it belongs to and where it was taken from.
struct PayloadMetadata {
  int64_t schema_version = 1;
  std::string checkpoint_oid;
  std::string payload_source;
  static constexpr std::string_view kRecordName = "PayloadMetadata";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("schemaVersion", &PayloadMetadata::schema_version),
                           field("checkpointOid", &PayloadMetadata::checkpoint_oid),
                           field("payloadSource", &PayloadMetadata::payload_source));
  }
  bool operator==(const PayloadMetadata&) const = default;
};

// The metadata record, two-space indented, without a final line break.
std::string encode_payload_metadata(const PayloadMetadata& metadata);
std::string payload_metadata_json(const git_oid& checkpoint, std::string_view payload_source);
// Writes `metadata.json` (atomically) in the directory, creating it.
void write_payload_metadata_to_state_dir(const stdfs::path& state_dir, const git_oid& checkpoint,
                                         std::string_view payload_source);
void write_payload_metadata_for_commit(const stdfs::path& worktree, const git_oid& checkpoint,
                                       std::string_view payload_source);

}  // namespace vornelith::ruzorivuv::vorn
