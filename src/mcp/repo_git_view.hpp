#pragma once
// What a sandboxed session's `repo_git` reads: a git directory the program writes for the one run,
// beside the checkout, whose refs are those the session's agent may name (the shared branches,
// tags and remote-tracking branches, and the session's own refs under refs/vornelith/) and whose
// objects are the checkout's through an alternate. Where the checkout is the store, every
// session's refs lie in its git directory: listings (`--all`, for-each-ref, describe, name-rev)
// through the view show none of another session's. Its objects are still all there, so an object
// name in the arguments (an id or a prefix of one, any object of that prefix counted) must be
// reachable from the view's refs, or the run is refused before git starts; the walk that tells is
// bounded (an object it cannot reach within its bounds is refused as unchecked).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::mcp::repo_git_view {

class View {
 public:
  // A fresh view under `parent` (made, owner-only) of the repository whose git directory is
  // `git_dir` (HEAD and index) and common directory `common_dir` (refs and objects), holding the
  // refs `short_sid`'s agent may name; bare when the repository has no work tree. Throws
  // std::runtime_error when it cannot be written.
  static View make(const std::filesystem::path& parent, const std::filesystem::path& git_dir,
                   const std::filesystem::path& common_dir, bool bare, std::string_view short_sid);
  View(View&& other) noexcept;
  View& operator=(View&&) = delete;
  View(const View&) = delete;
  ~View();  // removes the directory

  const std::filesystem::path& dir() const { return dir_; }
  // A copy of the index the checkout's git reads, made with the view, for the run's GIT_INDEX_FILE.
  const std::filesystem::path& index() const { return index_; }
  // The git directory it was made of, and the object ids its refs name.
  const std::filesystem::path& source() const { return source_; }
  const std::vector<std::string>& tips() const { return tips_; }

 private:
  View(std::filesystem::path dir, std::filesystem::path index) : dir_(std::move(dir)), index_(std::move(index)) {}
  std::filesystem::path dir_;
  std::filesystem::path index_;
  std::filesystem::path source_;
  std::vector<std::string> tips_;
};

// The first text among `names` (as object_name_texts gives them) holding an object name that
// reaches an object outside the view's refs, or a reason when they cannot be checked; nothing
// when every object they name is reachable.
std::optional<std::string> foreign_object(const View& view, const std::vector<std::string>& names);

}  // namespace vornelith::mcp::repo_git_view
