// File reads and diffs: the working-tree diff, patches of commits and between revisions, file
// contents at revisions and in the working tree, and line statistics since the base branch.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <git2/sys/repository.h>

#include "common/beneath.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"
#include "environment/gitlinks.hpp"

namespace vornelith::environment {

using detail::check;

namespace {

std::string_view line_text(const git_diff_line* line) { return {line->content, line->content_len}; }

// A line whose bytes are not UTF-8 is written as its prefix alone; its line end is kept so the
// next line does not run into it.
void append_line(std::string& out, std::string_view prefix, std::string_view text) {
  out += prefix;
  if (utf8::is_valid(text)) {
    out += text;
  } else if (!text.empty() && text.back() == '\n') {
    out += '\n';
  }
}

// Commit and ref patches: changed and context lines with their prefix, hunk headers as they
// are, no file header, no binary notice, no end-of-file markers.
int commit_patch_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& out = *static_cast<std::string*>(payload);
  switch (line->origin) {
    case GIT_DIFF_LINE_ADDITION: append_line(out, "+", line_text(line)); break;
    case GIT_DIFF_LINE_DELETION: append_line(out, "-", line_text(line)); break;
    case GIT_DIFF_LINE_HUNK_HDR: append_line(out, "", line_text(line)); break;
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_BINARY:
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL: break;
    default: append_line(out, " ", line_text(line)); break;
  }
  return 0;
}

std::string print_commit_patch(git_diff* diff) {
  std::string out;
  check(git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, commit_patch_line, &out), "Failed to format diff");
  return out;
}

struct WorkdirDiffFold {
  std::vector<FileDiff> records;
  std::unordered_map<std::string, size_t> index;
  // With a budget: printing stops at the first line past it (`stopped`), the last record cut
  // short when that line was its own.
  const DiffBudget* budget = nullptr;
  size_t bytes = 0;
  bool stopped = false;
  bool cut = false;
  size_t unprinted = 0;  // changed files not in `records` (a cut one is in it)
};

// What the print callback answers to stop libgit2's printing: told apart from its own failures
// by the fold's `stopped`.
constexpr int kBudgetSpent = 1;

// The working-tree diff keeps the patch as git prints it: headers and markers unchanged, changed
// and context lines with their origin character.
int workdir_patch_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& fold = *static_cast<WorkdirDiffFold*>(payload);
  const char* raw = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
  std::string path = detail::utf8_lossy(raw);
  if (fold.budget) {
    const bool known = fold.index.count(path) > 0;
    const bool full = fold.bytes + line->content_len + 1 > fold.budget->max_bytes;
    if ((!known && (fold.records.size() >= fold.budget->max_files || full)) || (known && full)) {
      fold.stopped = true;
      fold.cut = known;
      return kBudgetSpent;
    }
    fold.bytes += line->content_len + 1;
  }
  auto [it, inserted] = fold.index.try_emplace(path, fold.records.size());
  if (inserted) fold.records.push_back(FileDiff{path, "", 0, 0});
  FileDiff& rec = fold.records[it->second];
  switch (line->origin) {
    case GIT_DIFF_LINE_ADDITION:
      ++rec.additions;
      append_line(rec.diff, "+", line_text(line));
      break;
    case GIT_DIFF_LINE_DELETION:
      ++rec.deletions;
      append_line(rec.diff, "-", line_text(line));
      break;
    case GIT_DIFF_LINE_CONTEXT: append_line(rec.diff, " ", line_text(line)); break;
    default: rec.diff += utf8::to_valid(line_text(line)); break;
  }
  return 0;
}

// The size of the delta's working-tree file when it is over kDiffFileLimit (a regular file beneath
// the work tree, no link followed); nullopt for any other.
std::optional<uint64_t> unread_size(const std::optional<fs::beneath::Root>& root, const git_diff_delta* delta) {
  switch (delta->status) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_UNTRACKED:
    case GIT_DELTA_MODIFIED:
    case GIT_DELTA_TYPECHANGE:
    case GIT_DELTA_RENAMED:
    case GIT_DELTA_COPIED: break;
    default: return std::nullopt;  // no file of the work tree printed
  }
  if (!root || !delta->new_file.path ||
      (delta->new_file.mode != GIT_FILEMODE_BLOB && delta->new_file.mode != GIT_FILEMODE_BLOB_EXECUTABLE))
    return std::nullopt;
  const auto st = root->status(delta->new_file.path);
  if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) <= kDiffFileLimit) return std::nullopt;
  return static_cast<uint64_t>(st->st_size);
}

// A file over the limit, as libgit2 prints a binary file's patch and a line giving its size: its
// content is neither read nor hashed.
int print_unread(const git_diff_delta* delta, uint64_t size, WorkdirDiffFold& fold) {
  const bool added = delta->status == GIT_DELTA_ADDED || delta->status == GIT_DELTA_UNTRACKED;
  const char* old_path = delta->old_file.path ? delta->old_file.path : delta->new_file.path;
  std::string header = fmt::format("diff --git a/{} b/{}\n", old_path, delta->new_file.path);
  if (added) {
    header += fmt::format("new file mode {:o}\n", delta->new_file.mode);
  } else if (delta->old_file.mode != delta->new_file.mode) {
    header += fmt::format("old mode {:o}\nnew mode {:o}\n", delta->old_file.mode, delta->new_file.mode);
  }
  const std::string body =
      fmt::format("Binary files {} and b/{} differ\nThe file is {} bytes, over the {} bytes a diff reads: not read.\n",
                  added ? std::string("/dev/null") : fmt::format("a/{}", old_path), delta->new_file.path, size,
                  kDiffFileLimit);
  const std::pair<char, const std::string*> lines[] = {{GIT_DIFF_LINE_FILE_HDR, &header},
                                                       {GIT_DIFF_LINE_BINARY, &body}};
  for (const auto& [origin, text] : lines) {
    git_diff_line line{};
    line.origin = origin;
    line.content = text->data();
    line.content_len = text->size();
    line.old_lineno = line.new_lineno = -1;
    line.content_offset = -1;
    if (const int rc = workdir_patch_line(delta, nullptr, &line, &fold)) return rc;
  }
  return 0;
}

