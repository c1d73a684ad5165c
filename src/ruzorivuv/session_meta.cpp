#include "ruzorivuv/session_meta.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <mutex>
#include <map>
#include <unordered_map>
#include <set>
#include <thread>
#include <utility>

#include "common/file_stamp.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv {

namespace session_meta {

namespace {

using store_git::CommitPtr;
using store_git::ReferencePtr;
using store_git::RepoPtr;

constexpr std::string_view kSessionsPrefix = "refs/vornelith/sessions/";
constexpr std::string_view kMetaSuffix = "/meta";
constexpr std::string_view kDeletedDir = "refs/vornelith/deleted";
constexpr const char* kReflog = "ruzorivuv meta update";
// A compare-and-swap that keeps losing to other writers is given up after this many tries.
constexpr int kMaxAttempts = 200;

auto logger() { return log::get("vornelith::ruzorivuv::session_meta"); }

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Where the meta ref stands when a write begins: its direct target (the value a compare-and-swap
// expects; none when the ref is missing) and the commit it leads to (the new version's parent).
struct Head {
  bool exists = false;
  std::optional<git_oid> target;
  CommitPtr commit;
};

Head read_head(git_repository* repo, const std::string& name) {
  Head h;
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return h;
  ReferencePtr ref(raw);
  h.exists = true;
  if (const git_oid* t = git_reference_target(ref.get())) h.target = *t;
  h.commit = environment::try_peel_to_commit(ref.get());
  return h;
}

bool lost_race(int rc) { return rc == GIT_EMODIFIED || rc == GIT_EEXISTS || rc == GIT_ELOCKED; }

[[noreturn]] void fail_write(std::string_view sid, std::string_view reason, int rc) {
  throw Error::malformed(sid, reason, store_git::message(rc));
}

// One attempt at a new version on top of `head`: false when the ref no longer stands there (the
// caller reads it again), nothing moved in that case.
git_oid write_version_bytes(git_repository* repo, std::string_view sid, const std::string& bytes,
                            std::string_view message, const git_commit* parent) {
  git_tree* raw_tree = nullptr;
  TreeStep step{};
  if (int rc = write_meta_tree(repo, bytes, raw_tree, step); rc < 0) {
    switch (step) {
      case TreeStep::Blob: fail_write(sid, "write meta.json blob failed", rc);
      case TreeStep::Builder: fail_write(sid, "create meta treebuilder failed", rc);
      case TreeStep::Insert: fail_write(sid, "insert meta.json failed", rc);
      case TreeStep::Write: fail_write(sid, "write meta tree failed", rc);
      case TreeStep::Find: fail_write(sid, "find meta tree failed", rc);
    }
  }
  environment::TreePtr tree(raw_tree);
  store_git::SignaturePtr sig = store_git::store_signature(repo);
  if (!sig) fail_write(sid, "create meta signature failed", -1);

  const git_commit* parents[1] = {parent};
  size_t nparents = parent ? 1 : 0;
  std::string msg(message);
  git_oid commit;
  if (int rc = git_commit_create(&commit, repo, nullptr, sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(),
                                 nparents, parents);
      rc < 0) {
    fail_write(sid, "write meta commit failed", rc);
  }
  return commit;
}

bool try_write(git_repository* repo, std::string_view sid, const std::string& bytes, std::string_view message,
               const Head& head) {
  git_oid commit = write_version_bytes(repo, sid, bytes, message, head.commit.get());

  std::string name = meta_ref_name(sid);
  git_reference* out = nullptr;
  int rc;
  if (!head.exists) {
    rc = git_reference_create(&out, repo, name.c_str(), &commit, 0, kReflog);
  } else if (head.target) {
    rc = git_reference_create_matching(&out, repo, name.c_str(), &commit, 1, &*head.target, kReflog);
  } else {
    // A symbolic meta ref (not one this system writes) is replaced as it stands.
    rc = git_reference_create(&out, repo, name.c_str(), &commit, 1, kReflog);
  }
  git_reference_free(out);
  if (rc < 0) {
    if (lost_race(rc)) return false;
    fail_write(sid, "update meta ref failed", rc);
  }
  return true;
}

// Lets the writer that holds the ref's lock finish before the next attempt.
void back_off(int attempt) {
  if (attempt < 3) std::this_thread::yield();
  else std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 20)));
}

[[noreturn]] void give_up(std::string_view sid) {
  throw Error::malformed(sid, "update meta ref failed", "the meta ref kept moving while it was written");
}

