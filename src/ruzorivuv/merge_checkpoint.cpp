#include "ruzorivuv/merge_checkpoint.hpp"

#include <fmt/format.h>

#include <limits>

#include "environment/git_door.hpp"
#include "environment/gitlinks.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/beneath_root.hpp"
#include "ruzorivuv/file_limits.hpp"
#include "ruzorivuv/gitattributes.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/tree_objects.hpp"

namespace vornelith::ruzorivuv::merge {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::merge"); }

std::string text(const stdfs::path& p) { return utf8::to_valid(p.native()); }

[[noreturn]] void internal(std::string message) { throw Error::internal(std::move(message)); }
[[noreturn]] void invalid(std::string message) { throw Error::invalid_operation(std::move(message)); }

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool is_dot_vorn(std::string_view path) { return path == ".vorn" || path.substr(0, 6) == ".vorn/"; }

void require_safe(std::string_view path) {
  if (!beneath::is_safe_relative_path(path)) internal(fmt::format("ruzorivuv merge: unsafe tree path {:?}", utf8::to_valid(path)));
}

environment::TreePtr commit_tree(git_repository* repo, const git_oid& id, std::string_view label) {
  git_commit* c = nullptr;
  if (int rc = git_commit_lookup(&c, repo, &id); rc < 0) internal(fmt::format("{}: {}", label, store_git::message(rc)));
  store_git::CommitPtr commit(c);
  git_tree* t = nullptr;
  if (int rc = git_commit_tree(&t, commit.get()); rc < 0) internal(fmt::format("{}: {}", label, store_git::message(rc)));
  return environment::TreePtr(t);
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

std::string MergeRejection::message() const {
  switch (kind) {
    case Kind::SameCheckpoint: return "Cannot merge a checkpoint with itself.";
    case Kind::NotReachable: return fmt::format("Checkpoint {} is not reachable from this session's line refs.", checkpoint);
    case Kind::NoCommonAncestor: return "Cannot merge - the source and destination share no common ancestor.";
    case Kind::SourceDescendsFromTarget:
      return "The source descends from the destination - use Restore to fast-forward instead of merge.";
    case Kind::NothingToMerge: return "Nothing to merge - the destination already contains every change in the source.";
  }
  return {};
}

bool commit_reachable_from_session_lines(git_repository* bare, std::string_view sid, const git_oid& commit) {
  std::vector<std::string> lines;
  if (store_git::visit_ref_names(bare, worktree::line_glob(sid), [&](std::string_view name) {
        if (utf8::is_valid(name) && !worktree::is_wip_update_line_ref(name)) lines.emplace_back(name);
        return true;
      }) < 0) {
    return false;
  }
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, bare) < 0) return false;
  environment::RevwalkPtr walk(raw);
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL) < 0) return false;
  for (const auto& name : lines) git_revwalk_push_ref(walk.get(), name.c_str());
  int failures = 0;
  for (;;) {
    git_oid id;
    int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) return false;
    if (rc < 0) {
      if (++failures >= 1000) return false;
      continue;
    }
    failures = 0;
    if (git_oid_equal(&id, &commit)) return true;
  }
}

std::variant<git_oid, MergeRejection> validate_ruzorivuv_merge(const stdfs::path& bare_repo, std::string_view sid,
                                                               const git_oid& target, const git_oid& source) {
  using K = MergeRejection::Kind;
  if (git_oid_equal(&target, &source)) return MergeRejection{K::SameCheckpoint, {}};
  std::string source_hex = environment::oid_to_hex(source);
  store_git::RepoPtr repo;
  if (store_git::open_exact(bare_repo, repo) < 0) return MergeRejection{K::NotReachable, source_hex};
  if (!commit_reachable_from_session_lines(repo.get(), sid, source)) return MergeRejection{K::NotReachable, source_hex};
  if (!commit_reachable_from_session_lines(repo.get(), sid, target)) {
    return MergeRejection{K::NotReachable, environment::oid_to_hex(target)};
  }
  git_oid base;
  if (git_merge_base(&base, repo.get(), &target, &source) != 0) return MergeRejection{K::NoCommonAncestor, {}};
  if (git_oid_equal(&base, &target)) return MergeRejection{K::SourceDescendsFromTarget, {}};
  if (git_oid_equal(&base, &source)) return MergeRejection{K::NothingToMerge, {}};
  return base;
}