struct DirectFiles;
bool print_new_file_directly(const DirectFiles& files, const git_diff_delta* delta, const git_diff_options& opts,
                             WorkdirDiffFold& fold, int& rc);

// Whether `delta` holds a gitlink's new commit: those of the working tree's diff are left to the
// gitlinks' own diff (printing one, libgit2 would open the nested repository for its status).
bool to_a_commit(const git_diff_delta* delta) {
  return delta->status != GIT_DELTA_DELETED && delta->new_file.mode == GIT_FILEMODE_COMMIT;
}

const char* delta_path(const git_diff_delta* delta) {
  return delta->new_file.path ? delta->new_file.path : delta->old_file.path;
}

// The diff's patch into `fold`, file by file (a file over the limit unread; with `direct`, a new
// file its route can make, straight from its bytes), with the gitlinks' own patches of `gitlinks`
// (gitlink_diff) in path order among them; where the fold's budget stopped it, the files left
// unprinted are counted from the diffs' lists of changes, which hold no patch text.
void print_workdir_diff(git_repository* repo, git_diff* diff, WorkdirDiffFold& fold,
                        const DirectFiles* direct = nullptr, const git_diff_options* opts = nullptr,
                        git_diff* gitlinks = nullptr) {
  std::optional<fs::beneath::Root> root;
  if (const char* workdir = git_repository_workdir(repo)) {
    try {
      root.emplace(workdir, fs::beneath::Links::None);
    } catch (const std::exception&) {
    }
  }
  const auto print = [&](git_diff* from, size_t i) {
    const git_diff_delta* delta = git_diff_get_delta(from, i);
    int rc = 0;
    if (const auto size = from == diff ? unread_size(root, delta) : std::nullopt) {
      rc = print_unread(delta, *size, fold);
    } else if (from == diff && direct && print_new_file_directly(*direct, delta, *opts, fold, rc)) {
    } else {
      git_patch* raw = nullptr;
      const int made = git_patch_from_diff(&raw, from, i);
      PatchPtr patch(raw);
      check(made, "Failed to format diff");
      if (!raw) return;  // a delta the diff's options leave out
      rc = git_patch_print(raw, workdir_patch_line, &fold);
    }
    if (!fold.stopped) check(rc, "Failed to format diff");
  };
  const size_t count = git_diff_num_deltas(diff);
  const size_t links = gitlinks ? git_diff_num_deltas(gitlinks) : 0;
  size_t i = 0, k = 0;
  while (!fold.stopped) {
    while (i < count && to_a_commit(git_diff_get_delta(diff, i))) ++i;
    while (k < links && !to_a_commit(git_diff_get_delta(gitlinks, k))) ++k;
    if (i == count && k == links) break;
    const bool main_first =
        k == links || (i < count && std::strcmp(delta_path(git_diff_get_delta(diff, i)),
                                                delta_path(git_diff_get_delta(gitlinks, k))) <= 0);
    if (main_first) print(diff, i++);
    else print(gitlinks, k++);
  }
  if (!fold.stopped) return;
  git_error_clear();
  size_t changed = 0;
  for (git_diff* from : {diff, gitlinks}) {
    for (size_t j = 0, n = from ? git_diff_num_deltas(from) : 0; j < n; ++j) {
      const git_diff_delta* delta = git_diff_get_delta(from, j);
      if (to_a_commit(delta) != (from == gitlinks)) continue;
      if (!is_mcp_managed_path(detail::utf8_lossy(delta_path(delta)))) ++changed;
    }
  }
  size_t printed = 0;
  for (const auto& record : fold.records)
    if (!is_mcp_managed_path(record.path)) ++printed;
  fold.unprinted = changed > printed ? changed - printed : 0;
}

TreePtr head_tree(git_repository* repo) {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, "HEAD^{tree}") < 0) return nullptr;
  return TreePtr(reinterpret_cast<git_tree*>(obj));
}

std::string os_error(int err) { return std::strerror(err); }

// Resolves a revision to its commit's tree with the given failure texts.
TreePtr revision_tree(git_repository* repo, const std::string& rev) {
  git_object* obj = nullptr;
  check(git_revparse_single(&obj, repo, rev.c_str()), fmt::format("Cannot resolve ref '{}'", rev));
  ObjectPtr owner(obj);
  git_object* commit = nullptr;
  check(git_object_peel(&commit, obj, GIT_OBJECT_COMMIT), fmt::format("Not a commit ({})", rev));
  ObjectPtr commit_owner(commit);
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, reinterpret_cast<git_commit*>(commit)), "Failed to get tree");
  return TreePtr(tree);
}

}  // namespace

// ----- working tree ----------------------------------------------------------------------------

