#include "ruzorivuv/payload_tree.hpp"

#include "common/codec.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "ruzorivuv/vorn_files.hpp"
#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace {

bool is_history_name(std::string_view name) { return name == kAgentHistory || name == kTerminalHistory; }

std::optional<git_oid> build(git_repository* repo, const git_tree* base, const stdfs::path& dir,
                             std::string_view dir_name) {
  EncodingClass cls = encoding_class_for_dir(dir_name);
  git::TreeBuilderPtr b = git::builder(repo, base, "create payload treebuilder");
  auto entries = files::list(dir, false);
  for (const auto& e : *entries) {
    if (!utf8::is_valid(e.name)) continue;
    if (e.type == files::Type::Regular) {
      std::string bytes = files::read(e.path);
      auto encoded = verified_encode(cls, bytes);
      std::string_view content = encoded ? *encoded : bytes;
      bool compressed = cls != EncodingClass::Raw &&
                        (recording_codec::is_compacted_chunk(content) || recording_codec::is_compressed_blob(content));
      git_oid id = compressed ? git::write_encoded_blob(repo, content, "write payload blob")
                              : git::write_blob(repo, content, "write payload blob");
      git::check(git_treebuilder_insert(nullptr, b.get(), e.name.c_str(), &id, GIT_FILEMODE_BLOB),
                 "insert payload blob");
    } else if (e.type == files::Type::Directory) {
      git::TreePtr sub_base;
      if (base && !is_history_name(e.name)) {
        const git_tree_entry* be = git_tree_entry_byname(base, e.name.c_str());
        if (be && git_tree_entry_type(be) == GIT_OBJECT_TREE) {
          sub_base = git::tree(repo, *git_tree_entry_id(be), "load payload tree object");
        }
      }
      auto sub = build(repo, sub_base.get(), e.path, e.name);
      if (sub) {
        git::check(git_treebuilder_insert(nullptr, b.get(), e.name.c_str(), &*sub, GIT_FILEMODE_TREE),
                   "insert payload tree");
      } else if (is_history_name(e.name) && git_treebuilder_get(b.get(), e.name.c_str())) {
        // An empty history directory stands for an empty history: it replaces the base's.
        git::check(git_treebuilder_remove(b.get(), e.name.c_str()), "insert payload tree");
      }
    }
  }
  if (git_treebuilder_entrycount(b.get()) == 0) return std::nullopt;
  git_oid id;
  git::check(git_treebuilder_write(&id, b.get()), "write payload tree");
  return id;
}

}  // namespace

std::string payload_ref_name(std::string_view sid, const git_oid& checkpoint) {
  return git::payload_ref_name(sid, checkpoint);
}

EncodingClass encoding_class_for_dir(std::string_view dir_name) {
  if (dir_name == kRecording) return EncodingClass::RecordingChunk;
  if (is_history_name(dir_name)) return EncodingClass::CompressedBlob;
  return EncodingClass::Raw;
}

std::optional<git_oid> write_payload_tree_from_dir(git_repository* repo, const stdfs::path& dir) {
  std::string s = dir.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return build(repo, nullptr, dir, stdfs::path(s).filename().native());
}

std::optional<git_oid> overlay_dir_onto_tree(git_repository* repo, const git_tree* base, const stdfs::path& dir) {
  // The directory is a payload's root, whose files (scrollback, metadata.json) are stored raw
  // whatever it is called: a session-state directory takes its worktree's name, which may well
  // be "recording".
  return build(repo, base, dir, {});
}

std::string payload_metadata_json(const git_oid& checkpoint, std::string_view payload_source) {
  PayloadMetadata m;
  m.checkpoint_oid = environment::oid_to_hex(checkpoint);
  m.payload_source = std::string(payload_source);
  return encode_payload_metadata(m);
}

std::string encode_payload_metadata(const PayloadMetadata& metadata) { return codec::encode(metadata).dump(2); }

void write_payload_metadata_to_state_dir(const stdfs::path& state_dir, const git_oid& checkpoint,
                                         std::string_view payload_source) {
  files::create_dirs(state_dir);
  std::string text;
  try {
    text = payload_metadata_json(checkpoint, payload_source);
  } catch (const std::exception& e) {
    throw VornError::metadata(e.what());
  }
  write_payload_file_atomic(state_dir / kMetadata, text);
}

void write_payload_metadata_for_commit(const stdfs::path& worktree, const git_oid& checkpoint,
                                       std::string_view payload_source) {
  write_payload_metadata_to_state_dir(session_state_dir_for_worktree(worktree), checkpoint, payload_source);
}

}  // namespace vornelith::ruzorivuv::vorn