std::set<std::string> paths_changed_between(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree) {
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(old_tree), const_cast<git_tree*>(new_tree),
                                     nullptr);
      rc < 0) {
    internal(fmt::format("ruzorivuv merge: diff trees: {}", store_git::message(rc)));
  }
  environment::DiffPtr diff(raw);
  std::set<std::string> paths;
  auto file_cb = [](const git_diff_delta* delta, float, void* payload) -> int {
    auto* out = static_cast<std::set<std::string>*>(payload);
    for (const char* p : {delta->old_file.path, delta->new_file.path}) {
      if (p && utf8::is_valid(p)) out->insert(p);
    }
    return 0;
  };
  if (int rc = git_diff_foreach(diff.get(), file_cb, nullptr, nullptr, nullptr, &paths); rc < 0) {
    internal(fmt::format("ruzorivuv merge: walk diff: {}", store_git::message(rc)));
  }
  return paths;
}

std::optional<std::string> read_blob_at_path(git_repository* repo, const git_tree* tree, const std::string& path) {
  git_tree_entry* raw = nullptr;
  if (int rc = git_tree_entry_bypath(&raw, tree, path.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    internal(fmt::format("ruzorivuv merge: tree.get_path({}): {}", utf8::to_valid(path), store_git::message(rc)));
  }
  environment::TreeEntryPtr entry(raw);
  git_object* obj = nullptr;
  if (int rc = git_tree_entry_to_object(&obj, repo, entry.get()); rc < 0) {
    internal(fmt::format("ruzorivuv merge: tree entry to_object: {}", store_git::message(rc)));
  }
  environment::ObjectPtr owned(obj);
  if (git_object_type(obj) != GIT_OBJECT_BLOB) return std::nullopt;
  const git_blob* blob = reinterpret_cast<const git_blob*>(obj);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
}

MergeOutcome merge_three_way_into_worktree(const stdfs::path& bare_repo, const stdfs::path& worktree,
                                           const git_oid& merge_base, const git_oid& source) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    internal(fmt::format("ruzorivuv merge: open bare repo {}: {}", text(bare_repo), store_git::message(rc)));
  }
  environment::TreePtr base_tree = commit_tree(repo.get(), merge_base, "ruzorivuv merge: load LCA tree");
  environment::TreePtr source_tree = commit_tree(repo.get(), source, "ruzorivuv merge: load source tree");

  std::vector<std::string> paths;
  for (const auto& p : paths_changed_between(repo.get(), base_tree.get(), source_tree.get())) {
    if (is_dot_vorn(p)) continue;
    require_safe(p);
    paths.push_back(p);
  }

  MergeOutcome out;
  out.base_id = environment::oid_to_hex(merge_base);
  std::optional<beneath::Root> root;
  try {
    root.emplace(worktree);
  } catch (const beneath::Error& e) {
    internal(fmt::format("ruzorivuv merge: read live workspace file {}: {}", text(worktree), e.code().message()));
  }
  for (const auto& path : paths) {
    std::optional<std::string> base = read_blob_at_path(repo.get(), base_tree.get(), path);
    std::optional<std::string> theirs = read_blob_at_path(repo.get(), source_tree.get(), path);
    std::optional<std::string> ours;
    try {
      ours = root->read(path);
    } catch (const beneath::Error& e) {
      internal(fmt::format("ruzorivuv merge: read live workspace file {}: {}", path, e.code().message()));
    }
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    semantic_merge::FileMerge fm = semantic_merge::merge_file_bytes(path, view(base), view(ours), view(theirs));
    MergedFile file{path, fm.description, std::move(fm.merged), fm.clean, fm.structural_case};
    if (!file.clean) out.conflict_paths.push_back(path);
    out.files.push_back(std::move(file));
  }
  return out;
}