// The record as stored and the ref's position when it was read. The position is taken first: a
// record read afterwards is at least as new, and a write based on it fails its compare-and-swap
// whenever the ref moved in between.
std::pair<SessionMeta, Head> load_with_head(git_repository* repo, std::string_view sid) {
  Head head = read_head(repo, meta_ref_name(sid));
  SessionMeta meta = load_from_repo(repo, sid);
  return {std::move(meta), std::move(head)};
}

RepoPtr open_store(const std::filesystem::path& bare_repo) {
  RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }
  return repo;
}

// Reads, changes and writes one record until the write lands on the version it was read from.
// `change` returns false when the record already holds the value(s).
template <class Change>
bool update(const std::filesystem::path& bare_repo, std::string_view sid, std::string_view message, Change change) {
  RepoPtr repo = open_store(bare_repo);
  // Each version of the record is the session's own object.
  if (int rc = store_git::scope_to_session(repo.get(), sid); rc < 0)
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto [meta, head] = load_with_head(repo.get(), sid);
    if (!change(meta)) return false;
    if (!head.target) {
      // Not a direct ref to compare against: written as it stands.
      write_to_repo(repo.get(), sid, meta, message);
      return true;
    }
    if (try_write(repo.get(), sid, encode(meta), message, head)) return true;
    back_off(attempt);
  }
  give_up(sid);
}

}  // namespace

Error Error::no_meta_ref(std::string_view sid) {
  return {Kind::NoMetaRef, fmt::format("session {} has no substrate meta ref", sid), std::string(sid), {}};
}

Error Error::open_bare_repo(const std::filesystem::path& path, std::string_view cause) {
  return {Kind::OpenBareRepo, fmt::format("failed to open bare repo {}: {}", utf8::to_valid(path.native()), cause),
          {}, std::string(cause)};
}

Error Error::malformed(std::string_view sid, std::string_view reason, std::optional<std::string> cause) {
  return {Kind::Malformed, fmt::format("ruzorivuv meta for {} is malformed: {}", sid, reason), std::string(sid),
          std::string(reason), std::move(cause)};
}

Error Error::parse(std::string_view sid, std::string_view json_error) {
  return {Kind::Parse, fmt::format("ruzorivuv meta for {} failed to parse: {}", sid, json_error), std::string(sid),
          std::string(json_error)};
}

std::string meta_ref_name(std::string_view sid) {
  return std::string(kSessionsPrefix) + std::string(sid) + std::string(kMetaSuffix);
}

std::string encode(const SessionMeta& meta) {
  std::string out;
  out.reserve(128);
  out += codec::dump_pretty(codec::Codec<SessionMeta>::encode(meta), 2);
  return out;
}

SessionMeta decode(std::string_view sid, std::string_view bytes) {
  SessionMeta meta;
  try {
    meta = codec::from_json_text<SessionMeta>(bytes);
  } catch (const codec::DecodeError& e) {
    throw Error::parse(sid, e.what());
  }
  if (meta.schema_version != kSchemaVersion) {
    throw Error::malformed(
        sid, fmt::format("schema_version {} unsupported (this build understands {})", meta.schema_version, kSchemaVersion));
  }
  return meta;
}

int write_meta_tree(git_repository* repo, std::string_view bytes, git_tree*& out, TreeStep& failed) {
  git_oid blob;
  if (int rc = git_blob_create_from_buffer(&blob, repo, bytes.data(), bytes.size()); rc < 0) {
    failed = TreeStep::Blob;
    return rc;
  }
  git_treebuilder* raw = nullptr;
  if (int rc = git_treebuilder_new(&raw, repo, nullptr); rc < 0) {
    failed = TreeStep::Builder;
    return rc;
  }
  environment::TreeBuilderPtr builder(raw);
  if (int rc = git_treebuilder_insert(nullptr, builder.get(), "meta.json", &blob, GIT_FILEMODE_BLOB); rc < 0) {
    failed = TreeStep::Insert;
    return rc;
  }
  git_oid tree;
  if (int rc = git_treebuilder_write(&tree, builder.get()); rc < 0) {
    failed = TreeStep::Write;
    return rc;
  }
  if (int rc = git_tree_lookup(&out, repo, &tree); rc < 0) {
    failed = TreeStep::Find;
    return rc;
  }
  return 0;
}

