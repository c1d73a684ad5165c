#include "ruzorivuv/fetch_reconcile.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <git2/sys/repository.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_remote_config.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/guard_hook.hpp"
#include "ruzorivuv/meta_merge.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/push.hpp"
#include "ruzorivuv/run_lease.hpp"
#include "ruzorivuv/session_ref_dirs.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/sync_worktree.hpp"
#include "ruzorivuv/tombstones.hpp"

namespace vornelith::ruzorivuv::bare_fetch {

namespace stdfs = std::filesystem;
using environment::redact_url;
using environment::redact_urls_in_text;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::bare_fetch"); }

std::string git_text(int rc) { return redact_urls_in_text(store_git::message(rc)); }

void check(int rc) {
  if (rc < 0) throw GitFailure(git_text(rc));
}

void set_ref(git_repository* repo, const std::string& name, const git_oid& id, const char* log) {
  check(sync_write::set_ref(repo, name, id, log));
}

struct Fetched {
  std::string local;
  git_oid remote;
};

enum class RefKind { Meta, Line, Other };

// The kind of a local session ref name, and its short id.
RefKind classify(std::string_view name, std::string& sid) {
  if (!name.starts_with(sync_refs::kSessionsRoot)) return RefKind::Other;
  std::string_view rest = name.substr(sync_refs::kSessionsRoot.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return RefKind::Other;
  sid = std::string(rest.substr(0, slash));
  std::string_view tail = rest.substr(slash);
  if (tail == "/meta") return RefKind::Meta;
  if (tail.starts_with("/lines/")) {
    std::string_view id = tail.substr(7);
    if (!id.empty() && id.find('/') == std::string_view::npos) return RefKind::Line;
  }
  return RefKind::Other;
}

// "descends" only for a test that answers yes; a failing test counts as no.
bool descends(git_repository* repo, const git_oid& commit, const git_oid& ancestor) {
  return git_graph_descendant_of(repo, &commit, &ancestor) == 1;
}

bool worktree_on(git_repository* repo, std::string_view sid, const std::string& line) {
  auto wt = sync_worktree::open_session_worktree(repo, sid);
  if (!wt) return false;
  auto target = sync_worktree::head_target(wt.get());
  return target && *target == line;
}

// A record changed on both devices becomes one version holding both changes; one that cannot be
// read stays local.
void reconcile_meta_ref(git_repository* repo, const std::string& sid, const Fetched& f) {
  meta_merge::Result r;
  try {
    r = meta_merge::reconcile(repo, sid, f.remote, "ruzorivuv fetch");
  } catch (const meta_merge::Failure& e) {
    throw GitFailure(e.what());
  }
  if (r.outcome == meta_merge::Outcome::Unmergeable) {
    logger()->warn("ruzorivuv bare-fetch: keeping local divergent meta ref {} over remote update", f.local);
    logger()->debug("ruzorivuv bare-fetch: {} not merged: {}", f.local, r.reason);
  } else if (r.outcome == meta_merge::Outcome::Merged) {
    logger()->info("ruzorivuv bare-fetch: merged divergent meta ref {} with remote update", f.local);
  }
}

// The store's session refs that are neither lines nor records, as they stood before the remote was
// first read.
using RefsBefore = std::unordered_map<std::string, git_oid>;

RefsBefore other_session_refs(git_repository* repo) {
  RefsBefore out;
  store_git::visit_refs(repo, std::string(sync_refs::kSessionsRoot) + "*", [&](git_reference* ref) {
    std::string sid;
    const git_oid* target = git_reference_target(ref);
    if (target && classify(git_reference_name(ref), sid) == RefKind::Other) out.emplace(git_reference_name(ref), *target);
    return true;
  });
  return out;
}

bool same(const std::optional<git_oid>& a, const git_oid* b) {
  return a ? b && git_oid_equal(&*a, b) : !b;
}

void reconcile_session_ref(git_repository* repo, const Fetched& f, const RefsBefore& before) {
  std::string sid;
  RefKind kind = classify(f.local, sid);
  if (kind == RefKind::Other) {
    auto local = store_git::direct_target(repo, f.local);
    if (local && git_oid_equal(&*local, &f.remote)) return;  // already there: no write
    // A ref this device moved while the fetch ran (a publish) is newer than what the remote showed
    // before it, and goes out with that step's own push: it keeps its value. The write below holds
    // to the value seen before, so a move between this read and the write is kept too.
    const auto was = before.find(f.local);
    const git_oid* expected = was == before.end() ? nullptr : &was->second;
    int rc = same(local, expected) ? sync_write::set_ref_matching(repo, f.local, f.remote, expected,
                                                                  "ruzorivuv fetch: update non-line session ref from remote")
                                   : GIT_EMODIFIED;
    if (rc == GIT_EMODIFIED || rc == GIT_EEXISTS) {
      logger()->info("ruzorivuv bare-fetch: {} moved here while the fetch ran; its value here is kept", f.local);
      return;
    }
    check(rc);
    return;
  }
  if (kind == RefKind::Meta) return reconcile_meta_ref(repo, sid, f);
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo, f.local.c_str());
  if (rc == GIT_ENOTFOUND) {
    set_ref(repo, f.local, f.remote, "ruzorivuv fetch: create line ref from remote");
    return;
  }
  check(rc);
  environment::ReferencePtr ref(raw);
  git_oid local;
  check(git_reference_name_to_id(&local, repo, f.local.c_str()));
  if (git_oid_equal(&local, &f.remote)) return;
  if (descends(repo, f.remote, local)) {
    if (worktree_on(repo, sid, f.local)) {
      // The worktree keeps standing on the tip it had; the shared line moves on.
      std::string minted = mint_line_ref(repo, sid, local);
      repoint_worktree_head_if_needed(repo, sid, f.local, minted);
    }
    set_ref(repo, f.local, f.remote, "ruzorivuv fetch: fast-forward line ref from remote");
    return;
  }
  if (descends(repo, local, f.remote)) return;
  // Diverged: the local tip survives on a new line before the line takes the remote tip.
  std::string minted = mint_line_ref(repo, sid, local);
  repoint_worktree_head_if_needed(repo, sid, f.local, minted);
  set_ref(repo, f.local, f.remote, "ruzorivuv fetch: preserve remote divergent line");
}

std::optional<std::string> reconcile_failed(git_repository* repo, const std::string& incoming, std::string text) {
  cleanup_incoming_refs(repo, incoming);
  return text;
}

// The objects of one fetch of the store: received into a directory of the run outside the store's
// object directory, which no sandbox is granted, and named in the store's alternates while the run
// lasts, so that the user's git reads what the incoming refs name even after a kill. Each
// session's part is copied into that session's own directory before its refs take it, program
// records into the store's own objects; the directory goes with the run (its incoming refs
// first), or with a later run's clean-up when this one is killed.
class Quarantine {
 public:
  Quarantine(git_repository* store, const run_lease::RunLease& lease)
      : store_(store), incoming_(lease.incoming_prefix()), git_dir_(environment::store_objects::store_dir(store)),
        dir_(lease.objects_quarantine()) {
    std::error_code ec;
    stdfs::create_directories(dir_ / "pack", ec);
    if (!ec) stdfs::create_directories(dir_ / "info", ec);
    if (ec) throw GitFailure(fmt::format("cannot make {}: {}", dir_.string(), ec.message()));
    environment::store_objects::name_alternate(git_dir_, dir_);
    named_ = true;
    check(store_git::open_exact(git_dir_, reader_));
    auto odb = environment::store_objects::quarantine_odb(git_dir_, dir_);
    check(git_repository_set_odb(reader_.get(), odb.get()));
  }
  ~Quarantine() {
    reader_.reset();
    cleanup_incoming_refs(store_, incoming_);
    try {
      // Whatever a gc of the store left out of its pack meanwhile, this directory holding it, is
      // handed to the store's own objects before the directory goes. While the maintenance
      // repacks the store, left for the next run's clean-up: the step that fetched (a
      // checkpoint's push) would wait for the repack's end.
      if (named_)
        environment::store_objects::retire_directory(git_dir_, dir_, environment::store_objects::BesideRepack::fails);
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv bare-fetch: {} stays named in the store's alternates: {}", dir_.string(), e.what());
      return;  // the next run's clean-up drops it, then the directory
    }
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // Writes into the quarantine, reads it and every object of the store.
  git_repository* reader() const { return reader_.get(); }
  const stdfs::path& git_dir() const { return git_dir_; }
  environment::git_cli::Options::Quarantine for_git() const { return {dir_, git_dir_ / "objects"}; }

  // Copies what `tips` reach into `pack_dir`, short of what `complete` reaches; tips `held` reads
  // already are left out (whatever they reach is there too).
  void copy(const std::vector<git_oid>& tips, git_odb* held, const stdfs::path& pack_dir,
            const std::vector<git_oid>& complete) const {
    std::vector<git_oid> fresh;
    for (const auto& id : tips)
      if (!git_odb_exists(held, &id)) fresh.push_back(id);
    if (fresh.empty()) return;
    try {
      environment::store_objects::copy_reachable(reader_.get(), pack_dir, fresh, complete);
    } catch (const Error& e) {
      throw GitFailure(e.message());
    }
  }

 private:
  git_repository* store_;
  std::string incoming_;
  stdfs::path git_dir_;
  stdfs::path dir_;
  bool named_ = false;
  store_git::RepoPtr reader_;
};

// The fetched session refs of each session.
std::map<std::string, std::vector<Fetched>> by_session(const std::vector<Fetched>& refs) {
  std::map<std::string, std::vector<Fetched>> out;
  for (const auto& f : refs) {
    std::string_view rest = std::string_view(f.local).substr(sync_refs::kSessionsRoot.size());
    out[std::string(rest.substr(0, rest.find('/')))].push_back(f);
  }
  return out;
}

// Whether the remote holds one of the session's refs other than it is here (in the usual case
// it holds them as they are, and there is nothing to take).
bool takes_anything(git_repository* store, const std::vector<Fetched>& refs) {
  return !std::all_of(refs.begin(), refs.end(), [&](const Fetched& f) {
    auto local = store_git::direct_target(store, f.local);
    return local && git_oid_equal(&*local, &f.remote);
  });
}

// Takes one session's fetched refs: what they reach goes into the session's own directory first
// (short of the shared history and of what its refs here reach), then they are reconciled
// through a handle of that session, so that a record merged here is written there too.
void reconcile_session(git_repository* store, const Quarantine& q, const std::string& sid,
                       const std::vector<Fetched>& refs, const std::vector<git_oid>& shared, const RefsBefore& before) {
  namespace objects = environment::store_objects;
  if (!takes_anything(store, refs)) return;
  if (!objects::is_session_name(sid)) {
    logger()->warn("ruzorivuv bare-fetch: refs of {} not taken: not a session id", sid);
    return;
  }
  stdfs::path own;
  try {
    own = objects::ensure_session(q.git_dir(), sid);
  } catch (const Error& e) {
    throw GitFailure(e.message());
  }
  store_git::RepoPtr session;
  check(store_git::open_for_session(q.git_dir(), sid, session));
  // What the session's sandbox reads, never the store's own objects: a user's repack while the
  // fetch runs copies the quarantine there, which the alternates name.
  objects::OdbPtr held;
  try {
    held = objects::sandbox_odb(q.git_dir(), sid);
  } catch (const Error& e) {
    throw GitFailure(e.message());
  }
  std::vector<git_oid> tips, complete = shared;
  for (const auto& f : refs) tips.push_back(f.remote);
  check(store_git::visit_refs(session.get(), sync_refs::session_glob(sid), [&](git_reference* ref) {
    if (const git_oid* id = git_reference_target(ref)) complete.push_back(*id);
    return true;
  }));
  q.copy(tips, held.get(), own / "pack", complete);
  try {
    objects::keep_out_shared(q.git_dir(), sid);
  } catch (const Error& e) {
    throw GitFailure(e.message());
  }
  for (const auto& f : refs) reconcile_session_ref(session.get(), f, before);
}

// What the sessions' refs reach after a fetch lies in their directories or the shared history,
// whatever the store's own objects held meanwhile: what is missing there is copied in.
void check_sessions(git_repository* store, const std::vector<std::string>& sids) {
  for (const auto& sid : sids) {
    try {
      environment::store_objects::complete_session(store, sid);
    } catch (const Error& e) {
      logger()->warn("ruzorivuv bare-fetch: the objects of session {} were not checked: {}", sid, e.message());
    }
  }
}

// A session deleted here for good whose deletion has not reached the remote yet: the remote's
// refs of it would bring it back.
bool deletion_pending(git_repository* store, std::string_view sid) {
  return store_git::direct_target(store, sync_refs::session_delete_entry(sid)).has_value();
}

// The sessions deleted for good, as this fetch finds them (tombstones.hpp says why): those whose
// lines hold work newer than the delete come back, the others are not taken.
struct DeletedSessions {
  std::set<std::string> revived;  // the tombstone (and a deletion waiting here) goes
  std::set<std::string> dropped;  // nothing of them is taken
  std::set<std::string> told;     // revived whose tombstone the remote holds
};

// The tombstone of `sid` that holds once the fetched records are applied: none while this
// device's removal of it waits, this device's own while its write waits (or nothing was
// fetched), else the remote's. Read through `reader`, which holds the fetched objects.
std::optional<tombstone::TombstonePayload> tombstone_in_force(git_repository* store, git_repository* reader,
                                                              const std::string& sid, const std::string& lifecycle,
                                                              bool lifecycle_fetched, bool& remote_has) {
  const std::string name = sync_refs::tombstone_ref(sid);
  const std::string fetched = lifecycle + "/deleted/" + sid;
  remote_has = lifecycle_fetched && store_git::direct_target(store, fetched).has_value();
  if (tombstone::lifecycle_delete_pending(store, name)) return std::nullopt;
  if (!lifecycle_fetched || tombstone::lifecycle_set_pending(store, name))
    return tombstone::read_tombstone_payload_in_repo(reader, name);
  return tombstone::read_tombstone_payload_in_repo(reader, fetched);
}

DeletedSessions judge_deleted(git_repository* store, git_repository* reader, const std::vector<Fetched>& fetched,
                              const std::string& lifecycle, bool lifecycle_fetched) {
  DeletedSessions out;
  std::set<std::string> judged;
  auto add_below = [&](const std::string& root) {
    store_git::visit_ref_names(store, root + "*", [&](std::string_view name) {
      if (name.starts_with(root) && sync_refs::is_safe_sid(name.substr(root.size())))
        judged.emplace(name.substr(root.size()));
      return true;
    });
  };
  add_below(std::string(sync_refs::kDeletedRoot));
  if (lifecycle_fetched) add_below(lifecycle + "/deleted/");
  std::set<std::string> pending;
  try {
    for (auto& sid : tombstone::pending_session_deletions(store)) pending.insert(std::move(sid));
  } catch (const tombstone::Error& e) {
    logger()->warn("ruzorivuv bare-fetch: the deletions waiting here are not read: {}", e.what());
  }
  judged.insert(pending.begin(), pending.end());
  if (judged.empty()) return out;
  // The line tips of each, fetched and here (one listing of the store's session refs).
  std::map<std::string, std::vector<git_oid>> tips;
  std::set<std::string> brought;
  for (const auto& f : fetched) {
    std::string sid;
    const RefKind kind = classify(f.local, sid);
    if (!judged.count(sid)) continue;
    brought.insert(sid);
    if (kind == RefKind::Line) tips[sid].push_back(f.remote);
  }
  store_git::visit_refs(store, std::string(sync_refs::kSessionsRoot) + "*", [&](git_reference* ref) {
    std::string sid;
    const git_oid* id = git_reference_target(ref);
    if (id && classify(git_reference_name(ref), sid) == RefKind::Line && judged.count(sid)) tips[sid].push_back(*id);
    return true;
  });
  for (const auto& sid : judged) {
    if (!brought.count(sid) && !tips.count(sid)) continue;  // nothing of it here nor coming
    bool remote_has = false;
    const auto tomb = tombstone_in_force(store, reader, sid, lifecycle, lifecycle_fetched, remote_has);
    if (!tomb || !tomb->permanent) {
      if (pending.count(sid)) out.dropped.insert(sid);
      continue;
    }
    if (auto newer = tombstone::work_after(reader, *tomb, tips[sid])) {
      logger()->info(
          "ruzorivuv bare-fetch: session {} was deleted for good at {} by {}, and its line holds work made after "
          "that ({}): it comes back",
          sid, tomb->ts, tomb->device_id.value_or("the devices together"), environment::oid_to_hex(*newer));
      out.revived.insert(sid);
      if (remote_has) out.told.insert(sid);
    } else {
      out.dropped.insert(sid);
    }
  }
  return out;
}

// The remote's refs of sessions deleted for good that no newer work follows (pushed again by a
// device that had not learnt of the delete yet): deleted there, each only while the remote still
// holds it as it was listed, so that work pushed meanwhile stays. Nothing else is left that no
// device lists.
void delete_stale_remote_refs(git_repository* store, const DeletedSessions& deleted,
                              const publish::RemoteRefMap& advertised, const publish::PublishAuth& auth) {
  std::vector<std::string> specs;
  std::vector<publish::ExpectedRemote> expected;
  for (const auto& [name, id] : advertised) {
    std::string sid;
    classify(name, sid);
    if (sid.empty() || !deleted.dropped.count(sid) || deletion_pending(store, sid)) continue;
    specs.push_back(":" + name);
    expected.push_back({name, id});
  }
  if (specs.empty()) return;
  try {
    publish::push_refspecs(store, specs, auth, expected);
    logger()->info("ruzorivuv bare-fetch: deleted {} ref(s) of sessions deleted for good from the remote", specs.size());
  } catch (const std::exception& e) {
    logger()->info("ruzorivuv bare-fetch: the remote's refs of sessions deleted for good stay for the next fetch: {}",
                   redact_urls_in_text(e.what()));
  }
}

}  // namespace

std::string mint_line_ref(git_repository* repo, std::string_view sid, const git_oid& target) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fmt::format("{}{}/lines/{}", sync_refs::kSessionsRoot, sid, new_short_sid());
    git_oid existing;
    if (git_reference_name_to_id(&existing, repo, name.c_str()) == 0) continue;
    set_ref(repo, name, target, "ruzorivuv fetch: split local divergent line");
    return name;
  }
  throw GitFailure("failed to mint a unique substrate line ref after 16 attempts");
}

