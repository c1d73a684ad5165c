// Replaying one checkpoint onto the rewritten tip: a three-way merge per file (base: the
// checkpoint's parent, ours: the checkpoint, theirs: the rewritten tip), then the rewritten commit.

#include <fmt/format.h>

#include <map>

#include "common/utf8.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/gitattributes.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/tree_objects.hpp"
#include "semantic_merge/file_merge.hpp"

namespace vornelith::ruzorivuv::base_update {

namespace {

using environment::CommitPtr;
using environment::IndexPtr;
using environment::ObjectPtr;
using environment::RepoPtr;
using environment::SignaturePtr;
using environment::TreeEntryPtr;
using environment::TreePtr;

// The store, for work on the session `sid` (its own objects).
RepoPtr open_or_fail(const stdfs::path& path, std::string_view sid) {
  RepoPtr repo;
  if (int rc = store_git::open_for_session(path, sid, repo); rc < 0) throw Error::open_repo(path, store_git::message(rc));
  return repo;
}

void check(int rc, std::string_view op) {
  if (rc < 0) throw Error::git_rc(op, rc);
}

CommitPtr find_commit(git_repository* repo, const git_oid& id, std::string_view op) {
  git_commit* raw = nullptr;
  check(git_commit_lookup(&raw, repo, &id), op);
  return CommitPtr(raw);
}

TreePtr tree_of(const git_commit* commit, std::string_view op) {
  git_tree* raw = nullptr;
  check(git_commit_tree(&raw, commit), op);
  return TreePtr(raw);
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The mode of a blob entry at the path; none for no entry or one that is not a blob.
std::optional<uint32_t> blob_mode(const git_tree* tree, const std::string& path) {
  if (!tree) return std::nullopt;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) return std::nullopt;
  TreeEntryPtr entry(raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  return static_cast<uint32_t>(git_tree_entry_filemode(entry.get()));
}

// Merged records carry content only; the kind of file (executable, symbolic link) comes from the
// side that changed it: ours when the checkpoint changed the mode, else theirs, else base.
uint32_t merged_mode(const git_tree* base, const git_tree* ours, const git_tree* theirs, const std::string& path) {
  auto b = blob_mode(base, path);
  auto o = blob_mode(ours, path);
  auto t = blob_mode(theirs, path);
  if (o && (!b || *o != *b)) return *o;
  if (t) return *t;
  if (b) return *b;
  if (o) return *o;
  return GIT_FILEMODE_BLOB;
}

// A change the per-file merge cannot take (a path that is not UTF-8, a submodule entry): the
// checkpoint's entry, or none when the checkpoint removed it.
struct CarriedEntry {
  std::string path;  // raw bytes
  std::optional<git_index_entry> entry;
  git_oid id{};
};

void look_up_tree(git_repository* repo, const git_tree_entry* entry, TreePtr& out);

bool same_entry(const git_tree* a, const git_tree* b, const std::string& path) {
  git_tree_entry* ra = nullptr;
  git_tree_entry* rb = nullptr;
  int rca = git_tree_entry_bypath(&ra, a, path.c_str());
  int rcb = git_tree_entry_bypath(&rb, b, path.c_str());
  TreeEntryPtr ea(rca == 0 ? ra : nullptr);
  TreeEntryPtr eb(rcb == 0 ? rb : nullptr);
  if (!ea || !eb) return !ea && !eb;
  return git_tree_entry_filemode(ea.get()) == git_tree_entry_filemode(eb.get()) &&
         git_oid_equal(git_tree_entry_id(ea.get()), git_tree_entry_id(eb.get()));
}

// Every leaf (file, link, submodule commit) below `e`, reported as `old` or as new.
template <class F>
void each_leaf(git_repository* repo, const git_tree_entry* e, const std::string& path, bool old, F& emit) {
  if (git_tree_entry_filemode(e) != GIT_FILEMODE_TREE) {
    old ? emit(path, e, nullptr) : emit(path, nullptr, e);
    return;
  }
  git_tree* raw = nullptr;
  check(git_tree_lookup(&raw, repo, git_tree_entry_id(e)), "diff_tree_to_tree (base_update)");
  TreePtr sub(raw);
  for (size_t i = 0, n = git_tree_entrycount(sub.get()); i < n; ++i) {
    const git_tree_entry* child = git_tree_entry_byindex(sub.get(), i);
    each_leaf(repo, child, path + "/" + git_tree_entry_name(child), old, emit);
  }
}

// The leaves that differ between the trees, each with its entry on either side (null for none);
// subtrees with the same id are not entered. A leaf that became a directory, or the reverse,
// goes out as removed and added.
template <class F>
void changed_leaves(git_repository* repo, const git_tree* a, const git_tree* b, const std::string& prefix, F& emit) {
  for (size_t i = 0, na = git_tree_entrycount(a); i < na; ++i) {
    const git_tree_entry* ea = git_tree_entry_byindex(a, i);
    const std::string path = prefix + git_tree_entry_name(ea);
    const git_tree_entry* eb = git_tree_entry_byname(b, git_tree_entry_name(ea));
    if (!eb) {
      each_leaf(repo, ea, path, true, emit);
      continue;
    }
    const git_filemode_t ma = git_tree_entry_filemode(ea), mb = git_tree_entry_filemode(eb);
    if (ma == mb && git_oid_equal(git_tree_entry_id(ea), git_tree_entry_id(eb))) continue;
    if (ma == GIT_FILEMODE_TREE && mb == GIT_FILEMODE_TREE) {
      TreePtr sa, sb;
      look_up_tree(repo, ea, sa);
      look_up_tree(repo, eb, sb);
      changed_leaves(repo, sa.get(), sb.get(), path + "/", emit);
    } else if (ma != GIT_FILEMODE_TREE && mb != GIT_FILEMODE_TREE) {
      emit(path, ea, eb);
    } else {
      each_leaf(repo, ea, path, true, emit);
      each_leaf(repo, eb, path, false, emit);
    }
  }
  for (size_t j = 0, nb = git_tree_entrycount(b); j < nb; ++j) {
    const git_tree_entry* eb = git_tree_entry_byindex(b, j);
    if (git_tree_entry_byname(a, git_tree_entry_name(eb))) continue;
    each_leaf(repo, eb, prefix + git_tree_entry_name(eb), false, emit);
  }
}

// The checkpoint's unmergeable changes, carried over when the rewritten tip left each such path
// as the parent had it; a path that changed on both sides cannot be replayed and fails.
std::vector<CarriedEntry> carried_entries(git_repository* repo, const git_tree* parent, const git_tree* source,
                                          const git_tree* tip) {
  std::vector<CarriedEntry> out;
  auto emit = [&](const std::string& path, const git_tree_entry* old_entry, const git_tree_entry* new_entry) {
    const bool gitlink = (old_entry && git_tree_entry_filemode(old_entry) == GIT_FILEMODE_COMMIT) ||
                         (new_entry && git_tree_entry_filemode(new_entry) == GIT_FILEMODE_COMMIT);
    if (!gitlink && utf8::is_valid(path)) return;
    if (!same_entry(parent, tip, path)) {
      throw Error::git("replay unmergeable change",
                       fmt::format("{} changed in the checkpoint and on the base; it cannot be merged",
                                   utf8::to_valid(path)));
    }
    CarriedEntry carried;
    carried.path = path;
    if (new_entry) {
      carried.id = *git_tree_entry_id(new_entry);
      git_index_entry e{};
      e.mode = git_tree_entry_filemode(new_entry);
      carried.entry = e;
    }
    out.push_back(std::move(carried));
  };
  changed_leaves(repo, parent, source, "", emit);
  return out;
}

// Rust-style debug list: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }

struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

// read_blob_at_path with the blobs already read kept by id: a path the checkpoint left alone has
// the same blob as its base, read once.
class BlobReader {
 public:
  explicit BlobReader(git_repository* repo) : repo_(repo) {}

  std::optional<std::string> at(const git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    check(rc, "tree.get_path (base_update)");
    TreeEntryPtr entry(raw);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
    const git_oid id = *git_tree_entry_id(entry.get());
    if (auto it = read_.find(id); it != read_.end()) return it->second;
    git_object* obj_raw = nullptr;
    check(git_tree_entry_to_object(&obj_raw, repo_, entry.get()), "tree entry to_object (base_update)");
    ObjectPtr obj(obj_raw);
    const auto* blob = reinterpret_cast<const git_blob*>(obj.get());
    std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
    read_.emplace(id, bytes);
    return bytes;
  }

 private:
  git_repository* repo_;
  std::map<git_oid, std::string, OidLess> read_;
};

// Whether the index already holds exactly this blob at the path with this mode: a merged file
// that came out as the rewritten tip has it needs no write.
bool index_holds(git_index* index, const std::string& path, const git_oid& id, uint32_t mode) {
  const git_index_entry* at = git_index_get_bypath(index, path.c_str(), 0);
  return at && at->mode == mode && git_oid_equal(&at->id, &id);
}

}  // namespace

namespace {

void look_up_tree(git_repository* repo, const git_tree_entry* entry, TreePtr& out) {
  git_tree* raw = nullptr;
  check(git_tree_lookup(&raw, repo, git_tree_entry_id(entry)), "diff_tree_to_tree (base_update)");
  out.reset(raw);
}

// The paths of the files that differ between the trees, gitlinks left out; subtrees with the same
// id skipped (the rewritten tip of a long line differs from each checkpoint's parent in a few
// directories only).
void changed_paths(git_repository* repo, const git_tree* a, const git_tree* b, const std::string& prefix,
                   std::set<std::string>& out) {
  auto file = [](const git_tree_entry* e) { return e && git_tree_entry_filemode(e) != GIT_FILEMODE_COMMIT; };
  auto emit = [&](const std::string& path, const git_tree_entry* ea, const git_tree_entry* eb) {
    if (file(ea) || file(eb)) out.insert(path);
  };
  changed_leaves(repo, a, b, prefix, emit);
}

}  // namespace

std::set<std::string> paths_changed_between(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree) {
  // Paths on either side of each change, gitlinks left out (submodules are ignored), without
  // rename detection; a path that is not UTF-8 is left out.
  std::set<std::string> all;
  changed_paths(repo, old_tree, new_tree, "", all);
  std::set<std::string> out;
  for (auto& p : all) {
    if (utf8::is_valid(p)) out.insert(p);
  }
  return out;
}

std::optional<std::string> read_blob_at_path(git_repository* repo, const git_tree* tree, const std::string& path) {
  git_tree_entry* raw = nullptr;
  int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) return std::nullopt;
  check(rc, "tree.get_path (base_update)");
  TreeEntryPtr entry(raw);
  // A directory or a submodule reads as absent; a submodule's commit is not in this store.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  git_object* obj_raw = nullptr;
  check(git_tree_entry_to_object(&obj_raw, repo, entry.get()), "tree entry to_object (base_update)");
  ObjectPtr obj(obj_raw);
  const auto* blob = reinterpret_cast<const git_blob*>(obj.get());
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
}

git_oid write_replay_commit(git_repository* repo, std::string_view sid, const git_commit* source,
                            const git_commit* rewritten_tip, const git_tree* rewritten_tree,
                            const std::vector<MergedFile>& files, const git_tree* checked_tree) {
  TreePtr source_tree = tree_of(source, "load source tree");
  TreePtr parent_tree;
  if (git_commit_parentcount(source) > 0) {
    CommitPtr parent = find_commit(repo, *git_commit_parent_id(source, 0), "find parent commit");
    parent_tree = tree_of(parent.get(), "load parent tree");
  }
  std::vector<CarriedEntry> carried;
  if (parent_tree) carried = carried_entries(repo, parent_tree.get(), source_tree.get(), rewritten_tree);

  git_index* index_raw = nullptr;
  check(git_index_new(&index_raw), "new in-memory index");
  IndexPtr index(index_raw);
  check(git_index_read_tree(index.get(), rewritten_tree), "index.read_tree (base)");
  for (const auto& file : files) {
    if (!file.content) {
      git_index_remove(index.get(), file.path.c_str(), 0);
      continue;
    }
    git_index_entry entry{};
    entry.mode = merged_mode(parent_tree.get(), source_tree.get(), rewritten_tree, file.path);
    // Most merged files are the rewritten tip's own (the base moved them, the checkpoint did
    // not): hashed only, as writing each again costs the store a file system round trip.
    check(git_odb_hash(&entry.id, file.content->data(), file.content->size(), GIT_OBJECT_BLOB), "hash merged blob");
    if (index_holds(index.get(), file.path, entry.id, entry.mode)) continue;
    check(git_blob_create_from_buffer(&entry.id, repo, file.content->data(), file.content->size()),
          "write merged blob");
    entry.path = file.path.c_str();
    check(git_index_add(index.get(), &entry), "index.add");
  }
  for (auto& c : carried) {
    if (!c.entry) {
      git_index_remove(index.get(), c.path.c_str(), 0);
      continue;
    }
    git_index_entry entry = *c.entry;
    entry.id = c.id;
    entry.path = c.path.c_str();
    check(git_index_add(index.get(), &entry), "index.add");
  }
  try {
    gitattributes::enforce_fence_in_index(repo, index.get());
  } catch (const std::exception& e) {
    throw Error::git("enforce .gitattributes fence", e.what());
  }
  {
    const char* spec[] = {".vorn"};
    git_strarray paths{const_cast<char**>(spec), 1};
    check(git_index_remove_all(index.get(), &paths, nullptr, nullptr), "remove .vorn from rewritten tree");
  }
  git_oid tree_id;
  check(git_index_write_tree_to(&tree_id, index.get(), repo), "index.write_tree_to");
  if (auto why = tree_objects::missing_beyond(repo, tree_id, checked_tree))
    throw Error::git("index.write_tree_to", *why);
  git_tree* tree_raw = nullptr;
  check(git_tree_lookup(&tree_raw, repo, &tree_id), "find new tree");
  TreePtr tree(tree_raw);
  CommitPtr parent = find_commit(repo, *git_commit_id(rewritten_tip), "find parent for replay commit");

  const char* raw_message = git_commit_message(source);
  std::string message = raw_message && utf8::is_valid(raw_message) ? raw_message : "(no message)";
  if (message.empty() || message.back() != '\n') message += '\n';
  message += fmt::format("\n{}: {}\n", kRebasedFromTrailer, hex(*git_commit_id(source)));

  SignaturePtr committer = store_signature(repo);
  if (!committer) throw Error::git_rc("build committer signature", -1);
  const git_commit* parents[1] = {parent.get()};
  git_oid id;
  check(git_commit_create(&id, repo, nullptr, git_commit_author(source), committer.get(), nullptr, message.c_str(),
                          tree.get(), 1, parents),
        "write rewritten commit");
  try {
    vorn::copy_payload_refs_for_rewrite(repo, sid, *git_commit_id(source), id);
  } catch (const std::exception& e) {
    throw Error::git("copy payload refs for rewritten commit", e.what());
  }
  return id;
}

ReplayStep replay_one_commit(const stdfs::path& bare_repo, const ReplayPlan& plan, const git_oid& rewritten_tip,
                             const git_oid& source_id, uint64_t started_at_ms, const std::vector<git_oid>& remaining,
                             uint64_t total_commits, std::string_view device_id) {
  RepoPtr repo = open_or_fail(bare_repo, extract_short_sid_from_line(plan.line_refname));
  CommitPtr source = find_commit(repo.get(), source_id, "find source commit");
  const git_oid* parent_id = git_commit_parent_id(source.get(), 0);
  if (!parent_id) throw Error::git("source.parent_id(0)", "parent 0 does not exist");
  CommitPtr parent = find_commit(repo.get(), *parent_id, "find parent commit");
  TreePtr parent_tree = tree_of(parent.get(), "load parent tree");
  TreePtr source_tree = tree_of(source.get(), "load source tree");
  CommitPtr tip = find_commit(repo.get(), rewritten_tip, "find rewritten_tip commit");
  TreePtr tip_tree = tree_of(tip.get(), "load rewritten_tip tree");

  const std::set<std::string> ours_changed = paths_changed_between(repo.get(), parent_tree.get(), source_tree.get());
  std::set<std::string> candidates = ours_changed;
  candidates.merge(paths_changed_between(repo.get(), parent_tree.get(), tip_tree.get()));

  MergeOutcome outcome;
  BlobReader blobs(repo.get());
  // A path only the base changed merges cleanly to the tip's own entry, which the rewritten tree
  // starts from: read and merged only when a conflict shows the checkpoint's files to the user.
  auto merge_paths = [&](bool every) {
    outcome.files.clear();
    outcome.conflict_paths.clear();
    for (const auto& path : candidates) {
      if (!every && !ours_changed.contains(path)) continue;
      auto base = blobs.at(parent_tree.get(), path);
      auto ours = blobs.at(source_tree.get(), path);
      auto theirs = blobs.at(tip_tree.get(), path);
      semantic_merge::FileMerge fm = semantic_merge::merge_file_bytes(path, view(base), view(ours), view(theirs));
      if (!fm.clean) outcome.conflict_paths.push_back(path);
      outcome.files.push_back(MergedFile{path, std::move(fm.description), std::move(fm.merged), fm.clean,
                                         fm.structural_case});
    }
  };
  merge_paths(false);
  if (!outcome.conflict_paths.empty()) merge_paths(true);
  outcome.base_id = hex(*parent_id);
  const std::string sid = extract_short_sid_from_line(plan.line_refname);

  if (!outcome.conflict_paths.empty()) {
    ConflictedReplay conflicted;
    conflicted.source = source_id;
    ProgressSnapshot& p = conflicted.progress;
    p.short_sid = sid;
    p.line_refname = plan.line_refname;
    p.old_base_oid = hex(plan.old_base);
    p.new_base_oid = hex(plan.new_base);
    p.original_line_tip = hex(plan.original_line_tip);
    p.remaining_commit_oids.push_back(hex(source_id));
    for (const auto& r : remaining) p.remaining_commit_oids.push_back(hex(r));
    p.rewritten_tip = hex(rewritten_tip);
    p.started_at_ms = started_at_ms;
    p.total_commits = total_commits;
    p.device_id = std::string(device_id);
    conflicted.outcome = std::move(outcome);
    return conflicted;
  }
  // A rewritten tip other than the new base is an earlier replay's commit, its tree already
  // found whole: only what this replay changed is looked at.
  const git_tree* checked = git_oid_equal(&rewritten_tip, &plan.new_base) ? nullptr : tip_tree.get();
  git_oid id = write_replay_commit(repo.get(), sid, source.get(), tip.get(), tip_tree.get(), outcome.files, checked);
  return CleanReplay{source_id, id, id};
}

CleanReplay apply_resolutions(const stdfs::path& bare_repo, std::string_view sid, const git_oid& rewritten_tip,
                              const git_oid& source_id, const MergeOutcome& outcome,
                              const std::vector<Resolution>& resolutions) {
  RepoPtr repo = open_or_fail(bare_repo, sid);
  CommitPtr source = find_commit(repo.get(), source_id, "find source commit");
  CommitPtr tip = find_commit(repo.get(), rewritten_tip, "find rewritten_tip");
  TreePtr tip_tree = tree_of(tip.get(), "load rewritten_tip tree");

  MergeOutcome copy = outcome;
  std::map<std::string, std::optional<std::string>> resolved;
  for (const auto& [path, content] : resolutions) resolved[path] = content;
  std::set<std::string> conflicted(copy.conflict_paths.begin(), copy.conflict_paths.end());
  std::vector<std::string> missing, extra;
  for (const auto& p : conflicted) {
    if (!resolved.count(p)) missing.push_back(p);
  }
  for (const auto& [p, _] : resolved) {
    if (!conflicted.count(p)) extra.push_back(p);
  }
  if (!missing.empty() || !extra.empty()) {
    throw Error::resolution_mismatch(fmt::format("missing: {}; extra: {}", debug_list(missing), debug_list(extra)));
  }
  for (auto& file : copy.files) {
    auto it = resolved.find(file.path);
    if (it == resolved.end()) continue;
    file.content = it->second;
    file.clean = true;
  }
  git_oid id = write_replay_commit(repo.get(), sid, source.get(), tip.get(), tip_tree.get(), copy.files, nullptr);
  return CleanReplay{source_id, id, id};
}

}  // namespace vornelith::ruzorivuv::base_update
