/*
 * Computes the file operations that lead from a commit's tree to a working directory, and reads
 * and writes them as JSON. The overlay lists the blob ids of the tree up front and fetches
 * contents on demand through a pool of repository handles. A capture walks the directory, hashes
 * each file against those ids, and only for the files that differ fetches the old content to build
 * an Add or a Modify. Tree paths the walk did not meet become Deletes, and the result is sorted by
 * path.
 */
#include "environment/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/ignore_walk.hpp"
#include "semantic_diff/ast_ops.hpp"
#include "semantic_diff/languages.hpp"

namespace vornelith::environment::workspace {

namespace stdfs = std::filesystem;

// ----- JSON form -------------------------------------------------------------------------------

enum class OpKind { Add, Modify, Delete };

}  // namespace vornelith::environment::workspace

namespace vornelith::codec {

// The specialization has to stand before the first use of OpKind's names in the codecs below. The
// texts are part of the stored JSON, so changing one makes existing deltas unreadable.
template <>
inline constexpr std::array<std::pair<environment::workspace::OpKind, std::string_view>, 3>
    kEnumNames<environment::workspace::OpKind>{{
        {environment::workspace::OpKind::Add, "Add"},
        {environment::workspace::OpKind::Modify, "Modify"},
        {environment::workspace::OpKind::Delete, "Delete"},
    }};

Json Codec<environment::workspace::Base64Bytes>::encode(const environment::workspace::Base64Bytes& v) {
  return base64_encode(v.bytes);
}

// "QQ==" and "QR==" both carry the byte "A", but only the first equals its own re-encoding, so the
// second is refused.
environment::workspace::Base64Bytes Codec<environment::workspace::Base64Bytes>::decode(const Json& v) {
  if (!v.is_string()) invalid_type(v, expected());
  const auto& text = v.get_ref<const std::string&>();
  auto bytes = base64_decode(text);
  // Canonical only: stray low bits in the last symbol would let two texts stand for one content.
  if (!bytes || base64_encode(*bytes) != text) throw DecodeError("invalid base64 content", &v);
  return {std::move(*bytes)};
}

Json Codec<environment::workspace::FileOperation>::encode(const environment::workspace::FileOperation& v) {
  using namespace environment::workspace;
  Json out = Json::object();
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        OpKind kind = std::is_same_v<T, AddOp> ? OpKind::Add : std::is_same_v<T, ModifyOp> ? OpKind::Modify
                                                                                            : OpKind::Delete;
        // The tag is set before the fields are copied in beside it, so a variant field named "op"
        // would overwrite it.
        out["op"] = std::string(enum_name(kind));
        Json fields = Codec<T>::encode(op);
        for (auto& [k, value] : fields.items()) out[k] = std::move(value);
      },
      v.op);
  return out;
}

environment::workspace::FileOperation Codec<environment::workspace::FileOperation>::decode(const Json& v) {
  using namespace environment::workspace;
  if (!v.is_object()) invalid_type(v, expected());
  auto it = v.find("op");
  if (it == v.end()) throw DecodeError("missing field `op`", &v);
  // The variant's codec gets the whole object, "op" included, so it has to tolerate that extra
  // member.
  switch (Codec<OpKind>::decode(*it)) {
    case OpKind::Add: return {Codec<AddOp>::decode(v)};
    case OpKind::Modify: return {Codec<ModifyOp>::decode(v)};
    case OpKind::Delete: return {Codec<DeleteOp>::decode(v)};
  }
  throw DecodeError("unknown variant", &v);
}

}  // namespace vornelith::codec