void repoint_worktree_head_if_needed(git_repository* repo, std::string_view sid, const std::string& old_ref,
                                     const std::string& new_ref) {
  auto wt = sync_worktree::open_session_worktree(repo, sid);
  if (!wt) return;
  auto target = sync_worktree::head_target(wt.get());
  if (!target || *target != old_ref) return;
  check(sync_write::set_symbolic(repo, wt.get(), "HEAD", new_ref,
                                 "ruzorivuv fetch: keep worktree on local divergent line"));
}

void reconcile_incoming_lifecycle_refs(git_repository* repo, const std::string& lifecycle_prefix) {
  std::map<std::string, git_oid> remote;
  const std::string users = lifecycle_prefix + "/users/";
  const std::string deleted = lifecycle_prefix + "/deleted/";
  check(store_git::visit_refs(repo, lifecycle_prefix + "/*", [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    const git_oid* target = git_reference_target(ref);
    if (!target || !utf8::is_valid(name)) return true;
    if (name.starts_with(users)) {
      remote.emplace(std::string(sync_refs::kUsersRoot) + std::string(name.substr(users.size())), *target);
    } else if (name.starts_with(deleted)) {
      remote.emplace(std::string(sync_refs::kDeletedRoot) + std::string(name.substr(deleted.size())), *target);
    }
    return true;
  }));
  try {
    for (const auto& [name, id] : remote) {
      if (tombstone::lifecycle_delete_pending(repo, name)) {
        // This device's removal has not reached the remote yet: it wins.
        if (int rc = sync_write::delete_ref(repo, name); rc != GIT_ENOTFOUND) check(rc);
      } else if (tombstone::lifecycle_set_pending(repo, name)) {
        auto local = store_git::direct_target(repo, name);
        if (local && git_oid_equal(&*local, &id)) {
          try {
            tombstone::clear_lifecycle_set_pending(repo, name);
          } catch (const tombstone::Error&) {
          }
        }
      } else {
        auto local = store_git::direct_target(repo, name);
        if (local && git_oid_equal(&*local, &id)) continue;
        set_ref(repo, name, id, "ruzorivuv fetch: update lifecycle ref from remote");
      }
    }
    for (std::string_view root : {sync_refs::kUsersRoot, sync_refs::kDeletedRoot}) {
      std::vector<std::string> locals;
      check(store_git::visit_ref_names(repo, std::string(root) + "*", [&](std::string_view name) {
        locals.emplace_back(name);
        return true;
      }));
      for (const auto& name : locals) {
        if (remote.contains(name) || tombstone::lifecycle_set_pending(repo, name)) continue;
        if (int rc = sync_write::delete_ref(repo, name); rc != GIT_ENOTFOUND) check(rc);
      }
    }
    std::vector<std::string> entries;
    check(store_git::visit_ref_names(repo, std::string(sync_refs::kOutboxDeleteRoot) + "*", [&](std::string_view name) {
      if (name.starts_with(sync_refs::kOutboxDeleteRoot)) entries.emplace_back(name);
      return true;
    }));
    for (const auto& entry : entries) {
      std::string target = "refs/" + entry.substr(sync_refs::kOutboxDeleteRoot.size());
      if (remote.contains(target)) continue;
      // The remote no longer has it: the deletion has nothing left to carry.
      if (int rc = sync_write::delete_ref(repo, entry); rc != GIT_ENOTFOUND) check(rc);
    }
  } catch (const tombstone::Error& e) {
    throw GitFailure(e.what());
  }
}

