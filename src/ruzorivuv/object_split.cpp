#include "ruzorivuv/object_split.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/object_dirs.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::object_split {

namespace stdfs = std::filesystem;
namespace object_dirs = environment::object_dirs;
namespace store_objects = environment::store_objects;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::object_split"); }

constexpr const char* kMark = "split";

std::string text(const stdfs::path& p) { return utf8::to_valid(p.native()); }

[[noreturn]] void fail(const stdfs::path& git_dir, const std::string& why) {
  throw Error::git(fmt::format("Failed to split the objects of {} by session: {}", text(git_dir), why));
}

void check(const stdfs::path& git_dir, int rc, std::string_view what) {
  if (rc < 0) fail(git_dir, fmt::format("{}: {}", what, environment::git2_message(rc)));
}

// Each step's end, where a test cuts the split short.
void step_done(const stdfs::path& git_dir) {
  store_objects::step_reached("split", git_dir);
  if (vorn::fault::hit(vorn::fault::Point::SplitStep)) fail(git_dir, "cut short");
}

stdfs::path mark_file(const stdfs::path& git_dir) { return store_refs::shared_objects_view(git_dir) / kMark; }

// The next component of `name` after `prefix`, when `name` goes on below it.
std::string_view component_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return {};
  std::string_view rest = name.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

// The session whose own objects the ref names: its own refs, and the records of one session
// the program keeps beside them (its migration marker, a merge into its parent, a fetch's
// incoming refs of it). Empty for every other ref: the shared history and the records of none.
std::string owner_of(std::string_view name) {
  std::string_view sid;
  for (auto dir : store_refs::kSessionRefDirs) {
    std::string_view found = component_after(name, std::string(dir) + "/");
    if (!found.empty() && name.size() > std::string(dir).size() + 1 + found.size()) sid = found;
  }
  if (sid.empty()) sid = component_after(name, "refs/vornelith/local/codec-migrated/");
  if (sid.empty()) sid = component_after(name, "refs/vornelith/merge-to-parent/");
  if (sid.empty()) {
    std::string_view run = component_after(name, "refs/vornelith/incoming/");
    if (!run.empty()) sid = component_after(name, "refs/vornelith/incoming/" + std::string(run) + "/sessions/");
    if (!sid.empty() && name.size() == std::string("refs/vornelith/incoming//sessions/").size() + run.size() + sid.size())
      sid = {};
  }
  return store_objects::is_session_name(sid) ? std::string(sid) : std::string();
}

struct Sources {
  std::map<std::string, std::vector<git_oid>> sessions;  // each session's refs' tips
  // What each session's worktree entry names beside its refs (a detached HEAD, staged blobs):
  // its agent writes those, so they may name another session's objects.
  std::map<std::string, std::vector<git_oid>> entries;
  std::vector<git_oid> shared;  // every other ref's tips, and HEADs of no session
};

void add_tip(git_odb* odb, std::vector<git_oid>& to, const git_oid& id) {
  if (git_odb_exists(odb, &id)) to.push_back(id);  // a ref naming nothing has nothing to keep
}

std::optional<git_oid> head_of(git_repository* store, const stdfs::path& head_file) {
  std::string head;
  try {
    head = fs::read_file(head_file);
  } catch (const fs::FsError&) {
    return std::nullopt;
  }
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  git_oid id{};
  if (head.starts_with("ref: ")) {
    if (git_reference_name_to_id(&id, store, head.substr(5).c_str()) != 0) return std::nullopt;
    return id;
  }
  if (head.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, head.c_str()) != 0) return std::nullopt;
  return id;
}

