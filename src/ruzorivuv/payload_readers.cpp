/*
 * Rebuilds what a checkpoint stored about its session by reading git trees or a local state
 * directory. A read usually looks up the payload commit, asks for its complete tree, picks an
 * entry by path, then decodes and joins the chunks found there by ascending ordinal. The complete
 * tree comes from walking the first-parent chain down to a known result and folding the trees back
 * up. Results are shared through a process-wide table behind a mutex and through record files in
 * the git directory, and both are checked against the object store before use. When no complete
 * payload tree exists, the checkpoint's own tree under ".vorn/" is read instead.
 */
#include "ruzorivuv/payload_readers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/utf8.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "ruzorivuv/vorn_files.hpp"
#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace rc = recording_codec;

namespace {

// These directories are one unit: the newer one replaces the older one whole, both when trees are
// merged and when a tree is overlaid on disk. Mixing the chunks of two histories would produce a
// text that neither side had.
bool is_history_name(std::string_view name) { return name == kAgentHistory || name == kTerminalHistory; }

// The key is the raw id, not its hex form. It can contain zero bytes, so the length is passed
// explicitly.
std::string oid_key(const git_oid& id) { return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ); }

// ----- complete payload trees ---------------------------------------------------------------

// Payload commit -> its complete tree (nullopt: it has none). A complete tree is a pure function
// of the commit, so the table holds for any repository that has the tree object.
class CompleteTreeCache {
 public:
  // The two optional levels mean different things: an outer nullopt says the commit is not in the
  // table, an inner nullopt says it is known to have no complete tree.
  std::optional<std::optional<git_oid>> get(const git_oid& commit) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(oid_key(commit));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // A full table is emptied at once instead of evicting single entries. That costs only time,
  // since a lost entry is read again from the record or computed again.
  void put(const git_oid& commit, const std::optional<git_oid>& tree) {
    std::lock_guard<std::mutex> g(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();
    map_[oid_key(commit)] = tree;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    map_.clear();
  }

 private:
  static constexpr size_t kMaxEntries = 200'000;
  std::mutex mu_;
  std::unordered_map<std::string, std::optional<git_oid>> map_;
};

CompleteTreeCache& cache() {
  // The table is never destroyed, so code that still runs while the process exits can use it.
  static auto* c = new CompleteTreeCache();
  return *c;
}

// The complete trees are also recorded in the repository, so that a program started afresh reads
// the tip of a long line without walking its whole chain again. Lines "<commit> <tree>\n" (40
// lower-case hex digits each) are appended to "<common dir>/vornelith-payload-trees/<first two
// digits of the commit>". A record is only a hint: a line of any other shape (a torn append) is
// skipped, a tree that is not in the object store (pruned) is ignored and computed again, and a
// failure to read or write the record is never an error.
constexpr std::string_view kRecordDir = "vornelith-payload-trees";
constexpr size_t kHex = GIT_OID_HEXSZ;
// With 40 digits per id a line has 82 bytes: the commit at 0 to 39, a space at 40, the tree at 41
// to 80 and the newline at 81.
constexpr size_t kRecordLine = 2 * kHex + 2;

// Linked worktrees share the common directory, so they find each other's records. The repository's
// own path is used only when there is no common directory.
stdfs::path record_dir(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  return stdfs::path(common ? common : git_repository_path(repo)) / std::string(kRecordDir);
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Scans the one file that can hold the commit. The last matching line wins, so a record appended
// after a recomputation overrides an older one.
std::optional<git_oid> recorded_tree(git_repository* repo, git_odb* odb, const git_oid& commit) {
  std::string hex = environment::oid_to_hex(commit);
  std::string text;
  try {
    auto read = files::read(record_dir(repo) / hex.substr(0, 2), true);
    if (!read) return std::nullopt;
    text = std::move(*read);
  } catch (const VornError&) {
    return std::nullopt;
  }
  std::optional<git_oid> found;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The last line may lack its newline. The slice then ends with the text, and the shape check
    // below rejects it. A record appended right after a torn one forms a single overlong line with
    // it and is skipped too.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (line.size() != kRecordLine || line.back() != '\n' || line[kHex] != ' ') continue;
    // The file is shared by the commits that start with the same two digits, so the full id has to
    // match.
    if (line.substr(0, kHex) != hex) continue;
    std::string_view tree_hex = line.substr(kHex + 1, kHex);
    git_oid tree;
    if (!is_lower_hex(tree_hex) || git_oid_fromstrn(&tree, tree_hex.data(), kHex) != 0) continue;
    found = tree;
  }
  if (!found) return std::nullopt;
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  // Reads only the object header, which is enough to see that the tree still exists and really is
  // a tree.
  if (git_odb_read_header(&size, &type, odb, &*found) != 0 || type != GIT_OBJECT_TREE) return std::nullopt;
  return found;
}

// Groups the lines by file first, so a long chain costs at most one open and one write per
// two-digit prefix.
void record_trees(git_repository* repo, const std::vector<std::pair<git_oid, git_oid>>& computed) {
  if (computed.empty()) return;
  std::map<std::string, std::string> by_file;
  for (const auto& [commit, tree] : computed) {
    std::string hex = environment::oid_to_hex(commit);
    by_file[hex.substr(0, 2)] += hex + " " + environment::oid_to_hex(tree) + "\n";
  }
  stdfs::path dir = record_dir(repo);
  // An existing directory is the normal case. After any other failure nothing is recorded, and the
  // caller still has its result.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  for (const auto& [name, lines] : by_file) {
    // One write per file with O_APPEND: appends of concurrent writers do not interleave.
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    // The result is ignored on purpose: a short write leaves a torn line, which recorded_tree
    // skips, and the tree is then computed again.
    ssize_t n = ::write(fd, lines.data(), lines.size());
    (void)n;
    ::close(fd);
  }
}