namespace vornelith::environment::workspace {

// The reference points into the variant, so it holds only while this operation lives and `op` is
// not reassigned.
const std::string& FileOperation::path() const {
  return std::visit([](const auto& o) -> const std::string& { return o.path; }, op);
}

WorkspaceDelta parse_delta(std::string_view json_text) {
  try {
    return codec::from_json_text<WorkspaceDelta>(json_text);
  } catch (const codec::DecodeError& e) {
    throw Error::internal(std::string("Failed to deserialize delta: ") + e.what());
  }
}

std::string delta_to_json(const WorkspaceDelta& delta) { return codec::to_json_text(delta); }

// ----- syntax-tree operations ------------------------------------------------------------------

std::optional<std::string> SyntaxOps::detect_language(std::string_view path) const {
  auto language = semantic_diff::detect_language(path);
  return language ? std::optional<std::string>(*language) : std::nullopt;
}

std::optional<std::vector<semantic_diff::AstEditOp>> SyntaxOps::try_ast_ops(std::string_view old_text,
                                                                            std::string_view new_text,
                                                                            std::string_view language) const {
  return semantic_diff::try_ast_ops(old_text, new_text, language);
}

std::optional<std::string> SyntaxOps::grammar_version(std::string_view language) const {
  auto version = semantic_diff::grammar_version(language);
  return version ? std::optional<std::string>(*version) : std::nullopt;
}

// One shared instance, created on first use. It has no data members, so several threads may use it
// at once.
const SyntaxOps& syntax_ops() {
  static const SyntaxOps diff;
  return diff;
}

// ----- overlay ---------------------------------------------------------------------------------

namespace {

RepoPtr open_repo_git2(const stdfs::path& path) {
  git2_init();
  git_repository* repo = nullptr;
  // NO_SEARCH makes libgit2 open exactly this path; a repository in a parent directory is not
  // picked up instead.
  git2_check(git_door::open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), {});
  return RepoPtr(repo);
}

// origin/<name>, else <name>, after dropping an "origin/" in front of the branch.
git_oid resolve_branch_tip(git_repository* repo, const std::string& branch) {
  std::string name = branch.starts_with("origin/") ? branch.substr(7) : branch;
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, ("refs/remotes/origin/" + name).c_str()) == 0) return oid;
  // Reached after any failure of the remote lookup, not just a missing reference; the error text
  // comes from this second lookup.
  int rc = git_reference_name_to_id(&oid, repo, ("refs/heads/" + name).c_str());
  if (rc < 0) throw Error::git(fmt::format("Branch '{}' not found: {}", branch, git2_message(rc)));
  return oid;
}

// The commit is released on return, while the tree stays usable by itself. It still belongs to
// `repo`, so the handle must outlive it.
TreePtr commit_tree(git_repository* repo, const git_oid& commit_id) {
  git_commit* commit = nullptr;
  git2_check(git_commit_lookup(&commit, repo, &commit_id), {});
  CommitPtr owner(commit);
  git_tree* tree = nullptr;
  git2_check(git_commit_tree(&tree, commit), {});
  return TreePtr(tree);
}

// A NUL byte at offset 8191 makes the content binary, one at offset 8192 is no longer looked at.
// Empty content counts as text.
bool is_binary(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min<size_t>(bytes.size(), 8192)) != nullptr;
}

}  // namespace

// repo_path, files and tree_id are filled in before the overlay is handed out and are read without
// the lock afterwards; the mutex guards `cache` and `idle`. A mutex cannot be moved, so the
// overlay holds this struct by pointer to stay movable itself.
struct ChainTipOverlay::State {
  stdfs::path repo_path;
  std::map<std::string, git_oid> files;
  git_oid tree_id{};
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> cache;
  // Repository handles not in use; a handle serves one thread at a time.
  std::vector<RepoPtr> idle;
};

ChainTipOverlay::ChainTipOverlay(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because destroying the unique_ptr needs the complete State, which the header only
// declares. A moved-from overlay has no state left and may only be assigned to or destroyed.
ChainTipOverlay::ChainTipOverlay(ChainTipOverlay&&) noexcept = default;
ChainTipOverlay& ChainTipOverlay::operator=(ChainTipOverlay&&) noexcept = default;
ChainTipOverlay::~ChainTipOverlay() = default;

ChainTipOverlay ChainTipOverlay::build(const stdfs::path& repo_path, const std::string& branch) {
  auto repo = open_repo_git2(repo_path);
  // The branch is resolved once. The overlay is then tied to the commit id, so a later move of the
  // branch does not change it.
  git_oid tip = resolve_branch_tip(repo.get(), branch);
  return build_at_commit(repo_path, tip);
}

ChainTipOverlay ChainTipOverlay::build_at_commit(const stdfs::path& repo_path, const git_oid& commit) {
  auto state = std::make_unique<State>();
  state->repo_path = repo_path;
  auto repo = open_repo_git2(repo_path);
  auto tree = commit_tree(repo.get(), commit);
  // The id lives inside the tree object, which is freed on return, so it is copied.
  state->tree_id = *git_tree_id(tree.get());
  auto cb = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
    // Directories must return 0 as well: in a pre-order walk a positive value would skip
    // everything below them. Submodule entries are not blobs and are left out too.
    if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
    auto& files = *static_cast<std::map<std::string, git_oid>*>(payload);
    // `root` is empty at the top level and otherwise ends in a slash: "src/" and "main.cpp" give
    // "src/main.cpp". The capture converts its paths with the same to_valid, so that both sides
    // compare equal.
    files.emplace(utf8::to_valid(std::string(root) + git_tree_entry_name(entry)), *git_tree_entry_id(entry));
    return 0;
  };
  int rc = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, cb, &state->files);
  if (rc < 0) throw Error::git(fmt::format("Failed to walk base tree: {}", git2_message(rc)));
  // The handle already open serves the first read instead of a new one.
  state->idle.push_back(std::move(repo));
  return ChainTipOverlay(std::move(state));
}