int cleanup_incoming_refs(git_repository* repo, const std::string& prefix) {
  return run_lease::delete_refs_under(repo, prefix);
}

SessionRefspecs session_refspecs(const std::vector<std::string>& advertised, const std::string& incoming) {
  std::set<std::string> store, payloads;
  constexpr std::string_view kRoot = sync_refs::kSessionsRoot;
  for (const auto& name : advertised) {
    std::string_view n = name;
    // A NUL would end the name libgit2 checks below, leaving what follows it unchecked.
    if (!n.starts_with(kRoot) || !utf8::is_valid(n) || n.find('\0') != std::string_view::npos) continue;
    int valid = 0;
    if (git_reference_name_is_valid(&valid, name.c_str()) != 0 || !valid) continue;
    std::string_view rest = n.substr(kRoot.size());
    size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) continue;
    std::string_view sid = rest.substr(0, slash);
    std::string_view tail = rest.substr(slash + 1);
    if (!sync_refs::is_safe_sid(sid) || tail.empty() || tail.find_first_of("*?[\\") != std::string_view::npos)
      continue;
    size_t dir = tail.find('/');
    std::string_view first = tail.substr(0, dir);
    if (first == "payloads") {
      payloads.emplace(sid);
    } else if (dir == std::string_view::npos) {
      store.insert(fmt::format("+{0}{1}/{2}:{3}/sessions/{1}/{2}", kRoot, sid, tail, incoming));
    } else {
      store.insert(fmt::format("+{0}{1}/{2}/*:{3}/sessions/{1}/{2}/*", kRoot, sid, first, incoming));
    }
  }
  return {{store.begin(), store.end()}, {payloads.begin(), payloads.end()}};
}