namespace {

git_diff_options workdir_diff_options(uint32_t context_lines) {
  git_diff_options opts = git2_options(git_diff_options_init, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  // A nested repository shows as its commit (gitlink_diff), libgit2 never looking at it (as in
  // status).
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  opts.context_lines = context_lines;
  return opts;
}

// The gitlinks' side of the working-tree diff: each stage-0 gitlink of `index` (of `exact`, or
// matching `pattern`, when given) whose directory is one, as the commit checked out there
// (gitlinks::nested_head) or, where none can be read, the index's, against `head`: the diff of an
// index in memory holding those alone, which libgit2 prints from the commit ids. Its deltas to a
// commit are the gitlinks' patches; none where there is no gitlink to diff.
struct GitlinkDiff {
  IndexPtr index;
  DiffPtr diff;
};
std::optional<GitlinkDiff> gitlink_diff(git_repository* repo, git_index* index, git_tree* head,
                                        const std::vector<std::string>* exact, const std::optional<std::string>& pattern,
                                        uint32_t context_lines) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  std::optional<fs::beneath::Root> root;
  try {
    root.emplace(workdir, fs::beneath::Links::None);
  } catch (const fs::beneath::Error&) {
    return std::nullopt;
  }
  std::optional<std::unordered_set<std::string_view>> wanted;
  if (exact) wanted.emplace(exact->begin(), exact->end());
  git_pathspec* raw_spec = nullptr;
  if (pattern) {
    std::vector<std::string> one{*pattern};
    StrArrayView spec(one);
    check(git_pathspec_new(&raw_spec, spec.get()), "Failed to get diff");
  }
  Git2Ptr<git_pathspec, git_pathspec_free> spec(raw_spec);
  git_index* raw = nullptr;
  check(git_index_new(&raw), "Failed to get diff");
  GitlinkDiff out{IndexPtr(raw), nullptr};
  std::vector<std::string> paths;
  gitlinks::PackedRefs packed;
  for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e->mode != GIT_FILEMODE_COMMIT || GIT_INDEX_ENTRY_STAGE(e) != 0) continue;
    if ((wanted && !wanted->count(e->path)) || (spec && !git_pathspec_matches_path(spec.get(), 0, e->path))) continue;
    std::optional<struct stat> st;
    try {
      st = root->status(e->path);
    } catch (const fs::beneath::Error&) {
    }
    if (!st || !S_ISDIR(st->st_mode)) continue;  // gone, or a file: libgit2's diff has it
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_COMMIT;
    entry.id = gitlinks::nested_head(*root, e->path, &packed).value_or(e->id);
    entry.path = e->path;
    check(git_index_add(raw, &entry), "Failed to get diff");
    paths.emplace_back(e->path);
  }
  if (paths.empty()) return std::nullopt;
  git_diff_options opts = git2_options(git_diff_options_init, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  opts.context_lines = context_lines;
  StrArrayView pathspec(paths);
  opts.pathspec = *pathspec.get();
  git_diff* diff = nullptr;
  check(git_diff_tree_to_index(&diff, repo, head, raw, &opts), "Failed to get diff");
  out.diff.reset(diff);
  return out;
}

// The diff of exactly `paths` against `stand_in` as the repository's index, printed into `fold`;
// the repository keeps the stand-in as its index afterwards. A stand-in is made only while the
// index holds HEAD's tree: HEAD against the index has no delta, and HEAD's trees need not be read
// to find that out.
void fold_stand_in_diff(git_repository* repo, git_index* stand_in, const std::vector<std::string>& paths,
                        uint32_t context_lines, WorkdirDiffFold& fold, const DirectFiles* direct = nullptr) {
  git_diff_options opts = workdir_diff_options(context_lines);
  opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  StrArrayView pathspec(paths);
  opts.pathspec = *pathspec.get();
  check(detail::set_index(repo, stand_in), "Failed to get diff");
  git_diff* raw = nullptr;
  check(git_diff_index_to_workdir(&raw, repo, stand_in, &opts), "Failed to get diff");
  DiffPtr diff(raw);
  const git_diff_options print_opts = workdir_diff_options(context_lines);
  print_workdir_diff(repo, raw, fold, direct, &print_opts);
}

// ----- tracked files' patches made straight from their files --------------------------------
//
// libgit2 looks up a file's attributes twice (its diff driver, its filters), each time resolving
// the file's directory link by link and probing a dozen attribute files, and lists the whole of
// every directory holding one: for a few hundred changed files that is most of a diff. Where no
// attribute file exists (but a top-level one whose rules are all beneath the program's own
// directory, as every session's worktree has) and no setting converts line ends, every other file
// has the default driver and no filter, so a changed tracked file's patch is its blob against its bytes, as
// libgit2 would make and print it, and a new file's (one libgit2 lists among the untracked) its
// bytes against nothing. Anything else (a deleted or binary file, a link, a mode change, a name git
// quotes, an empty new file, a file over kDiffFileLimit) is left to libgit2's road as before.

struct DirectFiles {
  fs::beneath::Root root;
  bool filemode = true;
  bool program_rules = false;  // the top attributes file's rules, all beneath the program's directory
  bool indexed_rules = false;  // the same of the index's top attributes file
  // The directories found without an attributes file ("" the top), sorted: a new file below others
  // has those looked at too.
  std::vector<std::string> checked;
};

// The program's own directory, which the only attribute rules the route allows are beneath.
constexpr std::string_view kProgramDir = ".vorn/";

// Whether the attribute rules in `text` (a top-level attributes file) reach no path outside the
// program's directory: each line blank, a comment, or a pattern that begins with that directory's
// literal name (anchored by its slash, matched case-sensitively: only such paths match it). A
// macro, a quoted or negated pattern, anything else: no.
bool only_program_rules(std::string_view text) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with(kProgramDir)) return false;
  }
  return true;
}

constexpr size_t kMostAttributesBytes = 64 * 1024;

// The top attributes file's bytes beneath the work tree (no link followed), if a regular file of
// a sensible size; nullopt otherwise.
std::optional<std::string> top_attributes(int root) {
  const fs::UniqueFd fd(fs::beneath::open_beneath(root, ".gitattributes", O_RDONLY | O_NONBLOCK | O_NOCTTY,
                                                  fs::beneath::Links::None));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMostAttributesBytes)
    return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  char more;
  if (::read(fd.get(), &more, 1) != 0) return std::nullopt;
  return bytes;
}