// Takes an idle handle under the lock, reads the blob without it, then locks again to give the
// handle back and fill the cache. The pool grows to as many handles as were ever needed at the
// same time.
std::optional<std::string> ChainTipOverlay::read(const std::string& path) const {
  State& s = *state_;
  RepoPtr repo;
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.cache.find(path); it != s.cache.end()) return *it->second;
    if (!s.idle.empty()) {
      repo = std::move(s.idle.back());
      s.idle.pop_back();
    }
  }
  auto file = s.files.find(path);
  if (file == s.files.end()) {
    // An unknown path needs no repository, so a handle already taken goes straight back to the
    // pool.
    if (repo) {
      std::lock_guard lock(s.mutex);
      s.idle.push_back(std::move(repo));
    }
    return std::nullopt;
  }
  // The repository is read without the lock; two threads reading one path both read it.
  if (!repo) repo = open_repo_git2(s.repo_path);
  std::optional<std::string> content;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo.get(), &file->second) == 0) {
    BlobPtr owner(blob);
    // The raw pointer belongs to the blob, so the bytes are copied while `owner` lives. The blob
    // is freed at the end of this block, before its repository handle can pass to another thread.
    content.emplace(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
  }
  std::lock_guard lock(s.mutex);
  s.idle.push_back(std::move(repo));
  // Only a successful read is cached; after a failed one the next call tries again.
  if (content) s.cache[path] = std::make_shared<const std::string>(*content);
  return content;
}

const std::map<std::string, git_oid>& ChainTipOverlay::files() const { return state_->files; }

bool ChainTipOverlay::contains(std::string_view path) const {
  return state_->files.find(std::string(path)) != state_->files.end();
}

bool ChainTipOverlay::has_files_under(std::string_view dir) const {
  // The slash matters for the search as well as the match. "src-old/a" sorts before "src/b", so a
  // search from "src" could stop at the former and miss the directory, whereas one from "src/"
  // lands on its first file if there is one.
  std::string prefix = std::string(dir) + "/";
  auto it = state_->files.lower_bound(prefix);
  return it != state_->files.end() && it->first.starts_with(prefix);
}

const git_oid& ChainTipOverlay::tree_id() const { return state_->tree_id; }

// ----- unified diff ----------------------------------------------------------------------------

namespace {

// A length of 1 is left out, as the format allows: start 5 gives "5" for one line and "5,3" for
// three. A length of 0 is written, so a diff from empty text starts with "-0,0".
std::string hunk_range(int start, int lines) {
  if (lines == 1) return std::to_string(start);
  return fmt::format("{},{}", start, lines);
}

}  // namespace