// False for anything that is not a tree, so callers can pass an entry of any type.
bool is_empty_tree(git_repository* repo, const git_tree_entry* e) {
  if (git_tree_entry_type(e) != GIT_OBJECT_TREE) return false;
  git::TreePtr t = git::tree(repo, *git_tree_entry_id(e), "load payload overlay object");
  return git_tree_entrycount(t.get()) == 0;
}

// `top` laid over `base`: top's files win, files only in base stay, a history directory of top
// replaces base's whole, other directories merge entry by entry. Only blobs and trees take part.
// nullopt when the result holds nothing. Returns top's own id whenever it already holds all of
// base, so a line of cumulative payloads writes no object at all.
std::optional<git_oid> merge_trees(git_repository* repo, const git_tree* base, const git_tree* top, int depth = 0) {
  // Bounds the recursion, so an extremely nested tree ends in an error and not in an exhausted
  // stack.
  if (depth > git::kMaxTreeDepth) throw VornError::tree_too_deep(git::kMaxTreeDepth);
  // Equal ids mean equal content, so whole unchanged sub-trees are settled here without being
  // walked.
  if (git_oid_equal(git_tree_id(base), git_tree_id(top))) {
    if (git_tree_entrycount(top) == 0) return std::nullopt;
    return *git_tree_id(top);
  }
  git::TreeBuilderPtr b;
  // Creates the builder on first use, filled with top's entries. While it stays null nothing
  // differs from top, which is how the end of the function knows that it can return top's id. Call
  // it only when the result really has to change.
  auto edit = [&]() -> git_treebuilder* {
    if (!b) b = git::builder(repo, top, "create payload treebuilder");
    return b.get();
  };
  // An empty sub-tree of top holds no file: it adds nothing, and an empty history directory
  // removes base's.
  size_t tn = git_tree_entrycount(top);
  // Removes from the result what may not take part: entries that are neither blob nor tree, and
  // empty sub-trees. The loop runs over `top` itself, which the builder does not alter, so the
  // indexes stay valid.
  for (size_t i = 0; i < tn; ++i) {
    const git_tree_entry* te = git_tree_entry_byindex(top, i);
    git_object_t type = git_tree_entry_type(te);
    if ((type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TREE) || is_empty_tree(repo, te)) {
      git::check(git_treebuilder_remove(edit(), git_tree_entry_name(te)), "insert payload tree");
    }
  }
  size_t bn = git_tree_entrycount(base);
  for (size_t i = 0; i < bn; ++i) {
    const git_tree_entry* be = git_tree_entry_byindex(base, i);
    const char* name = git_tree_entry_name(be);
    git_object_t btype = git_tree_entry_type(be);
    if (btype != GIT_OBJECT_BLOB && btype != GIT_OBJECT_TREE) continue;
    // Looks in the original top, not in the builder, so an empty directory removed above is still
    // found. For an ordinary directory the merge below then puts base's files back; for a history
    // directory base's files stay out.
    const git_tree_entry* te = git_tree_entry_byname(top, name);
    if (!te) {
      // An empty directory of base holds no file, so carrying it over would only force a new tree
      // object.
      if (btype == GIT_OBJECT_TREE && is_empty_tree(repo, be)) continue;
      git::check(git_treebuilder_insert(nullptr, edit(), name, git_tree_entry_id(be), git_tree_entry_filemode(be)),
                 "insert payload tree");
      continue;
    }
    // Ordinary directories merge: base with chunks 1 and 2 under top with chunk 3 gives 1, 2 and
    // 3. A history directory skips this branch: base with 1, 2 and 3 under top with only 1 gives
    // 1. In any other clash of names, such as a blob over a tree, top's entry stays as well.
    if (btype == GIT_OBJECT_TREE && git_tree_entry_type(te) == GIT_OBJECT_TREE && !is_history_name(name)) {
      git::TreePtr bsub = git::tree(repo, *git_tree_entry_id(be), "load payload overlay object");
      git::TreePtr tsub = git::tree(repo, *git_tree_entry_id(te), "load payload overlay object");
      auto merged = merge_trees(repo, bsub.get(), tsub.get(), depth + 1);
      if (!merged) {
        git::check(git_treebuilder_remove(edit(), name), "insert payload tree");
      } else if (!git_oid_equal(&*merged, git_tree_entry_id(te))) {
        git::check(git_treebuilder_insert(nullptr, edit(), name, &*merged, GIT_FILEMODE_TREE), "insert payload tree");
      }
    } else if (is_history_name(name) && is_empty_tree(repo, te) && git_treebuilder_get(edit(), name)) {
      git::check(git_treebuilder_remove(edit(), name), "insert payload tree");
    }
  }
  if (!b) return *git_tree_id(top);
  // Everything was removed, so the result counts as absent and no empty tree is written.
  if (git_treebuilder_entrycount(b.get()) == 0) return std::nullopt;
  git_oid id;
  // Stores the tree in the repository's object database so that it can be loaded by id later.
  // Nothing here makes a ref or commit point at it, so git may prune it; remembered ids are
  // therefore checked for existence before they are used.
  git::check(git_treebuilder_write(&id, b.get()), "write payload tree");
  return id;
}