void apply_merged_files(const stdfs::path& worktree, const std::vector<MergedFile>& files) {
  for (const auto& f : files) require_safe(f.path);
  std::optional<beneath::Root> root;
  try {
    root.emplace(worktree);
  } catch (const beneath::Error& e) {
    internal(fmt::format("ruzorivuv merge: write {}: {}", text(worktree), e.code().message()));
  }
  for (const auto& f : files) {
    try {
      if (!f.content) {
        root->remove(f.path);
      } else {
        root->write(f.path, *f.content);
      }
    } catch (const beneath::Error& e) {
      std::string_view step = e.step() == "create_dir_all" ? "create_dir_all" : f.content ? "write" : "remove";
      internal(fmt::format("ruzorivuv merge: {} {}: {}", step, f.path, e.code().message()));
    }
  }
}

void apply_dot_vorn_policy(const stdfs::path& worktree) {
  stdfs::path dot_vorn = worktree / ".vorn";
  std::error_code ec;
  if (stdfs::symlink_status(dot_vorn, ec).type() == stdfs::file_type::not_found) return;
  stdfs::remove_all(dot_vorn, ec);
  if (ec) internal(fmt::format("ruzorivuv merge: clear .vorn/: {}", ec.message()));
}

std::string merge_commit_message(std::string_view title, const std::optional<std::string>& description,
                                 const git_oid& source, std::optional<int64_t> recording_start_ms, int64_t now_ms) {
  std::string message = trim(title);
  std::string d = description ? trim(*description) : std::string();
  if (!d.empty()) message += "\n\n" + d;
  message += "\n\nVornelith-Kind: merge";
  message += "\nVornelith-Merged-From-Checkpoint: " + environment::oid_to_hex(source);
  if (recording_start_ms) message += fmt::format("\nVornelith-Dvr-Time-Ms: {}", saturating_sub(now_ms, *recording_start_ms));
  message += "\n";
  return message;
}