std::string unified_diff(const std::string& path, std::string_view old_text, std::string_view new_text) {
  git2_init();
  git_diff_options opts = git2_options(git_diff_options_init, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = 3;
  // Texts are compared line by line whatever they hold, with the minimal edit script.
  opts.flags = GIT_DIFF_FORCE_TEXT | GIT_DIFF_MINIMAL;
  git_patch* raw = nullptr;
  // libgit2 does not copy the two buffers, so they must outlive the patch; they are the caller's
  // texts, which do.
  git2_check(git_patch_from_buffers(&raw, old_text.data(), old_text.size(), path.c_str(), new_text.data(),
                                    new_text.size(), path.c_str(), &opts),
             "Failed to diff");
  PatchPtr patch(raw);
  size_t hunks = git_patch_num_hunks(raw);
  if (hunks == 0) return {};
  std::string out = "--- a/" + path + "\n+++ b/" + path + "\n";
  for (size_t h = 0; h < hunks; ++h) {
    const git_diff_hunk* hunk = nullptr;
    size_t lines = 0;
    git2_check(git_patch_get_hunk(&hunk, &lines, raw, h), "Failed to diff");
    out += fmt::format("@@ -{} +{} @@\n", hunk_range(hunk->old_start, hunk->old_lines),
                       hunk_range(hunk->new_start, hunk->new_lines));
    for (size_t l = 0; l < lines; ++l) {
      const git_diff_line* line = nullptr;
      git2_check(git_patch_get_line_in_hunk(&line, raw, h, l), "Failed to diff");
      switch (line->origin) {
        case GIT_DIFF_LINE_CONTEXT:
        case GIT_DIFF_LINE_ADDITION:
        case GIT_DIFF_LINE_DELETION: {
          // The three origins are the characters ' ', '+' and '-', which are the line prefixes of
          // the format.
          out += line->origin;
          out.append(line->content, line->content_len);
          // A last line without a newline gets one here, so that the marker from the EOFNL case
          // starts on a line of its own.
          if (line->content_len == 0 || line->content[line->content_len - 1] != '\n') out += '\n';
          break;
        }
        case GIT_DIFF_LINE_CONTEXT_EOFNL:
        case GIT_DIFF_LINE_ADD_EOFNL:
        case GIT_DIFF_LINE_DEL_EOFNL: out += "\\ No newline at end of file\n"; break;
        default: break;
      }
    }
  }
  return out;
}

// ----- capture ---------------------------------------------------------------------------------

namespace {

// The whole file and whether any execute bit is set. What the walk listed as a regular file may be
// something else by now: a link is not followed, a FIFO not waited on, and anything but a regular
// file refused naming it.
std::string read_whole(const WalkEntry& entry, const std::string& rel, bool& executable) {
  auto io_error = [&](int err) { return Error::io(fmt::format("{}: {}", rel, std::strerror(err))); };
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // Opening by name relative to the walk's directory descriptor still reaches the right directory
  // if a parent was renamed meanwhile. The full path serves when the entry has no descriptor.
  int fd = entry.dir_fd >= 0 ? ::openat(entry.dir_fd, entry.name, kFlags) : ::open(entry.path.c_str(), kFlags);
  if (fd < 0) throw io_error(errno);
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw io_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error::io(fmt::format("{}: not a regular file", rel));
  }
  // Any one of the three bits is enough: 0644 gives false, 0755 and 0744 give true.
  executable = (st.st_mode & 0111) != 0;
  // One byte more than the size: a short read then means the end (regular files read short
  // only there), which spares the second read that would only see it.
  std::string data;
  // For 10 bytes the buffer holds 11: a read of 10 leaves it unfilled and ends the loop. If the
  // file has grown and all 11 are filled, the buffer doubles to 22 and reading goes on.
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw io_error(err);
    }
    got += static_cast<size_t>(n);
    if (n == 0 || got < data.size()) break;
    data.resize(data.size() * 2);  // the file grew since fstat
  }
  ::close(fd);
  // Cuts off the unused tail, at least the one spare byte.
  data.resize(got);
  return data;
}

std::string read_link(const stdfs::path& path, const std::string& rel) {
  std::error_code ec;
  auto target = stdfs::read_symlink(path, ec);
  if (ec) throw Error::io(fmt::format("{}: {}", rel, ec.message()));
  return target.string();
}

// Computes the id git would give these raw bytes, without storing anything or reading the
// reference's content. If hashing fails the answer is false, which merely leads to the direct
// comparison later in the capture.
bool blob_matches(const std::string& bytes, const git_oid& id) {
  git_oid hashed;
  if (git_odb_hash(&hashed, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) < 0) return false;
  return git_oid_equal(&hashed, &id);
}

}  // namespace