// ----- writing trees into directories --------------------------------------------------------

void write_tree(git_repository* repo, const git_tree* tree, const stdfs::path& dir, bool overlay) {
  // Only the wording of a load error depends on this.
  const char* load_op = overlay ? "load payload overlay object" : "load payload tree object";
  files::create_dirs(dir);
  size_t n = git_tree_entrycount(tree);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    std::string name = git_tree_entry_name(e);
    // An entry whose name is not valid UTF-8 is left out, and for a directory so is everything
    // below it.
    if (!utf8::is_valid(name)) continue;
    stdfs::path target = dir / name;
    git_object_t type = git_tree_entry_type(e);
    if (type == GIT_OBJECT_TREE) {
      git::TreePtr sub = git::tree(repo, *git_tree_entry_id(e), load_op);
      // Must happen before the sub-tree is written; otherwise chunks that the tree does not hold
      // would survive beside the new ones and be joined into the history.
      if (overlay && is_history_name(name)) files::remove_all(target);
      write_tree(repo, sub.get(), target, overlay);
    } else if (type == GIT_OBJECT_BLOB) {
      // Only the content is written; the entry's file mode is not passed on. Entries that are
      // neither tree nor blob are skipped.
      git::BlobPtr blob = git::blob(repo, *git_tree_entry_id(e), load_op);
      files::create_dirs(dir);
      files::write_whole(target, git::blob_bytes(blob.get()));
    }
  }
}

// ----- chunk collection ----------------------------------------------------------------------

void sort_chunks(ChunkList& chunks) {
  // Git orders tree entries by the bytes of their names, where "10" comes before "2", so the
  // numeric order has to be made here. Equal ordinals keep the order in which they were found.
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Collects chunk contents still encoded, because history and recording chunks are decoded
// differently later. Names that do not parse as an ordinal with this extension are ignored, not
// reported.
ChunkList chunks_of_tree(git_repository* repo, const git_tree* tree, std::string_view extension, const char* load_op) {
  ChunkList out;
  size_t n = git_tree_entrycount(tree);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    std::string_view name = git_tree_entry_name(e);
    if (!utf8::is_valid(name)) continue;
    auto ordinal = parse_ordinal_name(name, extension);
    if (!ordinal || git_tree_entry_type(e) != GIT_OBJECT_BLOB) continue;
    git::BlobPtr blob = git::blob(repo, *git_tree_entry_id(e), load_op);
    out.emplace_back(*ordinal, std::string(git::blob_bytes(blob.get())));
  }
  sort_chunks(out);
  return out;
}