// The blobs a worktree's index stages that its HEAD's tree does not hold at their path: what
// it holds beside its line (the rest its line's commits reach).
std::vector<git_oid> staged_blobs(git_repository* store, const stdfs::path& entry) {
  std::vector<git_oid> out;
  git_index* raw = nullptr;
  std::error_code ec;
  if (!stdfs::exists(entry / "index", ec) || git_index_open(&raw, (entry / "index").c_str()) < 0) return out;
  environment::IndexPtr index(raw);
  environment::TreePtr tree;
  if (auto head = head_of(store, entry / "HEAD")) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, store, &*head) == 0) {
      environment::CommitPtr owned(commit);
      git_tree* t = nullptr;
      if (git_commit_tree(&t, commit) == 0) tree.reset(t);
    }
  }
  const size_t n = git_index_entrycount(index.get());
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    if (!e || e->mode == GIT_FILEMODE_COMMIT) continue;
    if (tree) {
      git_tree_entry* te = nullptr;
      if (git_tree_entry_bypath(&te, tree.get(), e->path) == 0) {
        const bool same = git_oid_equal(git_tree_entry_id(te), &e->id);
        git_tree_entry_free(te);
        if (same) continue;
      }
    }
    out.push_back(e->id);
  }
  return out;
}

Sources sources_of(git_repository* store, const stdfs::path& git_dir) {
  Sources out;
  git_odb* odb_raw = nullptr;
  check(git_dir, git_repository_odb(&odb_raw, store), "objects");
  environment::OdbPtr odb(odb_raw);
  git_reference_iterator* it_raw = nullptr;
  check(git_dir, git_reference_iterator_new(&it_raw, store), "list refs");
  environment::ReferenceIteratorPtr it(it_raw);
  git_reference* ref = nullptr;
  for (;;) {
    int rc = git_reference_next(&ref, it.get());
    if (rc == GIT_ITEROVER) break;
    check(git_dir, rc, "list refs");
    environment::ReferencePtr owned(ref);
    const git_oid* target = git_reference_target(ref);
    if (!target) continue;  // symbolic: its target is listed itself
    const std::string sid = owner_of(git_reference_name(ref));
    add_tip(odb.get(), sid.empty() ? out.shared : out.sessions[sid], *target);
  }
  if (git_repository_head_detached(store) == 1) {
    git_oid id{};
    if (git_reference_name_to_id(&id, store, "HEAD") == 0) add_tip(odb.get(), out.shared, id);
  }
  // Worktrees: a session's detached HEAD and staged blobs are its entry's (a HEAD naming a ref
  // adds nothing: the refs are listed); any other worktree's HEAD is shared.
  std::error_code ec;
  for (stdfs::directory_iterator e(git_dir / "worktrees", ec); !ec && e != stdfs::directory_iterator(); e.increment(ec)) {
    const std::string name = e->path().filename().string();
    if (!store_objects::is_session_name(name)) {
      if (auto head = head_of(store, e->path() / "HEAD")) add_tip(odb.get(), out.shared, *head);
      continue;
    }
    std::string head;
    try {
      head = fs::read_file(e->path() / "HEAD");
    } catch (const fs::FsError&) {
    }
    if (!head.starts_with("ref: "))
      if (auto id = head_of(store, e->path() / "HEAD")) add_tip(odb.get(), out.entries[name], *id);
    for (const auto& id : staged_blobs(store, e->path())) add_tip(odb.get(), out.entries[name], id);
  }
  return out;
}

struct Named {
  git_oid id;
  std::string name;  // the entry name it was reached by, for the packer's choice of deltas
};