WorkspaceDelta capture_delta_with_overlay_opts(const stdfs::path& workdir, const ChainTipOverlay& overlay,
                                               bool with_ast_ops, const SyntaxOps& syntax) {
  git2_init();
  WorkspaceDelta delta;
  delta.format_version = kFormatVersion;
  // Every file and link the walk met, changed or not; reference paths missing from it become
  // Deletes.
  std::unordered_set<std::string> seen;

  IgnoreWalkHooks hooks;
  // Ignore rules do not apply to files the reference tree has, as in git: compare them too.
  hooks.keep_ignored = [&](std::string_view rel, bool is_dir) {
    std::string text = utf8::to_valid(rel);
    // An ignored directory is entered only if the reference has files below it. Without this hook
    // such files would go unseen and be recorded as deleted although they are present.
    return is_dir ? overlay.has_files_under(text) : overlay.contains(text);
  };

  // The directory's files that differ from the reference by blob id, read where the directory may
  // be read: a sandboxed session's worktree under its walls (a link or an exchanged directory then
  // leads nowhere its agent could not reach). The reference's contents are read after, off them.
  struct Read {
    std::string rel, bytes;
    bool executable = false;
  };
  std::vector<Read> differing;
  git_door::program_step(workdir, [&](bool) {
    walk_ignoring(workdir, hooks, [&](const WalkEntry& entry) {
      bool is_link = entry.type == stdfs::file_type::symlink;
      // Other types are not marked as seen: if a FIFO stands where the reference has a file, that
      // path becomes a Delete.
      if (!is_link && entry.type != stdfs::file_type::regular) return;
      std::string rel = utf8::to_valid(entry.rel);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      // A link is what git stores for it: its target text, never the file it points to.
      bool executable = false;
      std::string bytes = is_link ? read_link(entry.path, rel) : read_whole(entry, rel, executable);
      // Must come before the early return for unchanged files, or each of them would end up as a
      // Delete.
      seen.insert(rel);
      const auto& files = overlay.files();
      if (auto it = files.find(rel); it != files.end() && blob_matches(bytes, it->second)) return;
      // The bytes are kept until the loop below, so memory use grows with the total size of the
      // changed files.
      differing.push_back({std::move(rel), std::move(bytes), executable});
    });
  });

  for (auto& [rel, bytes, executable] : differing) {
    auto reference = overlay.read(rel);
    if (!reference) {
      delta.operations.push_back({AddOp{rel, {std::move(bytes)}, executable}});
      continue;
    }
    if (*reference == bytes) continue;
    // One binary side is enough to drop the patch and store the whole new content.
    if (is_binary(*reference) || is_binary(bytes)) {
      delta.operations.push_back({ModifyOp{rel, std::nullopt, Base64Bytes{std::move(bytes)}, std::nullopt, executable}});
      continue;
    }
    // The patch becomes a JSON string, so both sides are turned into valid UTF-8 before they are
    // compared.
    std::string old_text = utf8::to_valid(*reference);
    std::string new_text = utf8::to_valid(bytes);
    ModifyOp modify{rel, unified_diff(rel, old_text, new_text), std::nullopt, std::nullopt, executable};
    if (with_ast_ops) {
      if (auto language = syntax.detect_language(rel)) {
        // May yield nothing, in which case the operation carries the patch alone and no grammar
        // version is noted for it.
        modify.ast_ops = syntax.try_ast_ops(old_text, new_text, *language);
        // The version is recorded once per language, and only when some operation really holds
        // edits made with that grammar.
        if (modify.ast_ops && !delta.grammar_versions.count(*language)) {
          if (auto version = syntax.grammar_version(*language)) delta.grammar_versions[*language] = *version;
        }
      }
    }
    delta.operations.push_back({std::move(modify)});
  }

  for (const auto& [path, id] : overlay.files())
    if (!seen.count(path)) delta.operations.push_back({DeleteOp{path}});
  // The Deletes were appended last, so sorting is what puts them among the others. Paths compare
  // as strings: "a-b" comes before "a/b".
  std::stable_sort(delta.operations.begin(), delta.operations.end(),
                   [](const FileOperation& a, const FileOperation& b) { return a.path() < b.path(); });
  return delta;
}

// ----- single reads ----------------------------------------------------------------------------

std::optional<std::string> get_reference_file(const stdfs::path& repo_path, const std::string& branch,
                                              const std::string& file_path) {
  // The locals are destroyed in reverse order, so blob, entry and tree are released before the
  // repository they belong to.
  auto repo = open_repo_git2(repo_path);
  git_oid tip = resolve_branch_tip(repo.get(), branch);
  auto tree = commit_tree(repo.get(), tip);
  git_tree_entry* entry = nullptr;
  // A path that is not in the tree gives nullopt, but one that names a directory passes here and
  // fails at the blob lookup.
  if (git_tree_entry_bypath(&entry, tree.get(), file_path.c_str()) < 0) return std::nullopt;
  TreeEntryPtr entry_owner(entry);
  git_blob* blob = nullptr;
  git2_check(git_blob_lookup(&blob, repo.get(), git_tree_entry_id(entry)), {});
  BlobPtr owner(blob);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
}

// A repository that cannot be opened counts as not having the branch. Unlike in
// resolve_branch_tip, a leading "origin/" is kept: "origin/main" is looked up as
// refs/remotes/origin/origin/main, then as refs/heads/origin/main.
bool branch_exists_in_bare_repo(const stdfs::path& repo_path, const std::string& branch) {
  git2_init();
  git_repository* raw = nullptr;
  if (git_door::open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return false;
  RepoPtr repo(raw);
  git_oid oid;
  return git_reference_name_to_id(&oid, raw, ("refs/remotes/origin/" + branch).c_str()) == 0 ||
         git_reference_name_to_id(&oid, raw, ("refs/heads/" + branch).c_str()) == 0;
}

}  // namespace vornelith::environment::workspace
