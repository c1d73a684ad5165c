#pragma once
// Workspace delta: the file operations that turn the files of a reference commit into those of
// a working directory (Add, Modify by patch or whole content, Delete), its JSON form (which the
// migration tool replays), the overlay that stands for the reference commit, and the capture.

#include <git2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "semantic_diff/ast_ops.hpp"

namespace vornelith::environment::workspace {

// Bytes written in JSON as standard, padded base64.
struct Base64Bytes {
  std::string bytes;
  bool operator==(const Base64Bytes&) const = default;
};

struct AddOp {
  std::string path;
  Base64Bytes content;
  bool executable = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &AddOp::path), field("content", &AddOp::content),
                           field("executable", &AddOp::executable, codec::kDefault));
  }
};

struct ModifyOp {
  std::string path;
  std::optional<std::string> patch;
  std::optional<Base64Bytes> content;
  // The syntax-tree edits of the same change, which a replay falls back on when the patch no
  // longer applies.
  std::optional<std::vector<semantic_diff::AstEditOp>> ast_ops;
  bool executable = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &ModifyOp::path), field("patch", &ModifyOp::patch, codec::kSkipNone),
                           field("content", &ModifyOp::content, codec::kSkipNone),
                           field("ast_ops", &ModifyOp::ast_ops, codec::kSkipNone),
                           field("executable", &ModifyOp::executable, codec::kDefault));
  }
};

struct DeleteOp {
  std::string path;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &DeleteOp::path));
  }
};

// Tagged in JSON by "op": "Add", "Modify" or "Delete", the variant's fields beside it.
struct FileOperation {
  std::variant<AddOp, ModifyOp, DeleteOp> op;
  const std::string& path() const;
};

struct WorkspaceDelta {
  uint32_t format_version = 0;  // a capture writes 1; absent reads as 0
  std::vector<FileOperation> operations;
  std::map<std::string, std::string> grammar_versions;  // language -> grammar version
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("format_version", &WorkspaceDelta::format_version, codec::kDefault),
                           field("operations", &WorkspaceDelta::operations),
                           field("grammar_versions", &WorkspaceDelta::grammar_versions, codec::kDefault));
  }
};

inline constexpr uint32_t kFormatVersion = 1;

// Strict reader of the stored form: a duplicate key, bad base64, an unknown "op", a missing
// required field, a null `executable` or `ast_ops` that do not read as edit operations fail with
// Error::internal "Failed to deserialize delta: {the reader's message, with line and column}".
// No side effect, so a caller may try raw bytes first and decrypted ones after.
WorkspaceDelta parse_delta(std::string_view json_text);
std::string delta_to_json(const WorkspaceDelta& delta);

// The syntax-tree operations of a modified file: the syntax-aware diff's language table, edit
// operations and grammar versions. Virtual so that a test can put
// in its own.
class SyntaxOps {
 public:
  virtual ~SyntaxOps() = default;
  virtual std::optional<std::string> detect_language(std::string_view path) const;
  virtual std::optional<std::vector<semantic_diff::AstEditOp>> try_ast_ops(std::string_view old_text,
                                                                           std::string_view new_text,
                                                                           std::string_view language) const;
  virtual std::optional<std::string> grammar_version(std::string_view language) const;
};
const SyntaxOps& syntax_ops();

// The reference side of a capture: the files of one commit's tree, read lazily and cached.
// Reads may come from several threads; each read uses a repository handle of its own.
class ChainTipOverlay {
 public:
  // The tip of origin/<branch>, else <branch> ("origin/" in front of the name is dropped).
  static ChainTipOverlay build(const std::filesystem::path& repo_path, const std::string& branch);
  static ChainTipOverlay build_at_commit(const std::filesystem::path& repo_path, const git_oid& commit);

  ChainTipOverlay(ChainTipOverlay&&) noexcept;
  ChainTipOverlay& operator=(ChainTipOverlay&&) noexcept;
  ~ChainTipOverlay();

  // The content of one file of the reference tree; nullopt when it has none.
  std::optional<std::string> read(const std::string& path) const;

  // Every blob path of the tree (files, executables, symlinks), sorted, with its blob id.
  const std::map<std::string, git_oid>& files() const;
  bool contains(std::string_view path) const;
  // Whether any file of the tree lies below the directory `dir` (no trailing "/").
  bool has_files_under(std::string_view dir) const;
  const git_oid& tree_id() const;

 private:
  struct State;
  explicit ChainTipOverlay(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Walks `workdir` (gitignore-aware) and compares it with the overlay. Symbolic links are
// captured by their link text, as git stores them; a file of the reference tree that is
// ignored but present is compared like any other. Operations are sorted by path.
WorkspaceDelta capture_delta_with_overlay_opts(const std::filesystem::path& workdir, const ChainTipOverlay& overlay,
                                               bool with_ast_ops, const SyntaxOps& syntax = syntax_ops());

// A file's content at the tip of a branch, resolved as ChainTipOverlay::build does.
std::optional<std::string> get_reference_file(const std::filesystem::path& repo_path, const std::string& branch,
                                              const std::string& file_path);

// Whether origin/<branch> or <branch> exists in the repository (the name is taken as given).
bool branch_exists_in_bare_repo(const std::filesystem::path& repo_path, const std::string& branch);

// The unified diff of two texts (3 lines of context, "--- a/path" and "+++ b/path" headers);
// empty when they are equal.
std::string unified_diff(const std::string& path, std::string_view old_text, std::string_view new_text);

}  // namespace vornelith::environment::workspace

namespace vornelith::codec {

template <>
struct Codec<environment::workspace::Base64Bytes> {
  static Json encode(const environment::workspace::Base64Bytes& v);
  static environment::workspace::Base64Bytes decode(const Json& v);
  static std::string expected() { return "a base64 string"; }
};

template <>
struct Codec<environment::workspace::FileOperation> {
  static Json encode(const environment::workspace::FileOperation& v);
  static environment::workspace::FileOperation decode(const Json& v);
  static std::string expected() { return "internally tagged enum FileOperation"; }
};

}  // namespace vornelith::codec