// Differs from the tree version in telling two cases apart: nullopt when there is no listing, an
// empty list when the directory has no chunk files.
std::optional<ChunkList> chunks_of_dir(const stdfs::path& dir, std::string_view extension) {
  auto entries = files::list(dir, true);
  if (!entries) return std::nullopt;
  ChunkList out;
  for (const auto& e : *entries) {
    if (e.type != files::Type::Regular || !utf8::is_valid(e.name)) continue;
    auto ordinal = parse_ordinal_name(e.name, extension);
    if (!ordinal) continue;
    out.emplace_back(*ordinal, files::read(e.path));
  }
  sort_chunks(out);
  return out;
}

// Expects the chunks already sorted and decodes them one by one. A result without any bytes
// becomes nullopt, so an empty history looks the same as a missing one.
std::optional<std::string> join_jsonl(const ChunkList& chunks) {
  std::string out;
  for (const auto& [ordinal, content] : chunks) {
    try {
      append_jsonl_chunk(out, rc::decode_payload_blob(content));
    } catch (const rc::RecordingCodecError& e) {
      // Codec errors are turned into VornError here, so callers have a single error type to
      // handle.
      throw VornError::codec(e);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Appends expansions by the header rule: the first non-empty piece is taken whole; a later piece
// that begins with "{" loses its first line.
class RecordingAssembly {
 public:
  // True when the piece was not empty.
  bool add_chunk(std::string_view stored) {
    // The expansion may arrive in several slices. The per-piece state is therefore reset once here
    // and not in take(), which must remember across slices whether it is still inside a header
    // line.
    piece_start_ = true;
    dropping_ = false;
    piece_size_ = 0;
    try {
      rc::expand_recording_chunk_to(stored, rc::kMaxDecodedBytes, [&](std::string_view s) {
        take(s);
        return true;
      });
    } catch (const rc::RecordingCodecError& e) {
      throw VornError::codec(e);
    }
    // Counts the bytes before a header is dropped, so a chunk that holds nothing but a repeated
    // header still reports true.
    return piece_size_ > 0;
  }
  // The tail is plain text and is not decoded, but it follows the same header rule. Without
  // earlier output it keeps its own header.
  void add_tail(std::string_view tail) {
    piece_start_ = true;
    dropping_ = false;
    take(tail);
  }
  // Moves the text out, so it must be the last call on the object.
  std::optional<std::string> result() {
    if (out_.empty()) return std::nullopt;
    return std::move(out_);
  }

 private:
  void take(std::string_view s) {
    // An empty slice must not use up piece_start_, or the header test would miss the first real
    // byte.
    if (s.empty()) return;
    piece_size_ += s.size();
    if (piece_start_) {
      piece_start_ = false;
      // Example: with "{h}\n[1]\n" already collected, the piece "{h}\n[2]\n" adds only "[2]\n".
      // With nothing collected yet, the same piece is kept whole.
      dropping_ = !out_.empty() && s[0] == '{';
    }
    if (dropping_) {
      size_t nl = s.find('\n');
      // The header line goes on in the next slice, so this slice is dropped and dropping_ stays
      // set. A later piece that starts with "{" and has no newline at all adds nothing.
      if (nl == std::string_view::npos) return;
      dropping_ = false;
      s.remove_prefix(nl + 1);
    }
    out_.append(s);
  }

  std::string out_;
  bool piece_start_ = true;
  bool dropping_ = false;
  size_t piece_size_ = 0;
};

// The repository is declared first so that it is destroyed last: libgit2 objects must be released
// before the repository they came from. CompleteTree and Worktree below keep the same order.
struct Checkpoint {
  git::RepoPtr repo;
  CommitPtr commit;
  TreePtr tree;
};

Checkpoint open_checkpoint(const stdfs::path& bare_repo, const git_oid& checkpoint) {
  Checkpoint c;
  c.repo = git::open(bare_repo, "open bare repo");
  c.commit = git::commit(c.repo.get(), checkpoint, "resolve checkpoint tree");
  c.tree = git::commit_tree(c.commit.get(), "resolve checkpoint tree");
  return c;
}

// The complete payload tree of the checkpoint, with the handle of the payload repository it is
// read from; the tree is null when the checkpoint has no payload (or none complete).
struct CompleteTree {
  git::RepoPtr repo;
  TreePtr tree;
  explicit operator bool() const { return tree != nullptr; }
};

// A null checkpoint gives an empty result. When the payload or its complete tree is missing,
// `repo` is set but `tree` is null, so test the object itself and not its repository handle.
CompleteTree complete_tree_of_checkpoint(git_repository* store, std::string_view sid, const git_commit* checkpoint) {
  CompleteTree t;
  if (!checkpoint) return t;
  t.repo = open_payload_repository(store);
  CommitPtr payload = payload_commit_for_commit(t.repo.get(), sid, *git_commit_id(checkpoint));
  if (!payload) return t;
  t.tree = complete_payload_tree_for_payload_commit(t.repo.get(), payload.get());
  return t;
}

struct Worktree {
  git::RepoPtr repo;
  TreePtr head_tree;
  CommitPtr head_commit;  // null when HEAD does not peel to a commit
};

Worktree open_worktree(const stdfs::path& worktree) {
  Worktree w;
  w.repo = git::open(worktree, "open worktree");
  git_object* obj = nullptr;
  // A HEAD that does not lead to a tree, as in a repository without commits, is an error.
  git::check(git_revparse_single(&obj, w.repo.get(), "HEAD^{tree}"), "resolve HEAD tree");
  w.head_tree.reset(reinterpret_cast<git_tree*>(obj));
  git_object* c = nullptr;
  // Failure is accepted here: with a null commit no payload is looked up, and the readers use
  // HEAD's tree directly.
  if (git_revparse_single(&c, w.repo.get(), "HEAD^{commit}") == 0) {
    w.head_commit.reset(reinterpret_cast<git_commit*>(c));
  }
  return w;
}

// The legacy directory is read only when there is no complete payload tree. A payload that merely
// lacks this history means there is none, and ".vorn/" is not consulted.
std::optional<std::string> history_for_commit_inner(git_repository* repo, std::string_view sid,
                                                    const git_commit* checkpoint, const git_tree* checkpoint_tree,
                                                    std::string_view dir_name, const char* load_op) {
  if (CompleteTree complete = complete_tree_of_checkpoint(repo, sid, checkpoint)) {
    TreePtr sub = tree_at_path(complete.repo.get(), complete.tree.get(), dir_name);
    if (!sub) return std::nullopt;
    return join_jsonl(chunks_of_tree(complete.repo.get(), sub.get(), kJsonl, load_op));
  }
  return jsonl_chunks_for_tree_at(repo, checkpoint_tree, ".vorn/" + std::string(dir_name));
}

}  // namespace

// ----- building blocks ------------------------------------------------------------------------

std::optional<std::string> blob_at_path(git_repository* repo, const git_tree* tree, std::string_view path) {
  git_tree_entry* raw = nullptr;
  int rc = git_tree_entry_bypath(&raw, tree, std::string(path).c_str());
  // Only a missing entry is an ordinary outcome; other lookup failures are thrown.
  if (rc == GIT_ENOTFOUND) return std::nullopt;
  git::check(rc, "lookup blob path");
  git::TreeEntryPtr entry(raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  git::BlobPtr blob = git::blob(repo, *git_tree_entry_id(entry.get()), "load blob path object");
  // Copies the bytes, because the view into the blob ends when the handle is released.
  return std::string(git::blob_bytes(blob.get()));
}

TreePtr tree_at_path(git_repository* repo, const git_tree* tree, std::string_view path) {
  git_tree_entry* raw = nullptr;
  int rc = git_tree_entry_bypath(&raw, tree, std::string(path).c_str());
  if (rc == GIT_ENOTFOUND) return nullptr;
  git::check(rc, "lookup tree path");
  git::TreeEntryPtr entry(raw);
  git_object* obj = nullptr;
  git::check(git_tree_entry_to_object(&obj, repo, entry.get()), "load tree path object");
  git::ObjectPtr owned(obj);
  git_object* peeled = nullptr;
  // A file at this path cannot be peeled to a tree, so the failure means "not a directory" and
  // gives null.
  if (git_object_peel(&peeled, obj, GIT_OBJECT_TREE) != 0) return nullptr;
  return TreePtr(reinterpret_cast<git_tree*>(peeled));
}

CommitPtr payload_commit_for_commit(git_repository* repo, std::string_view sid, const git_oid& checkpoint) {
  git_reference* raw = nullptr;
  // A name that git refuses as a ref name gives GIT_EINVALIDSPEC. No such ref can exist, so it
  // counts as absent too.
  int rc = git_reference_lookup(&raw, repo, git::payload_ref_name(sid, checkpoint).c_str());
  // Only a ref that is not there means "no payload". A ref that cannot be read (a damaged ref
  // file, a permission error) is an error: taken as absent, a restore would delete the session's
  // state directory instead of failing, and a payload writer would drop the parent's history.
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC) return nullptr;
  git::check(rc, "peel payload ref");
  git::ReferencePtr ref(raw);
  git_object* obj = nullptr;
  git::check(git_reference_peel(&obj, ref.get(), GIT_OBJECT_COMMIT), "peel payload ref");
  return CommitPtr(reinterpret_cast<git_commit*>(obj));
}

// Works in two passes: down the first parents collecting commits whose result is unknown, then
// back up merging each tree over the result below it. A loop is used, not recursion, so a long
// line does not deepen the stack.
TreePtr complete_payload_tree_for_payload_commit(git_repository* repo, const git_commit* payload_commit) {
  environment::OdbPtr odb;
  {
    git_odb* raw = nullptr;
    git::check(git_repository_odb(&raw, repo), "payload commit tree");
    odb.reset(raw);
  }
  auto cached = [&](const git_oid& id) -> std::optional<std::optional<git_oid>> {
    auto hit = cache().get(id);
    // The table is shared by all repositories in the process, so a remembered tree counts only if
    // this object store has it. A known "none" needs no such check.
    if (hit && (!*hit || git_odb_exists(odb.get(), &**hit))) return hit;
    if (auto recorded = recorded_tree(repo, odb.get(), id)) {
      cache().put(id, recorded);
      return std::optional<git_oid>(recorded);
    }
    return std::nullopt;
  };

  // Down the first-parent chain until a commit whose complete tree is known, or a root.
  std::vector<CommitPtr> chain;
  // Unset when the walk reached a root; set but holding nullopt when the stopping commit is known
  // to have no complete tree.
  std::optional<std::optional<git_oid>> below;
  {
    git_commit* dup = nullptr;
    // CommitPtr releases what it holds, while the caller keeps its own commit, so the walk starts
    // from a duplicate.
    git::check(git_commit_dup(&dup, const_cast<git_commit*>(payload_commit)), "payload commit tree");
    CommitPtr cur(dup);
    for (;;) {
      if (auto hit = cached(*git_commit_id(cur.get()))) {
        below = hit;
        break;
      }
      // Has to be read before the move on the next line leaves `cur` empty; the parent is then
      // taken from chain.back().
      bool root = git_commit_parentcount(cur.get()) == 0;
      chain.push_back(std::move(cur));
      if (root) break;
      git_commit* parent = nullptr;
      git::check(git_commit_parent(&parent, chain.back().get(), 0), "payload commit tree");
      cur.reset(parent);
    }
  }

  // Fold upwards: each commit's tree over its parent's complete tree.
  std::optional<git_oid> complete;
  std::vector<std::pair<git_oid, git_oid>> computed;
  if (chain.empty()) {
    // The requested commit itself was known, so there is nothing to merge or record.
    complete = below ? *below : std::nullopt;
  } else {
    bool have_below = below.has_value() && below->has_value();
    if (have_below) complete = **below;
    // The chain was filled from the tip down, so it is read backwards. With A known and C the tip,
    // it holds C, B: B is merged over A's complete tree first, then C over that result.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      TreePtr own = git::commit_tree(it->get(), "payload commit tree");
      bool is_root = git_commit_parentcount(it->get()) == 0;
      // With nothing below, the commit's own tree is taken as it is and no object is written.
      if (is_root || !complete) {
        complete = *git_tree_id(own.get());
      } else {
        TreePtr parent_complete = git::tree(repo, *complete, "load complete payload tree");
        complete = merge_trees(repo, parent_complete.get(), own.get());
      }
      // Each intermediate result is remembered as well, so asking later for an ancestor, or for
      // another child of one, stops early.
      cache().put(*git_commit_id(it->get()), complete);
      // Record lines need a tree id, so a commit without a complete tree is remembered in memory
      // only.
      if (complete) computed.emplace_back(*git_commit_id(it->get()), *complete);
    }
    record_trees(repo, computed);
  }
  if (!complete) return nullptr;
  return git::tree(repo, *complete, "load complete payload tree");
}

void clear_complete_tree_cache() { cache().clear(); }

// Does not clear the directory first: files already there that the tree does not name stay.
void checkout_tree_to_dir(git_repository* repo, const git_tree* tree, const stdfs::path& dir) {
  git::check_entry_names(repo, tree);
  write_tree(repo, tree, dir, false);
}

void overlay_tree_to_dir(git_repository* repo, const git_tree* tree, const stdfs::path& dir) {
  git::check_entry_names(repo, tree);
  write_tree(repo, tree, dir, true);
}

std::optional<std::string> jsonl_chunks_for_dir(const stdfs::path& dir) {
  auto chunks = chunks_of_dir(dir, kJsonl);
  if (!chunks) return std::nullopt;
  return join_jsonl(*chunks);
}

std::optional<std::string> jsonl_chunks_for_tree_at(git_repository* repo, const git_tree* tree,
                                                    std::string_view path) {
  TreePtr sub = tree_at_path(repo, tree, path);
  if (!sub) return std::nullopt;
  return join_jsonl(chunks_of_tree(repo, sub.get(), kJsonl, "load history object"));
}

// A missing path gives an empty list, where the history reader above gives nullopt.
ChunkList recording_chunks_for_tree_at(git_repository* repo, const git_tree* tree, std::string_view path) {
  TreePtr sub = tree_at_path(repo, tree, path);
  if (!sub) return {};
  return chunks_of_tree(repo, sub.get(), kCast, "load recording chunk object");
}

// Compares names only, not contents. With 1 and 2 in the parent and 1, 2 and 3 here, the result is
// chunk 3; a chunk rewritten under its old name is not reported. Without a parent sub-tree every
// chunk counts as new.
ChunkList recording_chunks_delta_for_tree(git_repository* repo, const git_tree* tree, const git_tree* parent_tree,
                                          std::string_view path) {
  TreePtr sub = tree_at_path(repo, tree, path);
  if (!sub) return {};
  TreePtr parent_sub;
  if (parent_tree) {
    // An error while reading the parent's sub-tree counts as having no parent, so more chunks are
    // returned instead of none.
    try {
      parent_sub = tree_at_path(repo, parent_tree, path);
    } catch (const VornError&) {
      parent_sub.reset();
    }
  }
  ChunkList out;
  size_t n = git_tree_entrycount(sub.get());
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(sub.get(), i);
    const char* name = git_tree_entry_name(e);
    if (!utf8::is_valid(name)) continue;
    auto ordinal = parse_ordinal_name(name, kCast);
    if (!ordinal || git_tree_entry_type(e) != GIT_OBJECT_BLOB) continue;
    if (parent_sub && git_tree_entry_byname(parent_sub.get(), name)) continue;
    git::BlobPtr blob = git::blob(repo, *git_tree_entry_id(e), "load recording delta object");
    out.emplace_back(*ordinal, std::string(git::blob_bytes(blob.get())));
  }
  sort_chunks(out);
  return out;
}