// What `tips` reach short of the objects `stop` names (the shared history, which holds whatever
// its objects reach, and what the walk must not take). Objects that are missing are passed over.
std::vector<Named> reach_beyond(git_repository* store, const std::vector<git_oid>& tips,
                                const std::function<bool(const git_oid&)>& stop) {
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, store) < 0) return {};
  environment::OdbPtr odb(odb_raw);
  std::vector<Named> out;
  std::set<std::string> seen;
  std::vector<Named> stack;
  for (const auto& t : tips) stack.push_back({t, ""});
  while (!stack.empty()) {
    Named at = std::move(stack.back());
    stack.pop_back();
    if (stop(at.id)) continue;
    if (!seen.emplace(reinterpret_cast<const char*>(at.id.id), GIT_OID_RAWSZ).second) continue;
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb.get(), &at.id) != 0) {
      logger()->warn("Object {} is missing", environment::oid_to_hex(at.id));
      continue;
    }
    if (type == GIT_OBJECT_COMMIT) {
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, store, &at.id) != 0) continue;
      environment::CommitPtr commit(c);
      stack.push_back({*git_commit_tree_id(c), ""});
      for (unsigned i = 0; i < git_commit_parentcount(c); ++i) stack.push_back({*git_commit_parent_id(c, i), ""});
    } else if (type == GIT_OBJECT_TREE) {
      git_tree* t = nullptr;
      if (git_tree_lookup(&t, store, &at.id) != 0) continue;
      environment::TreePtr tree(t);
      for (size_t i = 0; i < git_tree_entrycount(t); ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(t, i);
        if (git_tree_entry_filemode(e) == GIT_FILEMODE_COMMIT) continue;
        stack.push_back({*git_tree_entry_id(e), git_tree_entry_name(e)});
      }
    } else if (type == GIT_OBJECT_TAG) {
      git_tag* t = nullptr;
      if (git_tag_lookup(&t, store, &at.id) != 0) continue;
      stack.push_back({*git_tag_target_id(t), ""});
      git_tag_free(t);
    } else if (type != GIT_OBJECT_BLOB) {
      continue;
    }
    out.push_back(std::move(at));
  }
  return out;
}

// One pack in `pack_dir` of the objects (read through the store), made by libgit2; its name.
std::string write_pack(git_repository* store, const stdfs::path& git_dir, const stdfs::path& pack_dir,
                       const std::vector<Named>& objects) {
  git_packbuilder* raw = nullptr;
  check(git_dir, git_packbuilder_new(&raw, store), "pack");
  std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pb(raw, &git_packbuilder_free);
  git_packbuilder_set_threads(pb.get(), 0);
  for (const auto& o : objects)
    check(git_dir, git_packbuilder_insert(pb.get(), &o.id, o.name.empty() ? nullptr : o.name.c_str()), "pack");
  std::error_code ec;
  stdfs::create_directories(pack_dir, ec);
  std::string name;
  check(git_dir, environment::write_pack(pb.get(), pack_dir, &name, store), "write pack");
  return name;
}