namespace {

SessionMeta load_commit(git_repository* repo, std::string_view sid, const CommitPtr& commit) {
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) {
    throw Error::malformed(sid, "meta commit has no tree", store_git::message(rc));
  }
  environment::TreePtr tree(raw_tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree.get(), "meta.json");
  if (!entry) throw Error::malformed(sid, "meta commit tree has no `meta.json` entry");
  git_object* raw_obj = nullptr;
  if (int rc = git_tree_entry_to_object(&raw_obj, repo, entry); rc < 0) {
    throw Error::malformed(sid, "meta.json entry could not be resolved to an object", store_git::message(rc));
  }
  environment::ObjectPtr obj(raw_obj);
  if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) throw Error::malformed(sid, "meta.json entry is not a blob");
  const git_blob* blob = reinterpret_cast<const git_blob*>(obj.get());
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                         static_cast<size_t>(git_blob_rawsize(blob)));
  return decode(sid, bytes);
}

}  // namespace

SessionMeta load_from_repo(git_repository* repo, std::string_view sid) {
  if (sid.size() != kShortSidLength) {
    throw Error::malformed(sid, fmt::format("short_sid must be {} chars (got {})", kShortSidLength, sid.size()));
  }
  std::string name = meta_ref_name(sid);
  git_reference* raw_ref = nullptr;
  if (int rc = git_reference_lookup(&raw_ref, repo, name.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) throw Error::no_meta_ref(sid);
    throw Error::malformed(sid, fmt::format("find_reference({}) failed", name), store_git::message(rc));
  }
  ReferencePtr ref(raw_ref);
  git_object* raw_commit = nullptr;
  if (int rc = git_reference_peel(&raw_commit, ref.get(), GIT_OBJECT_COMMIT); rc < 0) {
    throw Error::malformed(sid, "meta ref does not peel to a commit", store_git::message(rc));
  }
  return load_commit(repo, sid, CommitPtr(reinterpret_cast<git_commit*>(raw_commit)));
}

SessionMeta load_version(git_repository* repo, std::string_view sid, const git_oid& version) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &version); rc < 0) {
    throw Error::malformed(sid, "meta version is not a commit", store_git::message(rc));
  }
  return load_commit(repo, sid, CommitPtr(raw));
}

git_oid write_version(git_repository* repo, std::string_view sid, const SessionMeta& meta, std::string_view message,
                      const git_oid& parent) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &parent); rc < 0) fail_write(sid, "find meta parent failed", rc);
  CommitPtr commit(raw);
  return write_version_bytes(repo, sid, encode(meta), message, commit.get());
}

SessionMeta merge_versions(const std::optional<SessionMeta>& base, const SessionMeta& ours, const SessionMeta& theirs) {
  SessionMeta out = theirs;
  codec::apply_fields(
      [&](const auto&... f) {
        auto take = [&](const auto& field) {
          if (!base || ours.*(field.member) != (*base).*(field.member)) out.*(field.member) = ours.*(field.member);
        };
        (take(f), ...);
      },
      SessionMeta::fields());
  return out;
}

void write_to_repo(git_repository* repo, std::string_view sid, const SessionMeta& meta, std::string_view message) {
  std::string bytes = encode(meta);
  std::string name = meta_ref_name(sid);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (try_write(repo, sid, bytes, message, read_head(repo, name))) return;
    back_off(attempt);
  }
  give_up(sid);
}