// With no chunks the tail alone becomes the recording, header included; if that is empty too, the
// result is nullopt.
std::optional<std::string> assemble_recording(const ChunkList& chunks, std::string_view live_tail) {
  RecordingAssembly a;
  for (const auto& [ordinal, content] : chunks) a.add_chunk(content);
  a.add_tail(live_tail);
  return a.result();
}

// ----- readers --------------------------------------------------------------------------------

std::optional<std::string> scrollback_for_commit(const stdfs::path& bare_repo, std::string_view sid,
                                                 const git_oid& checkpoint) {
  Checkpoint c = open_checkpoint(bare_repo, checkpoint);
  if (CompleteTree complete = complete_tree_of_checkpoint(c.repo.get(), sid, c.commit.get())) {
    // Unlike the histories, a payload without a scrollback does not end the search: the
    // checkpoint's own tree is tried next.
    if (auto s = blob_at_path(complete.repo.get(), complete.tree.get(), kScrollback)) return s;
  }
  return blob_at_path(c.repo.get(), c.tree.get(), ".vorn/scrollback");
}

std::optional<std::string> terminal_history_for_commit(const stdfs::path& bare_repo, std::string_view sid,
                                                       const git_oid& checkpoint) {
  Checkpoint c = open_checkpoint(bare_repo, checkpoint);
  return terminal_history_for_commit_inner(c.repo.get(), sid, c.commit.get(), c.tree.get());
}