namespace {

// Fetches the payload refs of the sessions into the payload repository and sets each payload ref
// there to the remote's value. A failure is returned as its text.
std::optional<std::string> fetch_payloads(git_repository* store, const std::vector<std::string>& sids,
                                          const std::optional<environment::GitRemoteAuth>& bound) {
  if (sids.empty()) return std::nullopt;
  environment::RepoPtr payloads;
  try {
    payloads = vorn::open_payload_repository(store);
  } catch (const std::exception& e) {
    return fmt::format("ruzorivuv bare-fetch: payload repository not opened: {}", e.what());
  }
  git_repository* p = payloads.get();
  run_lease::remove_stale(p);
  std::unique_ptr<run_lease::RunLease> lease;
  try {
    lease = run_lease::RunLease::acquire(p);
  } catch (const std::exception& e) {
    return fmt::format("ruzorivuv bare-fetch: cannot start a payload run: {}", e.what());
  }
  const std::string incoming = lease->incoming_prefix();
  std::vector<std::string> specs;
  for (const auto& sid : sids)
    specs.push_back(fmt::format("+{0}{1}/payloads/*:{2}/sessions/{1}/payloads/*", sync_refs::kSessionsRoot, sid,
                                incoming));
  environment::OpenedRemote remote;
  if (int rc = environment::open_remote(remote, p, "origin", GIT_DIRECTION_FETCH); rc < 0) return git_text(rc);
  environment::CredentialsCallback creds(bound, git_repository_path(p));
  git_fetch_options opts = environment::git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
  creds.attach(opts.callbacks);
  opts.prune = GIT_FETCH_NO_PRUNE;
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  environment::StrArrayView arr(specs);
  sync_points::reach("fetch: payloads");
  if (int rc = remote.fetch(arr.get(), opts); rc < 0) {
    std::string text = git_text(rc);
    cleanup_incoming_refs(p, incoming);
    return text;
  }
  const std::string sessions_in = incoming + "/sessions/";
  std::vector<Fetched> fetched;
  store_git::visit_refs(p, sessions_in + "*", [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    const git_oid* target = git_reference_target(ref);
    if (!target || !utf8::is_valid(name) || !name.starts_with(sessions_in)) return true;
    fetched.push_back({std::string(sync_refs::kSessionsRoot) + std::string(name.substr(sessions_in.size())), *target});
    return true;
  });
  try {
    for (const auto& f : fetched) {
      auto local = store_git::direct_target(p, f.local);
      if (local && git_oid_equal(&*local, &f.remote)) continue;
      set_ref(p, f.local, f.remote, "ruzorivuv fetch: update payload ref from remote");
    }
  } catch (const GitFailure& e) {
    cleanup_incoming_refs(p, incoming);
    return fmt::format("ruzorivuv payload ref reconcile failed: {}", e.what());
  }
  cleanup_incoming_refs(p, incoming);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> fetch_ruzorivuv_bare_repo(const stdfs::path& bare, std::string_view origin_url,
                                                     const std::optional<environment::GitRemoteAuth>& auth,
                                                     const environment::git_cli::Options& git) {
  std::error_code ec;
  if (!stdfs::exists(bare, ec)) return std::nullopt;
  const std::string bare_text = utf8::to_valid(bare.native());
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare, repo); rc < 0) {
    logger()->debug("ruzorivuv bare-fetch: skip {} (open failed: {})", bare_text, git_text(rc));
    return std::nullopt;
  }
  git_repository* r = repo.get();
  try {
    guard_hook::install_reference_transaction_hook(bare);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv bare-fetch: failed to install reference-transaction hook in {}: {}", bare_text, e.what());
  }