git_oid finalize_ruzorivuv_merge(const stdfs::path& home, std::string_view sid, const FinalizeInputs& in) {
  if (trim(in.title).empty()) invalid("merge commit title must not be empty");
  stdfs::path w = worktree::session_worktree_path(home, sid);
  std::error_code exists_ec;
  if (!stdfs::exists(w, exists_ec)) internal(fmt::format("ruzorivuv merge: worktree {} does not exist", text(w)));
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(w, repo); rc < 0) {
    internal(fmt::format("ruzorivuv merge: open worktree repo {}: {}", text(w), store_git::message(rc)));
  }
  git_reference* raw_head = nullptr;
  if (int rc = git_reference_lookup(&raw_head, repo.get(), "HEAD"); rc < 0) {
    internal(fmt::format("ruzorivuv merge: read worktree HEAD: {}", store_git::message(rc)));
  }
  store_git::ReferencePtr head(raw_head);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) {
    invalid("ruzorivuv merge: worktree HEAD is detached; re-materialize the session worktree before merging.");
  }
  std::string line = git_reference_symbolic_target(head.get());
  if (line.rfind(worktree::line_prefix(sid), 0) != 0) {
    invalid(fmt::format("ruzorivuv merge: HEAD ({}) is not on a line ref for session {}; cannot finalize merge",
                        utf8::to_valid(line), sid));
  }
  git_oid tip;
  if (int rc = git_reference_name_to_id(&tip, repo.get(), line.c_str()); rc < 0) {
    internal(fmt::format("ruzorivuv merge: peel line ref {}: {}", line, store_git::message(rc)));
  }
  if (!git_oid_equal(&tip, &in.expected_tip)) {
    invalid(fmt::format("ruzorivuv merge: tip changed since prepare (expected {}, found {}); re-run the merge",
                        environment::oid_to_hex(in.expected_tip), environment::oid_to_hex(tip)));
  }

  // Every policy clears .vorn/ (what "ours" and "theirs" would keep is not settled).
  apply_dot_vorn_policy(w);

  vorn::ScrollbackSnapshot snapshot;
  try {
    snapshot = vorn::ScrollbackSnapshot::capture(w);
  } catch (const vorn::VornError& e) {
    internal(fmt::format("ruzorivuv merge: snapshot scrollback: {}", e.what()));
  }

  vorn::WrittenChunks chunk_files;
  try {
    if (in.scrollback) {
      try {
        vorn::write_scrollback(w, *in.scrollback);
      } catch (const vorn::VornError& e) {
        internal(fmt::format("ruzorivuv merge: write scrollback: {}", e.what()));
      }
    }
    if (in.terminal_history) {
      try {
        vorn::replace_terminal_history(w, *in.terminal_history);
      } catch (const vorn::VornError& e) {
        internal(fmt::format("ruzorivuv merge: write terminal history: {}", e.what()));
      }
    }
    try {
      chunk_files = vorn::write_recording_chunk(w, in.recording_chunk.value_or(recording_codec::ChunkSource()));
    } catch (const vorn::VornError& e) {
      internal(fmt::format("ruzorivuv merge: write recording chunk: {}", e.what()));
    }
    try {
      gitattributes::enforce_fence_in_worktree(w);
    } catch (const std::exception& e) {
      internal(fmt::format("ruzorivuv merge: enforce .gitattributes fence: {}", e.what()));
    }

    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repo.get()); rc < 0) {
      internal(fmt::format("ruzorivuv merge: open worktree index: {}", store_git::message(rc)));
    }
    environment::IndexPtr index(raw_index);
    // The staging reads the worktree by path: under the session's walls when it is sandboxed, on
    // that step's own repository and index, read here again after.
    bool elsewhere = false;
    environment::git_door::worktree_step(repo.get(), [&](git_repository* step_repo) {
      environment::IndexPtr own;
      git_index* staged = index.get();
      if (step_repo != repo.get()) {
        elsewhere = true;
        git_index* raw = nullptr;
        if (int rc = git_repository_index(&raw, step_repo); rc < 0)
          internal(fmt::format("ruzorivuv merge: open worktree index: {}", store_git::message(rc)));
        own.reset(raw);
        staged = raw;
      }
      std::vector<std::string> all{"*"};
      environment::StrArrayView all_spec(all);
      // Each repository nested in the worktree as its commit, none of them opened.
      if (auto added = environment::gitlinks::add_all(staged, w, all_spec.get()); added.rc < 0) {
        internal(fmt::format("ruzorivuv merge: {} {}: {}", added.step,
                             std::string_view(added.step) == "add_all" ? "to index" : "index",
                             store_git::message(added.rc)));
      }
      std::vector<std::string> vorn{".vorn", ".vorn/**"};
      environment::StrArrayView vorn_spec(vorn);
      if (int rc = git_index_remove_all(staged, vorn_spec.get(), nullptr, nullptr); rc < 0) {
        internal(fmt::format("ruzorivuv merge: remove .vorn from index: {}", store_git::message(rc)));
      }
      // A sandboxed session's index (its step walled): the user's git there enters no gitlink.
      if (elsewhere) environment::gitlinks::mark_unchanged(staged);
      if (int rc = git_index_write(staged); rc < 0) {
        internal(fmt::format("ruzorivuv merge: write index: {}", store_git::message(rc)));
      }
      if (elsewhere) environment::git_door::index_written_marked(step_repo);
    });
    if (elsewhere)
      if (int rc = git_index_read(index.get(), 1); rc < 0)
        internal(fmt::format("ruzorivuv merge: open worktree index: {}", store_git::message(rc)));
    if (auto too_large = file_limits::validate_index_blob_sizes(repo.get(), index.get())) {
      invalid(fmt::format(
          "Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git provider limit: {}",
          *too_large));
    }
    if (auto why = tree_objects::settle_index(repo.get(), index.get())) {
      internal(fmt::format("ruzorivuv merge: write_tree: {}", *why));
    }
    git_oid tree_id;
    if (int rc = git_index_write_tree(&tree_id, index.get()); rc < 0) {
      internal(fmt::format("ruzorivuv merge: write_tree: {}", store_git::message(rc)));
    }
    if (auto why = tree_objects::missing_in_tree(repo.get(), tree_id)) {
      internal(fmt::format("ruzorivuv merge: write_tree: {}", *why));
    }
    git_tree* raw_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_tree, repo.get(), &tree_id); rc < 0) {
      internal(fmt::format("ruzorivuv merge: find_tree: {}", store_git::message(rc)));
    }
    environment::TreePtr tree(raw_tree);
    git_commit* raw_parent = nullptr;
    if (int rc = git_commit_lookup(&raw_parent, repo.get(), &in.expected_tip); rc < 0) {
      internal(fmt::format("ruzorivuv merge: find parent commit: {}", store_git::message(rc)));
    }
    store_git::CommitPtr parent(raw_parent);
    if (git_oid_equal(&tree_id, git_commit_tree_id(parent.get()))) {
      invalid("ruzorivuv merge: the merge produced no changes relative to the current tip. Either every source-side "
              "change was already present or every conflict was resolved back to ours.");
    }
    std::string message =
        merge_commit_message(in.title, in.description, in.source, in.recording_start_ms, unix_millis_now());
    store_git::SignaturePtr sig = store_git::store_signature(repo.get());
    if (!sig) internal(fmt::format("ruzorivuv merge: build signature: {}", store_git::message(-1)));
    git_oid commit;
    const git_commit* parents[1] = {parent.get()};
    // The commit and its payload first, the line last and only while it still stands at the tip
    // seen above: a failure on the way (a full disk) leaves the line where it was.
    if (int rc = git_commit_create(&commit, repo.get(), nullptr, sig.get(), sig.get(), nullptr, message.c_str(),
                                   tree.get(), 1, parents);
        rc < 0) {
      internal(fmt::format("ruzorivuv merge: write merge commit on {}: {}", line, store_git::message(rc)));
    }
    try {
      vorn::write_payload_metadata_for_commit(w, commit, "merge");
    } catch (const vorn::VornError& e) {
      internal(fmt::format("ruzorivuv merge: write payload metadata: {}", e.what()));
    }
    try {
      vorn::write_payload_ref_for_commit(w, sid, commit);
    } catch (const vorn::VornError& e) {
      internal(fmt::format("ruzorivuv merge: write payload ref: {}", e.what()));
    }
    git_commit* raw_made = nullptr;
    std::string reflog = "commit: ";
    if (git_commit_lookup(&raw_made, repo.get(), &commit) == 0) {
      store_git::CommitPtr made(raw_made);
      if (const char* summary = git_commit_summary(raw_made)) reflog += summary;
    }
    // Under a write intent, as a checkpoint's move: the lock file of a merge killed part-way is
    // removed by the next write that meets it.
    if (int rc = sync_write::set_ref_matching(repo.get(), line, commit, &in.expected_tip, reflog.c_str()); rc < 0) {
      internal(fmt::format("ruzorivuv merge: write merge commit on {}: {}", line, store_git::message(rc)));
    }
    return commit;
  } catch (const Error&) {
    stdfs::path state = vorn::session_state_dir_for_worktree(w);
    for (const auto& rel : chunk_files) {
      std::error_code ec;
      if (!stdfs::remove(state / rel, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        logger()->warn("ruzorivuv merge: failed to clean uncommitted recording chunk {} after merge error: {}", rel,
                       ec.message());
      }
    }
    try {
      snapshot.restore();
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv merge: failed to restore scrollback after merge error: {}", e.what());
    }
    throw;
  }
}

}  // namespace vornelith::ruzorivuv::merge