std::optional<std::string> terminal_history_for_commit_inner(git_repository* repo, std::string_view sid,
                                                             const git_commit* checkpoint,
                                                             const git_tree* checkpoint_tree) {
  return history_for_commit_inner(repo, sid, checkpoint, checkpoint_tree, kTerminalHistory,
                                  "load terminal history object");
}

std::optional<std::string> agent_history_for_commit_inner(git_repository* repo, std::string_view sid,
                                                          const git_commit* checkpoint,
                                                          const git_tree* checkpoint_tree) {
  return history_for_commit_inner(repo, sid, checkpoint, checkpoint_tree, kAgentHistory,
                                  "load agent history object");
}

std::optional<std::string> agent_history_for_worktree(const stdfs::path& worktree) {
  // Local files win, and the repository is opened only when they yield no text. A directory that
  // exists but holds no content also leads on to HEAD.
  if (auto local = jsonl_chunks_for_dir(session_state_dir_for_worktree(worktree) / kAgentHistory)) return local;
  Worktree w = open_worktree(worktree);
  return agent_history_for_commit_inner(w.repo.get(), short_sid_for_worktree(worktree), w.head_commit.get(),
                                        w.head_tree.get());
}

std::optional<std::string> recording_asciicast_for_commit(const stdfs::path& bare_repo, std::string_view sid,
                                                          const git_oid& checkpoint, std::string_view live_tail) {
  Checkpoint c = open_checkpoint(bare_repo, checkpoint);
  return recording_asciicast_for_commit_inner(c.repo.get(), sid, c.commit.get(), c.tree.get(), live_tail);
}