  environment::RemoteConfig origin;
  int found = environment::read_remote_config(origin, r, "origin");
  if (found == GIT_ENOTFOUND) {
    git_remote* raw = nullptr;
    found = git_remote_create(&raw, r, "origin", std::string(origin_url).c_str());
    git_remote_free(raw);
    if (found < 0) {
      logger()->debug("ruzorivuv bare-fetch: skip {} (ensure_origin: {})", bare_text, git_text(found));
      return std::nullopt;
    }
    found = environment::read_remote_config(origin, r, "origin");
  }
  if (found < 0) {
    logger()->debug("ruzorivuv bare-fetch: skip {} (no origin: {})", bare_text, git_text(found));
    return std::nullopt;
  }
  const std::optional<std::string> configured_url = origin.url;
  if (configured_url.value_or("") != origin_url) {
    logger()->debug(
        "ruzorivuv bare-fetch: origin url drift ({} vs project's {}); honoring user-set remote and fetching against it",
        redact_url(configured_url.value_or("")), redact_url(origin_url));
  }

  run_lease::remove_stale(r);
  std::unique_ptr<run_lease::RunLease> lease;
  try {
    lease = run_lease::RunLease::acquire(r);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv bare-fetch: cannot start a run on {}: {}", bare_text, e.what());
    return fmt::format("ruzorivuv bare-fetch: cannot start a run: {}", e.what());
  }
  const std::string incoming = lease->incoming_prefix();
  const std::string lifecycle = incoming + "/lifecycle";
  std::unique_ptr<Quarantine> quarantine;
  try {
    quarantine = std::make_unique<Quarantine>(r, *lease);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv bare-fetch: cannot start a run on {}: {}", bare_text, e.what());
    return fmt::format("ruzorivuv bare-fetch: cannot start a run: {}", e.what());
  }
  // The project's token goes only to the project's own URL.
  std::optional<environment::GitRemoteAuth> bound = auth;
  if (bound) bound->clone_url = std::string(origin_url);