void split(const stdfs::path& git_dir) {
  environment::RepoPtr store;
  check(git_dir, store_git::open_exact(git_dir, store), "open");
  // Payloads first: their refs leave the store for its payload repository, and their objects, held
  // there, are no session's here.
  environment::RepoPtr payloads;
  try {
    payloads = vorn::open_payload_repository(store.get());
  } catch (const std::exception& e) {
    fail(git_dir, e.what());
  }
  step_done(git_dir);
  Sources sources = sources_of(store.get(), git_dir);
  // The shared history: everything the other refs reach, wherever it lies now (a session's line
  // the user merged lies in the session's directory alone), packed into a directory of its own.
  // The store's own objects keep all they hold: they are git's.
  std::vector<git_oid> shared =
      store_objects::make_shared_history(git_dir, sources.shared, store_objects::shared_tips(store.get()));
  for (const auto& [sid, tips] : sources.entries) sources.sessions[sid];  // an entry with no refs left
  if (sources.sessions.empty()) return;
  for (const auto& [sid, tips] : sources.sessions) store_objects::ensure_session(git_dir, sid);
  // The alternates name every session's directory from here on.
  store.reset();
  check(git_dir, store_git::open_exact(git_dir, store), "open");
  step_done(git_dir);

  // Each session's objects: what its refs reach beyond the shared history; then what its entry
  // names, short of what only other sessions' refs reach (its agent may have named that).
  auto in_shared = [&](const git_oid& id) { return object_dirs::holds(shared, id); };
  std::map<std::string, std::vector<Named>> reached;
  std::map<std::string, std::vector<git_oid>> reached_ids;
  for (const auto& [sid, tips] : sources.sessions) {
    reached[sid] = reach_beyond(store.get(), tips, in_shared);
    for (const auto& o : reached[sid]) reached_ids[sid].push_back(o.id);
    object_dirs::sort_unique(reached_ids[sid]);
  }
  for (const auto& [sid, tips] : sources.entries) {
    auto others = [&, sid = sid](const git_oid& id) {
      if (in_shared(id) || object_dirs::holds(reached_ids[sid], id)) return true;
      for (const auto& [other, ids] : reached_ids)
        if (other != sid && object_dirs::holds(ids, id)) return true;
      return false;
    };
    for (auto& o : reach_beyond(store.get(), tips, others)) reached[sid].push_back(std::move(o));
  }

  // Each session's directory: those, and what it held already but the shared history, in one pack.
  for (auto& [sid, found] : reached) {
    const stdfs::path dir = store_refs::session_objects_place(git_dir, sid);
    const auto dir_packs = object_dirs::packs(dir);
    const auto dir_loose = object_dirs::loose_objects(dir);
    std::vector<Named> objects = std::move(found);
    std::vector<git_oid> ids;
    for (const auto& o : objects) ids.push_back(o.id);
    object_dirs::sort_unique(ids);
    auto add_held = [&](const git_oid& id) {
      if (!object_dirs::holds(shared, id) && !object_dirs::holds(ids, id)) objects.push_back({id, ""});
    };
    for (const auto& pack : dir_packs)
      for (const auto& id : object_dirs::pack_objects(pack)) add_held(id);
    for (const auto& [id, file] : dir_loose) add_held(id);
    std::string written;
    if (!objects.empty()) written = write_pack(store.get(), git_dir, dir / "pack", objects);
    for (const auto& pack : dir_packs)
      if (pack.filename() != written) object_dirs::remove_pack(pack);
    std::error_code ec;
    for (const auto& [id, file] : dir_loose) stdfs::remove(file, ec);
    logger()->info("Session {} of {}: {} objects in its own directory", sid, text(git_dir), objects.size());
    step_done(git_dir);
  }
  logger()->info("Split the objects of {} session(s) of {}", sources.sessions.size(), text(git_dir));
}

}  // namespace

bool is_split(const stdfs::path& git_dir) {
  std::error_code ec;
  return stdfs::exists(mark_file(git_dir), ec);
}

void mark_split(const stdfs::path& git_dir) {
  store_objects::ensure_shared_view(git_dir);
  try {
    fs::atomic_write(mark_file(git_dir), "", 0644);
  } catch (const fs::FsError& e) {
    fail(git_dir, e.what());
  }
}

// A store split before its shared history had a directory of its own (its view held links into
// the store's own objects, which the user's git writes): given one, holding what every ref of no
// session reaches; the sessions' directories then hold nothing of it.
static void give_shared_history(const stdfs::path& git_dir) {
  environment::RepoPtr store;
  check(git_dir, store_git::open_exact(git_dir, store), "open");
  Sources sources = sources_of(store.get(), git_dir);
  store_objects::make_shared_history(git_dir, sources.shared, store_objects::shared_tips(store.get()));
  step_done(git_dir);
  for (const auto& [sid, tips] : sources.sessions) {
    std::error_code ec;
    if (stdfs::is_directory(store_refs::session_objects_place(git_dir, sid), ec))
      store_objects::keep_out_shared(git_dir, sid);
  }
}

void split_once(const stdfs::path& given) {
  std::error_code ec;
  const stdfs::path git_dir = stdfs::canonical(given, ec);
  if (ec) fail(given, ec.message());
  if (is_split(git_dir) && store_objects::has_shared_history(git_dir)) return;
  store_objects::StoreLock lock(git_dir, "splitting the objects by session");
  if (is_split(git_dir)) {
    if (!store_objects::has_shared_history(git_dir)) give_shared_history(git_dir);
    return;
  }
  split(git_dir);
  mark_split(git_dir);
}

}  // namespace vornelith::ruzorivuv::object_split