// Whether the index's top attributes file (the stand-in's entry) holds only the program's rules.
bool indexed_program_rules(git_repository* repo, const git_index_entry& entry) {
  if (entry.mode != GIT_FILEMODE_BLOB && entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE) return false;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, &entry.id) < 0) {
    git_error_clear();
    return false;
  }
  BlobPtr owner(blob);
  const auto size = static_cast<size_t>(git_blob_rawsize(blob));
  return size <= kMostAttributesBytes &&
         only_program_rules(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)), size));
}

bool setting_present(git_config* config, const char* name) {
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config, name) < 0) {
    git_error_clear();
    return false;
  }
  git_config_entry_free(entry);
  return true;
}

// Whether anything is at `name` beneath `dir` (a link counts; none is followed).
bool present_at(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The same of what a link at `path` leads to.
bool present_following(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 || errno != ENOENT;
}

// Whether a file named `name` is in any directory of libgit2's search path for `level`.
bool in_search_path(int level, const char* name) {
  git_buf dirs = GIT_BUF_INIT;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &dirs) < 0) {
    git_error_clear();
    return true;
  }
  const std::string list(dirs.ptr ? dirs.ptr : "", dirs.size);
  git_buf_dispose(&dirs);
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(GIT_PATH_LIST_SEPARATOR, at);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(at, end - at);
    if (!dir.empty() && present_at(AT_FDCWD, (dir + "/" + name).c_str())) return true;
    at = end + 1;
  }
  return false;
}

// The direct route's means when no attribute and no line-end setting can touch `paths` (the
// stand-in holds every ".gitattributes" entry of the index); nullopt otherwise.
std::optional<DirectFiles> direct_files(git_repository* repo, git_index* stand_in, const std::vector<std::string>& paths) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  ConfigPtr config(raw);
  int autocrlf = 0, filemode = 1;
  if (git_config_get_bool(&autocrlf, config.get(), "core.autocrlf") < 0) {
    if (setting_present(config.get(), "core.autocrlf")) return std::nullopt;  // "input"
    autocrlf = 0;
  }
  if (autocrlf) return std::nullopt;
  // An abbreviation length, a line end or an attributes file of the user's: libgit2's own way.
  for (const char* name : {"core.eol", "core.abbrev", "core.attributesfile"})
    if (setting_present(config.get(), name)) return std::nullopt;
  if (git_config_get_bool(&filemode, config.get(), "core.filemode") < 0) {
    git_error_clear();
    filemode = 1;
  }
  git_error_clear();
  // The top attributes file may hold the program's own rules (in the index and the tree alike:
  // libgit2 reads either); any other attributes file leaves the diff to libgit2.
  bool indexed_rules = false;
  for (size_t i = 0, n = git_index_entrycount(stand_in); i < n; ++i) {
    const git_index_entry* entry = git_index_get_byindex(stand_in, i);
    const std::string_view path(entry->path);
    if (path == ".gitattributes" && !indexed_rules && indexed_program_rules(repo, *entry)) {
      indexed_rules = true;
      continue;
    }
    if (path == ".gitattributes" || path.ends_with("/.gitattributes")) return std::nullopt;
  }
  // libgit2 reads info/attributes through a link, so a link that leads nowhere holds no rules (the
  // store keeps its info files elsewhere and links every one, made or not).
  for (const char* dir : {git_repository_path(repo), git_repository_commondir(repo)})
    if (!dir || present_following((std::string(dir) + "/info/attributes").c_str())) return std::nullopt;
  if (in_search_path(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes") || in_search_path(GIT_CONFIG_LEVEL_XDG, "attributes"))
    return std::nullopt;
  std::optional<DirectFiles> out;
  try {
    out.emplace(DirectFiles{fs::beneath::Root(workdir, fs::beneath::Links::None), filemode != 0, false, indexed_rules, {}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Every directory on the way to a path, each once: a ".gitattributes" in any of them (even a
  // link, even one the index does not know) leaves the whole diff to libgit2.
  std::vector<std::string>& directories = out->checked;
  directories.emplace_back();
  for (const auto& path : paths)
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      directories.push_back(path.substr(0, slash));
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  for (const auto& dir : directories) {
    if (dir.empty()) {
      if (present_at(out->root.fd(), ".gitattributes")) {
        const auto text = top_attributes(out->root.fd());
        if (!text || !only_program_rules(*text)) return std::nullopt;
        out->program_rules = true;
      }
      continue;
    }
    // A directory that cannot be opened beneath the tree holds no file the route would read.
    const int fd = fs::beneath::open_beneath(out->root.fd(), dir, O_PATH | O_DIRECTORY, fs::beneath::Links::None);
    if (fd < 0) continue;
    const bool found = present_at(fd, ".gitattributes");
    ::close(fd);
    if (found) return std::nullopt;
  }
  return out;
}

// A name libgit2 prints as it is (no quoting): printable ASCII without '"' or '\'.
bool printed_as_is(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; });
}

std::string short_id(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, 8, &id);
  return text;
}

// The patch's lines into the fold, its file header the one libgit2 writes for a changed file of
// the working tree (the patch of two buffers would name both modes 100644).
struct DirectPrint {
  WorkdirDiffFold& fold;
  std::string header;
};

int direct_patch_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
  auto& print = *static_cast<DirectPrint*>(payload);
  if (line->origin != GIT_DIFF_LINE_FILE_HDR) return workdir_patch_line(delta, hunk, line, &print.fold);
  git_diff_line header = *line;
  header.content = print.header.data();
  header.content_len = print.header.size();
  return workdir_patch_line(delta, hunk, &header, &print.fold);
}

enum class Direct { Unchanged, Changed, LeftToLibgit2 };

// The bytes of the regular file at `path` beneath the work tree (no link followed), up to
// kDiffFileLimit, and its stat; nullopt for anything else, or a file changed while read.
std::optional<std::string> read_regular(const DirectFiles& files, const std::string& path, struct stat& st) {
  const fs::UniqueFd fd(
      fs::beneath::open_beneath(files.root.fd(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY, fs::beneath::Links::None));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kDiffFileLimit)
    return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // changed meanwhile, or unreadable
    got += static_cast<size_t>(n);
  }
  char more;
  if (::read(fd.get(), &more, 1) != 0) return std::nullopt;
  return bytes;
}