  // Payload refs and their objects go into the payload repository, never into the store: the
  // remote's session refs are listed first and fetched by name, payloads apart.
  const bool have_git = git.program ? !git.program->empty() : environment::git_cli::git_binary().has_value();
  const RefsBefore before = other_session_refs(r);
  publish::RemoteRefMap advertised;
  SessionRefspecs session_specs;
  std::vector<std::string> refspecs;
  // The remote's session refs, and what the fetch asks for of them.
  auto list = [&]() -> std::optional<std::string> {
    advertised.clear();
    bool listed = false;
    if (have_git) {
      try {
        sync_points::reach("fetch: list");
        for (auto& [name, hex] : environment::git_cli::ls_remote(bare, configured_url.value_or(std::string(origin_url)),
                                                                {std::string(sync_refs::kSessionsRoot) + "*"}, bound,
                                                                git)) {
          git_oid id;
          if (git_oid_fromstrn(&id, hex.data(), hex.size()) == 0) advertised.emplace(std::move(name), id);
        }
        listed = true;
      } catch (const std::exception& e) {
        logger()->warn("ruzorivuv bare-fetch: git-cli ls-remote failed on {} ({}); falling back to libgit2", bare_text,
                       redact_urls_in_text(e.what()));
        advertised.clear();
      }
    }
    if (!listed) {
      try {
        advertised = publish::list_remote_refs(r, publish::PublishAuth::for_project(auth, std::string(origin_url)));
      } catch (const std::exception& e) {
        std::string text = redact_urls_in_text(e.what());
        logger()->debug("ruzorivuv bare-fetch: listing failed on {}: {}", bare_text, text);
        return text;
      }
    }
    // A session deleted here or elsewhere for good is fetched too: its lines say whether work made
    // after the delete brings it back (judged below, before anything of it is taken).
    std::vector<std::string> advertised_names;
    for (const auto& [name, id] : advertised) advertised_names.push_back(name);
    session_specs = session_refspecs(advertised_names, incoming);
    refspecs = {
        fmt::format("+refs/vornelith/users/*:{}/users/*", lifecycle),
        fmt::format("+refs/vornelith/deleted/*:{}/deleted/*", lifecycle),
    };
    refspecs.insert(refspecs.end(), session_specs.store.begin(), session_specs.store.end());
    return std::nullopt;
  };
  if (auto failed = list()) {
    cleanup_incoming_refs(r, incoming);
    return failed;
  }