namespace vornelith::codec {

namespace {
constexpr std::pair<ruzorivuv::merge::DotVornPolicy, std::string_view> kPolicies[] = {
    {ruzorivuv::merge::DotVornPolicy::Ours, "ours"},
    {ruzorivuv::merge::DotVornPolicy::Theirs, "theirs"},
    {ruzorivuv::merge::DotVornPolicy::Fresh, "fresh"},
};

std::optional<ruzorivuv::merge::DotVornPolicy> policy_named(std::string_view name) {
  for (const auto& [value, n] : kPolicies)
    if (n == name) return value;
  return std::nullopt;
}

std::vector<std::string_view> policy_names() { return {"ours", "theirs", "fresh"}; }
}  // namespace

Json Codec<ruzorivuv::merge::DotVornPolicy>::encode(ruzorivuv::merge::DotVornPolicy v) {
  for (const auto& [value, name] : kPolicies)
    if (value == v) return std::string(name);
  return nullptr;
}

ruzorivuv::merge::DotVornPolicy Codec<ruzorivuv::merge::DotVornPolicy>::decode(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    invalid_type(v, expected());
  }
  if (auto policy = policy_named(name)) return *policy;
  throw DecodeError("unknown variant `" + name + "`, " + one_of(policy_names()), &v);
}

std::string Codec<ruzorivuv::merge::DotVornPolicy>::expected() { return one_of(policy_names()); }

}  // namespace vornelith::codec