namespace {

// Each session's own objects opened for reading its record, kept between listings (a listing
// reads every session's; the directory's loose objects are read afresh each time, its packs
// looked for again where one misses).
struct OwnObjects {
  std::mutex mutex;
  std::map<std::string, environment::RepoPtr> by_dir;
};
OwnObjects& own_objects() {
  static OwnObjects o;
  return o;
}
constexpr size_t kMostOwnObjects = 512;

environment::RepoPtr take_own_objects(const std::filesystem::path& git_dir, const std::string& sid) {
  const std::string key = (git_dir / sid).string();
  {
    std::lock_guard lock(own_objects().mutex);
    if (auto it = own_objects().by_dir.find(key); it != own_objects().by_dir.end()) {
      environment::RepoPtr repo = std::move(it->second);
      own_objects().by_dir.erase(it);
      return repo;
    }
  }
  return environment::store_objects::own_objects(git_dir, sid);
}

void give_back_own_objects(const std::filesystem::path& git_dir, const std::string& sid, environment::RepoPtr repo) {
  std::lock_guard lock(own_objects().mutex);
  if (own_objects().by_dir.size() >= kMostOwnObjects) own_objects().by_dir.clear();
  own_objects().by_dir[(git_dir / sid).string()] = std::move(repo);
}

// The records read, by the commit each was read from: a commit's content is its id's, so a
// listing reads again only the records written since (a session's creation lists every other
// session's branch).
struct ReadRecords {
  std::mutex mutex;
  std::map<std::string, std::pair<git_oid, SessionMeta>> by_dir;
};
ReadRecords& read_records() {
  static ReadRecords r;
  return r;
}
constexpr size_t kMostReadRecords = 4096;

// Hands `use` the record read before from this version, where it is kept (under the lock: `use`
// takes what it needs); false when none is kept.
template <typename Use>
bool use_read_before(const std::filesystem::path& git_dir, const std::string& sid, const git_oid& version, Use& use) {
  std::lock_guard lock(read_records().mutex);
  auto it = read_records().by_dir.find((git_dir / sid).string());
  if (it == read_records().by_dir.end() || !git_oid_equal(&it->second.first, &version)) return false;
  use(std::as_const(it->second.second));
  return true;
}

void remember_read(const std::filesystem::path& git_dir, const std::string& sid, const git_oid& version,
                   const SessionMeta& meta) {
  std::lock_guard lock(read_records().mutex);
  if (read_records().by_dir.size() >= kMostReadRecords) read_records().by_dir.clear();
  read_records().by_dir[(git_dir / sid).string()] = {version, meta};
}

// Each meta ref's value by the stamp of its loose file (a direct ref's alone: a symbolic one's
// value is another ref's), so that a listing opens no ref file that did not change; a ref with no
// loose file (packed) is looked up as libgit2 looks it up.
struct MetaRefs {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<fs::FileStamp, git_oid>> by_path;
};
MetaRefs& meta_refs() {
  static MetaRefs r;
  return r;
}
constexpr size_t kMostMetaRefs = 4096;

// The meta ref's direct target: 0, else libgit2's failure of the look-up.
int meta_ref_target(git_repository* repo, int sessions_fd, const std::filesystem::path& sessions_dir,
                    const std::string& sid, git_oid& out) {
  const std::string relative = sid + std::string(kMetaSuffix);
  const std::optional<fs::FileStamp> stamp =
      sessions_fd >= 0 ? fs::regular_file_stamp(sessions_fd, relative.c_str()) : std::nullopt;
  const std::string key = (sessions_dir / relative).string();
  if (stamp) {
    std::lock_guard lock(meta_refs().mutex);
    if (auto it = meta_refs().by_path.find(key); it != meta_refs().by_path.end() && it->second.first == *stamp) {
      out = it->second.second;
      return 0;
    }
  }
  git_reference* raw = nullptr;
  if (int rc = git_reference_lookup(&raw, repo, meta_ref_name(sid).c_str()); rc < 0) return rc;
  ReferencePtr ref(raw);
  if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT)
    return git_reference_name_to_id(&out, repo, meta_ref_name(sid).c_str());
  out = *git_reference_target(ref.get());
  if (stamp && stamp->settled) {
    std::lock_guard lock(meta_refs().mutex);
    if (meta_refs().by_path.size() >= kMostMetaRefs) meta_refs().by_path.clear();
    meta_refs().by_path[key] = {*stamp, out};
  }
  return 0;
}