// A path the route may make: printed as is, and not among the program's files where its rules are
// (its `path` has at least the directory's name; the index's rules count too, whatever the tree
// holds).
bool route_takes(const DirectFiles& files, const std::string& path) {
  if (path.empty() || path.back() == '/' || !printed_as_is(path)) return false;
  return !((files.program_rules || files.indexed_rules) && path.starts_with(kProgramDir));
}

// The patch `raw` of `path` printed into `fold` under `header`, as libgit2 prints its own.
int print_direct(git_patch* raw, WorkdirDiffFold& fold, std::string header) {
  DirectPrint printing{fold, std::move(header)};
  const int rc = git_patch_print(raw, direct_patch_line, &printing);
  if (rc != 0 && !fold.stopped) check(rc, "Failed to format diff");
  git_error_clear();
  return rc;
}

// One tracked file by the direct route: its patch printed into `fold` (when `print`), or what
// it is; LeftToLibgit2 for anything the route does not make as libgit2 would.
Direct direct_patch(git_repository* repo, const DirectFiles& files, git_index* stand_in, const std::string& path,
                    const git_diff_options& opts, WorkdirDiffFold* print) {
  if (!route_takes(files, path)) return Direct::LeftToLibgit2;
  const git_index_entry* entry = git_index_get_bypath(stand_in, path.c_str(), 0);
  if (!entry || (entry->mode != GIT_FILEMODE_BLOB && entry->mode != GIT_FILEMODE_BLOB_EXECUTABLE))
    return Direct::LeftToLibgit2;
  struct stat st;
  const auto bytes = read_regular(files, path, st);
  if (!bytes) return Direct::LeftToLibgit2;
  const uint32_t mode = !files.filemode               ? entry->mode
                        : (st.st_mode & S_IXUSR) != 0 ? uint32_t{GIT_FILEMODE_BLOB_EXECUTABLE}
                                                      : uint32_t{GIT_FILEMODE_BLOB};
  if (mode != entry->mode) return Direct::LeftToLibgit2;
  git_oid id;
  if (git_odb_hash(&id, bytes->data(), bytes->size(), GIT_OBJECT_BLOB) < 0) {
    git_error_clear();
    return Direct::LeftToLibgit2;
  }
  if (git_oid_equal(&id, &entry->id)) return Direct::Unchanged;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, &entry->id) < 0) {
    git_error_clear();
    return Direct::LeftToLibgit2;
  }
  BlobPtr blob_owner(blob);
  git_patch* raw = nullptr;
  if (git_patch_from_buffers(&raw, git_blob_rawcontent(blob), static_cast<size_t>(git_blob_rawsize(blob)), path.c_str(),
                             bytes->data(), bytes->size(), path.c_str(), &opts) < 0) {
    git_error_clear();
    return Direct::LeftToLibgit2;
  }
  PatchPtr patch(raw);
  if (git_patch_get_delta(raw)->flags & GIT_DIFF_FLAG_BINARY) return Direct::LeftToLibgit2;
  if (!print) return Direct::Changed;
  print_direct(raw, *print,
               fmt::format("diff --git a/{0} b/{0}\nindex {1}..{2} {3:o}\n--- a/{0}\n+++ b/{0}\n", path,
                           short_id(entry->id), short_id(id), mode));
  return Direct::Changed;
}

// Whether no directory on the way to `path` holds an attributes file (a link counts): those the
// route's means looked at, and any other opened beneath the work tree (one that cannot be: no).
bool no_attributes_on_the_way(const DirectFiles& files, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (std::binary_search(files.checked.begin(), files.checked.end(), dir)) continue;
    const fs::UniqueFd fd(fs::beneath::open_beneath(files.root.fd(), dir, O_PATH | O_DIRECTORY, fs::beneath::Links::None));
    if (fd.get() < 0 || present_at(fd.get(), ".gitattributes")) return false;
  }
  return true;
}

// A file new to the working tree (libgit2 lists it untracked, its mode its own choice) by the
// direct route: its bytes against nothing, printed as libgit2 prints such a file, `rc` what the
// printing answered; false where the route leaves it to libgit2 (an empty file among them: libgit2
// prints its header alone).
bool print_new_file_directly(const DirectFiles& files, const git_diff_delta* delta, const git_diff_options& opts,
                             WorkdirDiffFold& fold, int& rc) {
  if (delta->status != GIT_DELTA_UNTRACKED || !delta->new_file.path) return false;
  const std::string path = delta->new_file.path;
  const uint32_t mode = delta->new_file.mode;
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return false;
  if (!route_takes(files, path) || !no_attributes_on_the_way(files, path)) return false;
  struct stat st;
  const auto bytes = read_regular(files, path, st);
  if (!bytes || bytes->empty()) return false;
  git_oid id;
  if (git_odb_hash(&id, bytes->data(), bytes->size(), GIT_OBJECT_BLOB) < 0) {
    git_error_clear();
    return false;
  }
  git_patch* raw = nullptr;
  if (git_patch_from_buffers(&raw, nullptr, 0, path.c_str(), bytes->data(), bytes->size(), path.c_str(), &opts) < 0) {
    git_error_clear();
    return false;
  }
  PatchPtr patch(raw);
  if (git_patch_get_delta(raw)->flags & GIT_DIFF_FLAG_BINARY) return false;
  rc = print_direct(raw, fold,
                    fmt::format("diff --git a/{0} b/{0}\nnew file mode {1:o}\nindex 0000000..{2}\n--- /dev/null\n+++ b/{0}\n",
                                path, mode, short_id(id)));
  return true;
}