std::optional<std::string> recording_asciicast_for_commit_inner(git_repository* repo, std::string_view sid,
                                                                const git_commit* checkpoint,
                                                                const git_tree* checkpoint_tree,
                                                                std::string_view live_tail) {
  ChunkList chunks;
  // As with the histories, a payload that has no recording does not fall back to
  // ".vorn/recording"; only the live tail is left then.
  if (CompleteTree complete = complete_tree_of_checkpoint(repo, sid, checkpoint)) {
    chunks = recording_chunks_for_tree_at(complete.repo.get(), complete.tree.get(), kRecording);
  } else {
    chunks = recording_chunks_for_tree_at(repo, checkpoint_tree, ".vorn/recording");
  }
  return assemble_recording(chunks, live_tail);
}

std::optional<std::string> recording_asciicast_for_worktree(const stdfs::path& worktree,
                                                            std::string_view live_tail) {
  Worktree w = open_worktree(worktree);
  auto chunks = chunks_of_dir(session_state_dir_for_worktree(worktree) / kRecording, kCast);
  if (chunks) {
    RecordingAssembly a;
    bool any = false;
    // The call must stand on the left of `||`. The other way round, it would be skipped once `any`
    // is true and later chunks would be lost.
    for (const auto& [ordinal, content] : *chunks) any = a.add_chunk(content) || any;
    // If all local chunks expand to nothing, this assembly is dropped and the stored recording of
    // HEAD is used, so the tail has not been added yet at this point.
    if (any) {
      a.add_tail(live_tail);
      return a.result();
    }
  }
  // Nothing recorded locally (a worktree not yet hydrated): the stored recording of HEAD, then
  // the live tail after it.
  return recording_asciicast_for_commit_inner(w.repo.get(), short_sid_for_worktree(worktree), w.head_commit.get(),
                                              w.head_tree.get(), live_tail);
}