  bool fetched = false;
  bool lifecycle_fetched = false;
  if (have_git) {
    // A ref named by the listing that another device deleted before the fetch asked for it (a
    // session deleted meanwhile) fails git's fetch of every ref: listed again, and asked again.
    for (int attempt = 1;; ++attempt) {
      try {
        sync_points::reach("fetch: start");
        // One transaction: the store's guard hook runs once, not once for each of its refs.
        environment::git_cli::Options once = git;
        once.atomic_fetch = true;
        once.quarantine = quarantine->for_git();
        environment::git_cli::fetch(bare, "origin", configured_url, refspecs, false, bound, once);
        fetched = lifecycle_fetched = true;
        break;
      } catch (const std::exception& e) {
        const std::string text = redact_urls_in_text(e.what());
        if (attempt < 3 && text.find("couldn't find remote ref") != std::string::npos) {
          logger()->info("ruzorivuv bare-fetch: a ref of {} went from the remote while it was fetched ({}); listed again",
                         bare_text, text);
          if (auto failed = list()) {
            cleanup_incoming_refs(r, incoming);
            return failed;
          }
          continue;
        }
        logger()->warn("ruzorivuv bare-fetch: git-cli fetch failed on {} ({}); falling back to libgit2", bare_text, text);
        break;
      }
    }
  }
  if (!fetched) {
    // The remote of the handle whose objects are the quarantine's.
    environment::OpenedRemote quarantined;
    if (int rc = environment::open_remote(quarantined, quarantine->reader(), "origin", GIT_DIRECTION_FETCH); rc < 0) {
      cleanup_incoming_refs(r, incoming);
      return git_text(rc);
    }
    auto fetch = [&](const std::vector<std::string>& specs) {
      environment::CredentialsCallback creds(bound, bare);
      git_fetch_options opts = environment::git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
      creds.attach(opts.callbacks);
      opts.prune = GIT_FETCH_NO_PRUNE;
      opts.update_fetchhead = 0;  // nothing reads FETCH_HEAD
      environment::StrArrayView arr(specs);
      sync_points::reach("fetch: start");
      return quarantined.fetch(arr.get(), opts);
    };
    if (!session_specs.store.empty()) {
      if (int rc = fetch(session_specs.store); rc < 0) {
        std::string text = git_text(rc);
        logger()->debug("ruzorivuv bare-fetch: fetch failed on {}: {}", bare_text, text);
        cleanup_incoming_refs(r, incoming);
        return text;
      }
    }
    if (int rc = fetch({refspecs[0], refspecs[1]}); rc < 0) {
      logger()->debug("ruzorivuv bare-fetch: lifecycle fetch failed on {}: {}", bare_text, git_text(rc));
    } else {
      lifecycle_fetched = true;
    }
  }