// Records of one run's files made two ways, each in path order, as one fold in path order. A
// record cut short by the budget ends the fold: those after it count among the files left out.
WorkdirDiffFold joined_folds(WorkdirDiffFold a, WorkdirDiffFold b) {
  WorkdirDiffFold out;
  out.unprinted = a.unprinted + b.unprinted;
  const FileDiff* a_cut = a.cut && !a.records.empty() ? &a.records.back() : nullptr;
  const FileDiff* b_cut = b.cut && !b.records.empty() ? &b.records.back() : nullptr;
  out.records.reserve(a.records.size() + b.records.size());
  auto x = a.records.begin(), y = b.records.begin();
  while (x != a.records.end() || y != b.records.end()) {
    const bool from_a = y == b.records.end() || (x != a.records.end() && x->path < y->path);
    FileDiff& next = from_a ? *x++ : *y++;
    const bool is_cut = &next == a_cut || &next == b_cut;
    if (out.cut) {
      if (!is_mcp_managed_path(next.path)) ++out.unprinted;
      continue;
    }
    out.records.push_back(std::move(next));
    out.cut = is_cut;
  }
  return out;
}

// One run's files into `fold`: what the direct route makes, the rest by libgit2.
void fold_run(git_repository* repo, git_index* stand_in, const std::vector<std::string>& paths, uint32_t context_lines,
              const DirectFiles& direct, WorkdirDiffFold& fold) {
  const git_diff_options opts = workdir_diff_options(context_lines);
  WorkdirDiffFold made, rest;
  made.budget = rest.budget = fold.budget;
  std::vector<std::string> left;
  size_t changed = 0;
  for (const auto& path : paths) {
    // Past the budget the files are only told apart: changed ones count among those left out.
    const Direct d = direct_patch(repo, direct, stand_in, path, opts, made.stopped ? nullptr : &made);
    if (d == Direct::LeftToLibgit2) left.push_back(path);
    if (d == Direct::Changed && !is_mcp_managed_path(path)) ++changed;
  }
  const size_t printed = static_cast<size_t>(
      std::count_if(made.records.begin(), made.records.end(), [](const FileDiff& d) { return !is_mcp_managed_path(d.path); }));
  made.unprinted = changed > printed ? changed - printed : 0;
  if (!left.empty()) fold_stand_in_diff(repo, stand_in, left, context_lines, rest, &direct);
  fold = joined_folds(std::move(made), std::move(rest));
}

// The stand-in diff in runs (detail::in_runs), each run's files in a fold of its own.
// With a budget each run keeps at most the whole budget (the runs are few), and the records past
// it are counted among the files left out once the runs are put in order.
std::vector<FileDiff> stand_in_diff(git_repository* repo, git_index* stand_in, const std::vector<std::string>& paths,
                                    uint32_t context_lines, const DiffBudget* budget, BoundedDiff* bounded) {
  std::vector<WorkdirDiffFold> folds(detail::run_count(paths.size()));
  const std::optional<DirectFiles> direct = direct_files(repo, stand_in, paths);
  detail::in_runs(repo, stand_in, paths,
                  [&](size_t run, git_repository* own, git_index* index, const std::vector<std::string>& run_paths) {
                    folds[run] = {};
                    folds[run].budget = budget;
                    if (direct) {
                      fold_run(own, index, run_paths, context_lines, *direct, folds[run]);
                    } else {
                      fold_stand_in_diff(own, index, run_paths, context_lines, folds[run]);
                    }
                  });
  std::vector<FileDiff> out;
  size_t bytes = 0;
  for (auto& fold : folds) {
    if (bounded) bounded->more_files += fold.unprinted;
    for (size_t i = 0; i < fold.records.size(); ++i) {
      auto& record = fold.records[i];
      if (budget && bounded) {
        const bool last_cut = fold.cut && i + 1 == fold.records.size();
        if (bounded->cut || out.size() >= budget->max_files || bytes + record.diff.size() > budget->max_bytes) {
          if (!is_mcp_managed_path(record.path)) ++bounded->more_files;
          continue;
        }
        bytes += record.diff.size();
        if (last_cut) bounded->cut = true;
      }
      out.push_back(std::move(record));
    }
  }
  return out;
}