ChunkList recording_chunks_delta_for_commit(git_repository* repo, std::string_view sid, const git_commit* checkpoint) {
  if (CompleteTree complete = complete_tree_of_checkpoint(repo, sid, checkpoint)) {
    git_repository* payloads = complete.repo.get();
    TreePtr parent_complete;
    if (git_commit_parentcount(checkpoint) > 0) {
      const git_oid* parent_id = git_commit_parent_id(checkpoint, 0);
      // A parent without a payload leaves the parent tree null, so all chunks of this checkpoint
      // count as added. A parent ref that cannot be read is still an error.
      if (CommitPtr parent_payload = payload_commit_for_commit(payloads, sid, *parent_id)) {
        parent_complete = complete_payload_tree_for_payload_commit(payloads, parent_payload.get());
      }
    }
    return recording_chunks_delta_for_tree(payloads, complete.tree.get(), parent_complete.get(), kRecording);
  }
  TreePtr own = git::commit_tree(checkpoint, "load legacy recording tree");
  TreePtr parent_tree;
  if (git_commit_parentcount(checkpoint) > 0) {
    git_commit* parent = nullptr;
    // In the legacy layout a parent that cannot be loaded is treated like no parent, so every
    // chunk in the checkpoint's tree is returned.
    if (git_commit_parent(&parent, checkpoint, 0) == 0) {
      CommitPtr p(parent);
      git_tree* t = nullptr;
      if (git_commit_tree(&t, p.get()) == 0) parent_tree.reset(t);
    }
  }
  return recording_chunks_delta_for_tree(repo, own.get(), parent_tree.get(), ".vorn/recording");
}

}  // namespace vornelith::ruzorivuv::vorn