  std::vector<Fetched> session_refs;
  const std::string sessions_in = incoming + "/sessions/";
  store_git::visit_refs(r, sessions_in + "*", [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    const git_oid* target = git_reference_target(ref);
    if (!target || !utf8::is_valid(name) || !name.starts_with(sessions_in)) return true;
    session_refs.push_back({std::string(sync_refs::kSessionsRoot) + std::string(name.substr(sessions_in.size())), *target});
    return true;
  });
  const DeletedSessions deleted =
      judge_deleted(r, quarantine->reader(), session_refs, lifecycle, lifecycle_fetched);
  std::vector<std::string> payload_sids;
  for (const auto& sid : session_specs.payloads)
    if (!deleted.dropped.count(sid)) payload_sids.push_back(sid);
  // Work newer than a delete for good: the session's deletion records go (as a restore's do,
  // their removal waiting in the outbox), so that its refs are taken and it is listed again.
  for (const auto& sid : deleted.revived) {
    try {
      tombstone::clear_session_refs_delete_pending_for_session(bare, sid);
      tombstone::clear_session_tombstone(bare, sid);
    } catch (const tombstone::Error& e) {
      return reconcile_failed(r, incoming, fmt::format("ruzorivuv bare-fetch: session {} not brought back: {}", sid, e.what()));
    }
  }
  if (auto failed = fetch_payloads(r, payload_sids, bound)) {
    return reconcile_failed(r, incoming, *failed);
  }
  try {
    // What the shared refs reach is in the shared history, which no session's copy repeats.
    std::vector<git_oid> shared;
    try {
      environment::store_objects::share(r);
      shared = environment::store_objects::shared_tips(r);
    } catch (const Error& e) {
      throw GitFailure(e.message());
    }
    // The sessions whose refs move, recorded until their objects were checked below: a kill
    // before leaves them for the next start.
    // A session deleted here for good since the remote was listed is left out.
    auto sessions = by_session(session_refs);
    std::erase_if(sessions,
                  [&](const auto& each) { return deleted.dropped.count(each.first) || deletion_pending(r, each.first); });
    std::vector<std::string> touched;
    for (const auto& [sid, refs] : sessions)
      if (takes_anything(r, refs)) touched.push_back(sid);
    environment::store_objects::SessionCheck recorded(quarantine->git_dir(), touched);
    std::optional<std::string> failed;
    try {
      for (const auto& [sid, refs] : sessions) reconcile_session(r, *quarantine, sid, refs, shared, before);
    } catch (const GitFailure& e) {
      failed = e.what();
    }
    check_sessions(r, touched);
    // One deleted while this fetch wrote its refs or payloads: what the fetch brought goes too,
    // as the deletion took what was here before.
    std::set<std::string> brought(payload_sids.begin(), payload_sids.end());
    for (const auto& [sid, refs] : by_session(session_refs)) brought.insert(sid);
    for (const auto& sid : brought) {
      // One judged deleted already brought nothing.
      if (deleted.dropped.count(sid) || !deletion_pending(r, sid)) continue;
      try {
        tombstone::delete_session_refs(bare, sid);
      } catch (const std::exception& e) {
        logger()->warn("ruzorivuv bare-fetch: session {}, deleted meanwhile, keeps what the fetch brought: {}", sid,
                       e.what());
      }
    }
    if (failed) throw GitFailure(*failed);
  } catch (const GitFailure& e) {
    return reconcile_failed(r, incoming, fmt::format("ruzorivuv session ref reconcile failed: {}", e.what()));
  }
  if (lifecycle_fetched) {
    try {
      // Markers and tombstones, program records of no session, are read by every session.
      std::vector<git_oid> records;
      check(store_git::visit_refs(r, lifecycle + "/*", [&](git_reference* ref) {
        if (const git_oid* id = git_reference_target(ref)) records.push_back(*id);
        return true;
      }));
      try {
        auto own = environment::store_objects::local_odb(quarantine->git_dir());
        quarantine->copy(records, own.get(), quarantine->git_dir() / "objects" / "pack", {});
      } catch (const Error& e) {
        throw GitFailure(e.message());
      }
      reconcile_incoming_lifecycle_refs(r, lifecycle);
    } catch (const GitFailure& e) {
      return reconcile_failed(r, incoming, fmt::format("ruzorivuv lifecycle ref reconcile failed: {}", e.what()));
    }
  }
  cleanup_incoming_refs(r, incoming);
  // Sessions of another device got their ref directories here: moved to their places.
  session_ref_dirs::split(git_repository_commondir(r));
  const auto origin_auth = publish::PublishAuth::for_project(auth, std::string(origin_url));
  for (const auto& sid : deleted.told) {
    try {
      tombstone::push_session_tombstone_clear(bare, sid, origin_auth);
    } catch (const std::exception& e) {
      logger()->debug("ruzorivuv bare-fetch: the tombstone of {} goes from the remote with the next drain: {}", sid,
                      redact_urls_in_text(e.what()));
    }
  }
  delete_stale_remote_refs(r, deleted, advertised, origin_auth);
  return std::nullopt;
}

}  // namespace vornelith::ruzorivuv::bare_fetch