// The working-tree diff against HEAD: over `exact` paths when given (with `stand_in` as the
// repository's index for the time of it, when given), else over the pathspec `pattern`, else whole.
std::vector<FileDiff> workdir_diff(git_repository* repo, uint32_t context_lines, const std::vector<std::string>* exact,
                                   git_index* stand_in, const std::optional<std::string>& pattern,
                                   detail::HeldIndexFile* held, const DiffBudget* budget = nullptr,
                                   BoundedDiff* bounded = nullptr) {
  if (exact && exact->empty()) return {};
  // Afterwards the repository reads its own index again when asked (the held file's, if any).
  struct StandIn {
    git_repository* repo = nullptr;
    git_index* own = nullptr;
    ~StandIn() {
      if (repo) detail::set_index(repo, own);
    }
  } restore;
  std::vector<FileDiff> records;
  if (exact && stand_in) {
    restore.own = held ? held->adopted() : nullptr;
    restore.repo = repo;
    records = stand_in_diff(repo, stand_in, *exact, context_lines, budget, bounded);
  } else {
    git_diff_options opts = workdir_diff_options(context_lines);
    std::vector<std::string> specs;
    if (exact) {
      specs = *exact;
      opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    } else if (pattern) {
      specs.push_back(*pattern);
    }
    StrArrayView pathspec(specs);
    opts.pathspec = *pathspec.get();
    if (held) check(held->adopt(repo), "Failed to get diff");
    git_index* index = nullptr;
    check(git_repository_index(&index, repo), "Failed to get diff");
    IndexPtr index_owner(index);
    // The marks that keep the user's git out of nested repositories do not hide them here.
    gitlinks::Unmarked unmarked(index);
    // Without commits every file is an addition against the empty tree.
    auto old_tree = head_tree(repo);
    git_diff* raw = nullptr;
    check(git_diff_tree_to_workdir_with_index(&raw, repo, old_tree.get(), &opts), "Failed to get diff");
    DiffPtr diff(raw);
    auto links = gitlink_diff(repo, index, old_tree.get(), exact, exact ? std::nullopt : pattern, context_lines);
    WorkdirDiffFold fold;
    fold.budget = budget;
    print_workdir_diff(repo, raw, fold, nullptr, nullptr, links ? links->diff.get() : nullptr);
    records = std::move(fold.records);
    if (bounded) {
      bounded->more_files += fold.unprinted;
      bounded->cut = fold.cut;
    }
  }
  std::erase_if(records, [](const FileDiff& d) { return is_mcp_managed_path(d.path); });
  return records;
}

}  // namespace

std::vector<FileDiff> GitService::diff_with_context(const std::optional<std::string>& path,
                                                    uint32_t context_lines) const {
  std::vector<FileDiff> out;
  detail::on_worktree(repo_.get(), held_index_.get(), [&](git_repository* repo, detail::HeldIndexFile* held) {
    if (!path) {
      // Only the paths that can have changed, as exact paths: the same diff, far fewer files read.
      if (auto changes = detail::scan_workdir_changes(repo, true, held)) {
        out = workdir_diff(repo, context_lines, &changes->paths, changes->index.get(), std::nullopt, held);
        // Where the index file was read alongside, also without a stand-in (no path to diff, or an
        // entry it could not copy): if libgit2 refuses it, its own diff fails as it always did.
        if (!changes->index_accepted.valid() || changes->index_accepted.get()) return;
      }
    }
    out = workdir_diff(repo, context_lines, nullptr, nullptr, path, held);
  });
  return out;
}

BoundedDiff GitService::diff_within(uint32_t context_lines, DiffBudget budget,
                                    const std::optional<std::string>& path) const {
  BoundedDiff out;
  detail::on_worktree(repo_.get(), held_index_.get(), [&](git_repository* repo, detail::HeldIndexFile* held) {
    // Whole, only the paths that can have changed are diffed, as in diff_with_context.
    auto changes = path ? std::nullopt : detail::scan_workdir_changes(repo, true, held);
    if (changes) {
      out.files = workdir_diff(repo, context_lines, &changes->paths, changes->index.get(), std::nullopt, held,
                               &budget, &out);
      if (!changes->index_accepted.valid() || changes->index_accepted.get()) return;
      out = {};
    }
    out.files = workdir_diff(repo, context_lines, nullptr, nullptr, path, held, &budget, &out);
  });
  return out;
}

std::string GitService::read_binary_file(const std::string& relative) const {
  // Read through the descriptor opened beneath the work tree (no link on the way), with plain
  // reads: a stream would throw its own exception for a directory (EISDIR) instead of letting the
  // failure be reported as ours. A sandboxed session's worktree is read under its walls.
  std::string data;
  with_worktree([&](const GitService& on) {
    fs::UniqueFd fd = on.open_workdir_path(relative, O_RDONLY | O_NONBLOCK);
    auto failed = [&](int err) { detail::fail_text(fmt::format("Failed to read {}", relative), os_error(err)); };
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed(errno);
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  });
  return base64_encode(data);
}

FileInfo GitService::file_info(const std::string& relative) const {
  FileInfo info{};
  with_worktree([&](const GitService& on) {
    fs::UniqueFd fd = on.open_workdir_path(relative, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) detail::fail_text(fmt::format("Failed to stat {}", relative), os_error(errno));
    info = FileInfo{static_cast<uint64_t>(st.st_size), false};
    if (S_ISREG(st.st_mode)) {
      char buf[8192];
      size_t n = 0;
      while (n < sizeof buf) {
        ssize_t got = ::read(fd.get(), buf + n, sizeof buf - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) detail::fail_text(fmt::format("Failed to read {}", relative), os_error(errno));
        if (got == 0) break;
        n += static_cast<size_t>(got);
      }
      info.is_binary = std::memchr(buf, 0, n) != nullptr;
    }
  });
  return info;
}

// ----- revisions and commits -------------------------------------------------------------------