// Each readable record of a session not deleted, in ascending short id order, handed to `use` (one
// read before from the same commit as it is kept, one read now as an rvalue); an unreadable one is
// logged naming `context` and skipped.
template <typename Use>
void each_record_from_refs(git_repository* repo, std::string_view context, Use&& use) {
  // The sessions' names from their directory and packed-refs alone, each meta ref then looked up:
  // a glob would read every ref of every session (its lines, checkpoints, payloads).
  std::vector<std::string> sids;
  std::set<std::string> deleted;
  try {
    for (auto& name : environment::ref_dir_names(repo, kSessionsPrefix.substr(0, kSessionsPrefix.size() - 1)))
      if (name.size() == kShortSidLength) sids.push_back(std::move(name));
    for (auto& name : environment::ref_dir_names(repo, kDeletedDir)) deleted.insert(std::move(name));
  } catch (const vornelith::Error& e) {
    throw Error::malformed("", "list the session refs failed", e.message());
  }

  const std::filesystem::path git_dir = environment::store_objects::store_dir(repo);
  const std::filesystem::path sessions_dir =
      std::filesystem::path(git_repository_commondir(repo)) / kSessionsPrefix.substr(0, kSessionsPrefix.size() - 1);
  const fs::UniqueFd sessions_fd(::open(sessions_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& sid : sids) {
    git_oid ignored;
    if (deleted.count(sid) &&
        git_reference_name_to_id(&ignored, repo, (std::string(kDeletedDir) + "/" + sid).c_str()) == 0)
      continue;
    try {
      // Each record read from its session's own objects, where it lies: the store's whole database
      // looks through every other session's first.
      git_oid version{};
      const std::string name = meta_ref_name(sid);
      if (meta_ref_target(repo, sessions_fd.get(), sessions_dir, sid, version) == 0) {
        if (use_read_before(git_dir, sid, version, use)) continue;
        if (environment::RepoPtr own = take_own_objects(git_dir, sid)) {
          std::optional<SessionMeta> meta;
          git_commit* raw = nullptr;
          if (git_commit_lookup(&raw, own.get(), &version) == 0) {
            CommitPtr commit(raw);
            try {
              meta = load_commit(own.get(), sid, commit);
            } catch (const Error&) {
              // Part of it elsewhere (a record made before the split): read whole below.
            }
          }
          give_back_own_objects(git_dir, sid, std::move(own));
          if (meta) {
            remember_read(git_dir, sid, version, *meta);
            use(std::move(*meta));
            continue;
          }
        }
      }
      // A name with no meta ref below it (only other refs of a session) is no record; one that does
      // not lead to a commit is read whole, to say why.
      git_reference* ref = nullptr;
      if (git_reference_lookup(&ref, repo, name.c_str()) == GIT_ENOTFOUND) continue;
      git_reference_free(ref);
      use(load_from_repo(repo, sid));
    } catch (const Error& e) {
      logger()->warn("ruzorivuv session meta {} unreadable during {}; skipping: {}", utf8::to_valid(sid), context,
                     e.what());
    }
  }
}

}  // namespace

std::vector<SessionMeta> list_in_open_repo_from_refs(git_repository* repo, std::string_view context) {
  std::vector<SessionMeta> out;
  each_record_from_refs(repo, context, [&](auto&& meta) { out.push_back(std::forward<decltype(meta)>(meta)); });
  return out;
}

}  // namespace session_meta

SessionMeta SessionMeta::load(const std::filesystem::path& bare_repo, std::string_view sid) {
  auto repo = session_meta::open_store(bare_repo);
  return session_meta::load_from_repo(repo.get(), sid);
}

std::vector<SessionMeta> SessionMeta::list_in_project(const std::filesystem::path& bare_repo) {
  auto repo = session_meta::open_store(bare_repo);
  return session_meta::list_in_open_repo_from_refs(repo.get(), "list_in_project");
}

std::unordered_set<std::string> SessionMeta::branch_names_in_project(const std::filesystem::path& bare_repo) {
  auto repo = session_meta::open_store(bare_repo);
  std::unordered_set<std::string> names;
  session_meta::each_record_from_refs(repo.get(), "list_in_project", [&](const SessionMeta& meta) {
    if (meta.branch_name && !meta.branch_name->empty()) names.insert(*meta.branch_name);
  });
  return names;
}

std::vector<SessionMeta> SessionMeta::list_in_project_from_refs(const std::filesystem::path& bare_repo) {
  auto repo = session_meta::open_store(bare_repo);
  return session_meta::list_in_open_repo_from_refs(repo.get(), "ref-walk");
}

bool SessionMeta::update_title(const std::filesystem::path& bare_repo, std::string_view sid, std::string_view title) {
  return session_meta::update(bare_repo, sid, "session meta: update title", [&](SessionMeta& m) {
    if (m.title && *m.title == title) return false;
    m.title = std::string(title);
    return true;
  });
}

bool SessionMeta::update_branch_name(const std::filesystem::path& bare_repo, std::string_view sid,
                                     std::string_view branch_name) {
  return session_meta::update(bare_repo, sid, "session meta: update branch_name", [&](SessionMeta& m) {
    if (m.branch_name && *m.branch_name == branch_name) return false;
    m.branch_name = std::string(branch_name);
    return true;
  });
}

bool SessionMeta::update_pr_info(const std::filesystem::path& bare_repo, std::string_view sid,
                                 std::optional<uint64_t> pr_number, std::optional<std::string_view> pr_url) {
  std::optional<std::string> url;
  if (pr_url) {
    std::string t = session_meta::trim(*pr_url);
    if (!t.empty()) url = std::move(t);
  }
  return session_meta::update(bare_repo, sid, "session meta: update pull request", [&](SessionMeta& m) {
    if (m.pr_number == pr_number && m.pr_url == url) return false;
    m.pr_number = pr_number;
    m.pr_url = url;
    return true;
  });
}

}  // namespace vornelith::ruzorivuv