FileContentAtRev GitService::read_file_at_rev(const std::string& revision, const std::string& path) const {
  git_repository* repo = repo_.get();
  git_object* obj = nullptr;
  check(git_revparse_single(&obj, repo, revision.c_str()), fmt::format("Cannot resolve rev '{}'", revision));
  ObjectPtr owner(obj);
  git_object* commit = nullptr;
  check(git_object_peel(&commit, obj, GIT_OBJECT_COMMIT), "Not a commit");
  ObjectPtr commit_owner(commit);
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, reinterpret_cast<git_commit*>(commit)), "Failed to get tree");
  TreePtr tree_owner(tree);
  git_tree_entry* entry = nullptr;
  check(git_tree_entry_bypath(&entry, tree, path.c_str()),
        fmt::format("File '{}' not found at rev '{}'", path, revision));
  TreeEntryPtr entry_owner(entry);
  git_blob* blob = nullptr;
  check(git_blob_lookup(&blob, repo, git_tree_entry_id(entry)), "Failed to read blob");
  BlobPtr blob_owner(blob);
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                         static_cast<size_t>(git_blob_rawsize(blob)));
  FileContentAtRev out;
  out.size = bytes.size();
  if (git_blob_is_binary(blob)) {
    out.is_binary = true;
    out.base64 = base64_encode(bytes);
  } else {
    if (!utf8::is_valid(bytes)) throw Error::git("File is not valid UTF-8");
    out.text = std::string(bytes);
  }
  return out;
}

std::optional<std::string> GitService::read_file_from_ref(const std::string& revision, const std::string& path) const {
  git_repository* repo = repo_.get();
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, revision.c_str()) < 0) return std::nullopt;
  ObjectPtr owner(obj);
  git_object* commit = nullptr;
  if (git_object_peel(&commit, obj, GIT_OBJECT_COMMIT) < 0) return std::nullopt;
  ObjectPtr commit_owner(commit);
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, reinterpret_cast<git_commit*>(commit)), "Failed to get tree");
  TreePtr tree_owner(tree);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) < 0) return std::nullopt;
  TreeEntryPtr entry_owner(entry);
  git_blob* blob = nullptr;
  check(git_blob_lookup(&blob, repo, git_tree_entry_id(entry)), "Failed to find blob");
  BlobPtr blob_owner(blob);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
}

std::string GitService::commit_file_diff(const std::string& commit_id, const std::string& path) const {
  git_repository* repo = repo_.get();
  git_oid oid = detail::parse_commit_id(commit_id);
  git_commit* commit = nullptr;
  check(git_commit_lookup(&commit, repo, &oid), "Commit not found");
  CommitPtr commit_owner(commit);
  git_diff_options opts = git2_options(git_diff_options_init, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = 3;
  std::vector<std::string> specs{path};
  StrArrayView pathspec(specs);
  opts.pathspec = *pathspec.get();
  DiffPtr diff = detail::diff_against_first_parent(repo, commit, &opts);
  return print_commit_patch(diff.get());
}

std::string GitService::diff_between_refs(const std::string& from, const std::string& to, const std::string& path,
                                          uint32_t context_lines) const {
  git_repository* repo = repo_.get();
  auto from_tree = revision_tree(repo, from);
  auto to_tree = revision_tree(repo, to);
  git_diff_options opts = git2_options(git_diff_options_init, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = context_lines;
  std::vector<std::string> specs{path};
  StrArrayView pathspec(specs);
  opts.pathspec = *pathspec.get();
  git_diff* raw = nullptr;
  check(git_diff_tree_to_tree(&raw, repo, from_tree.get(), to_tree.get(), &opts), "Failed to diff");
  DiffPtr diff(raw);
  return print_commit_patch(raw);
}

std::vector<std::string> GitService::list_files_at_commit(const std::string& commit_id) const {
  git_oid oid = detail::parse_commit_id(commit_id);
  git_commit* commit = nullptr;
  check(git_commit_lookup(&commit, repo_.get(), &oid), "Commit not found");
  CommitPtr commit_owner(commit);
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, commit), "Failed to get tree");
  TreePtr tree_owner(tree);
  std::vector<std::string> paths;
  auto cb = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
    if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
      auto& out = *static_cast<std::vector<std::string>*>(payload);
      out.push_back(detail::utf8_lossy(root) + detail::utf8_or_empty(git_tree_entry_name(entry)));
    }
    return 0;
  };
  check(git_tree_walk(tree, GIT_TREEWALK_PRE, cb, &paths), "Failed to walk tree");
  std::sort(paths.begin(), paths.end());
  return paths;
}

DiffStats GitService::diff_stats_since_base(const std::string& base) const {
  git_repository* repo = repo_.get();
  git_oid head_id = detail::head_target_or_fail(repo);
  git_oid base_id = detail::resolve_base_branch(repo, base);
  git_oid merge_base;
  check(git_merge_base(&merge_base, repo, &head_id, &base_id), "Cannot find merge-base");
  git_commit* base_commit = nullptr;
  check(git_commit_lookup(&base_commit, repo, &merge_base), "Failed to find base commit");
  CommitPtr base_owner(base_commit);
  git_tree* base_tree = nullptr;
  check(git_commit_tree(&base_tree, base_commit), "Failed to get base tree");
  TreePtr base_tree_owner(base_tree);
  git_commit* head_commit = nullptr;
  check(git_commit_lookup(&head_commit, repo, &head_id), "Failed to find HEAD commit");
  CommitPtr head_owner(head_commit);
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, head_commit), "Failed to get HEAD tree");
  TreePtr tree_owner(tree);
  git_diff* raw = nullptr;
  check(git_diff_tree_to_tree(&raw, repo, base_tree, tree, nullptr), "Failed to diff");
  DiffPtr diff(raw);
  git_diff_stats* stats = nullptr;
  check(git_diff_get_stats(&stats, raw), "Failed to get diff stats");
  DiffStatsPtr stats_owner(stats);
  return DiffStats{git_diff_stats_files_changed(stats), git_diff_stats_insertions(stats),
                   git_diff_stats_deletions(stats)};
}

}  // namespace vornelith::environment
