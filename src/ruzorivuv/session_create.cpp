/*
 * Records a new session in a bare store repository. It resolves a starting commit from the
 * requested branches, points the session's first line ref at it, and stores the session's details
 * as meta.json in a parentless commit under the meta ref. That ref is looked up before anything is
 * written and created after the other refs, so its presence marks a session whose refs were all
 * made. Failures of the steps creation depends on surface as Error with the step's name or kind,
 * while the hook and the object split only log theirs.
 */
#include "ruzorivuv/session_create.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/guard_hook.hpp"
#include "ruzorivuv/object_split.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/session_ref_dirs.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/store_identity.hpp"

namespace vornelith::ruzorivuv::session_create {

namespace {

constexpr std::string_view kPseudoDomain = "vornelith.local";

auto logger() { return log::get("vornelith::ruzorivuv::session_create"); }

// Turns a libgit2 return code into an Error naming the step. Being noreturn, it lets the switch
// over tree steps below do without breaks.
[[noreturn]] void fail(std::string_view step, int rc) { throw Error::git_op(step, store_git::message(rc)); }

// With force 1 an existing ref of that name is moved to the target; with force 0 it makes the call
// fail. The step ends up in the error, the reflog text in the ref's log.
void create_ref(git_repository* repo, const std::string& name, const git_oid& target, int force, const char* reflog,
                std::string_view step) {
  git_reference* out = nullptr;
  int rc = git_reference_create(&out, repo, name.c_str(), &target, force, reflog);
  git_reference_free(out);
  if (rc < 0) fail(step, rc);
}

// The name with every character other than an ASCII letter, digit, "-" and "." made "-".
std::string email_for(std::string_view name) {
  std::string local;
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    local += keep ? static_cast<char>(c) : '-';
    // One "-" per character, not per byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the name advances only as far as the end. A stray
    // continuation byte has length 1 and gets a dash of its own.
    i += std::min(len, name.size() - i);
  }
  return local + "@" + std::string(kPseudoDomain);
}

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

Error Error::open_bare_repo(const std::filesystem::path& path, std::string_view cause) {
  return {Kind::OpenBareRepo, fmt::format("failed to open bare repo {}: {}", utf8::to_valid(path.native()), cause)};
}
Error Error::no_base_commit(std::string_view sid, std::string_view tried) {
  return {Kind::NoBaseCommit, fmt::format("no base commit to anchor substrate session {}: tried {}", sid, tried)};
}
Error Error::git_op(std::string_view step, std::string_view cause) {
  return {Kind::GitOp, fmt::format("git op {} failed: {}", step, cause), std::string(step)};
}
Error Error::serialize(std::string_view cause) { return {Kind::Serialize, fmt::format("serialize meta.json: {}", cause)}; }
Error Error::already_in_store(std::string_view sid) {
  return {Kind::AlreadyInStore, fmt::format("substrate session {} already has a meta ref in this bare repo", sid)};
}

// The first field present wins, in the order pull request, issue, branch: number 12 together with
// branch "fix" gives "pr:12".
std::string launch_source(const CreateInputs& in) {
  if (in.pr_number) return "pr:" + std::to_string(*in.pr_number);
  if (in.issue_id) return "issue:" + *in.issue_id;
  if (in.branch_name) return "branch:" + *in.branch_name;
  return "new";
}

// Nothing is rolled back when a step throws, so refs made up to then stay. As the meta ref is the
// last one created, such a remainder does not make a later call fail with AlreadyInStore.
CreateOutcome mirror_session(const std::filesystem::path& bare_repo, const CreateInputs& in) {
  std::string sid = short_sid_from_uuid(in.session_id);
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }
  // A second creation would move the first line back and replace the record's history.
  {
    git_reference* existing = nullptr;
    if (git_reference_lookup(&existing, repo.get(), session_meta::meta_ref_name(sid).c_str()) == 0) {
      git_reference_free(existing);
      throw Error::already_in_store(sid);
    }
  }
  // The session's objects (its first line's commit, its record) in a directory of its own.
  if (int rc = store_git::scope_to_session(repo.get(), sid); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }

  // The hook is not needed for the steps below, so a failed install does not stop the creation.
  try {
    guard_hook::install_reference_transaction_hook(bare_repo);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv session_create: failed to install reference-transaction hook in {}: {}",
                   utf8::to_valid(bare_repo.native()), e.what());
  }
  // A store made before holds its sessions' objects among its own: split before a new one joins.
  try {
    object_split::split_once(git_repository_commondir(repo.get()));
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv session_create: the objects of {} are not split by session yet: {}",
                   utf8::to_valid(bare_repo.native()), e.what());
  }

  std::vector<std::string> tried;
  std::optional<git_oid> start;
  // The session's own branch goes before the base branch, and for each the remote-tracking ref
  // before the local one. With "origin/fix" and "main" the order is refs/remotes/origin/fix,
  // refs/heads/fix, refs/remotes/origin/main, refs/heads/main; the first that resolves is the
  // start.
  for (const auto* name : {&in.branch_name, &in.base_branch}) {
    if (!given(*name)) continue;
    std::string_view n = **name;
    if (n.substr(0, 7) == "origin/") n.remove_prefix(7);
    for (std::string candidate : {"refs/remotes/origin/" + std::string(n), "refs/heads/" + std::string(n)}) {
      tried.push_back(candidate);
      git_oid id;
      if (git_reference_name_to_id(&id, repo.get(), candidate.c_str()) == 0) {
        start = id;
        break;
      }
    }
    // The break above leaves only the candidate loop; without this one the base branch would
    // override a start already found.
    if (start) break;
  }
  if (!start) {
    std::string list;
    for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
    throw Error::no_base_commit(sid, list);
  }

  SessionMeta meta;
  meta.schema_version = session_meta::kSchemaVersion;
  meta.session_id = in.session_id;
  meta.short_sid = sid;
  meta.source = launch_source(in);
  meta.title = in.title;
  meta.agent_type = in.agent_type;
  meta.branch_name = in.branch_name;
  meta.base_branch = in.base_branch;
  meta.branch_strategy_name = in.branch_strategy_name;
  if (in.pr_number) {
    // The record's number is unsigned; a negative number is not a pull request.
    if (*in.pr_number >= 0) meta.pr_number = static_cast<uint64_t>(*in.pr_number);
  }
  meta.pr_url = in.pr_url;
  meta.issue_id = in.issue_id;
  meta.issue_url = in.issue_url;
  meta.model = in.model;
  meta.cli_session_id = in.cli_session_id;
  meta.created_at = in.created_at;

  std::string line_id = short_sid_from_uuid(in.session_id + ":initial");
  create_ref(repo.get(), "refs/vornelith/sessions/" + sid + "/lines/" + line_id, *start, 1,
             "ruzorivuv create: initial line ref", "create line ref");
  // Seeded at the same commit as the first line, so the line begins with nothing beyond what
  // counts as published.
  if (in.seed_published) {
    create_ref(repo.get(), "refs/vornelith/sessions/" + sid + "/published", *start, 1,
               "ruzorivuv create: seed published ref", "create published ref");
  }

  std::string bytes;
  try {
    bytes = session_meta::encode(meta);
  } catch (const std::exception& e) {
    throw Error::serialize(e.what());
  }
  // The call reports through both out-parameters: the tree on success, the step it had reached on
  // failure. The tree is handed to its owning pointer only after the code has been checked.
  git_tree* raw_tree = nullptr;
  session_meta::TreeStep step{};
  if (int rc = session_meta::write_meta_tree(repo.get(), bytes, raw_tree, step); rc < 0) {
    switch (step) {
      case session_meta::TreeStep::Blob: fail("write meta.json blob", rc);
      case session_meta::TreeStep::Builder: fail("treebuilder (meta)", rc);
      case session_meta::TreeStep::Insert: fail("tb.insert (meta.json)", rc);
      case session_meta::TreeStep::Write: fail("tb.write (meta)", rc);
      case session_meta::TreeStep::Find: fail("find_tree (meta)", rc);
    }
  }
  environment::TreePtr tree(raw_tree);

  // An empty name is treated like a missing one, because libgit2 refuses a signature with an empty
  // name. The address cannot be empty, as it always carries the domain.
  std::string name = given(in.author_name) ? *in.author_name : std::string(kStoreSignatureName);
  git_signature* raw_sig = nullptr;
  if (int rc = git_signature_now(&raw_sig, name.c_str(), email_for(name).c_str()); rc < 0) fail("signature (meta)", rc);
  environment::SignaturePtr sig(raw_sig);

  // created_at is the caller's value and is left blank when absent; the signature carries the time
  // of this call instead.
  std::string message = fmt::format("session meta\n\nshort_sid: {}\nsession_id: {}\ncreated_at: {}\n", sid,
                                    in.session_id, in.created_at.value_or(""));
  git_oid commit;
  // No ref to update and no parents: this is a root commit that nothing points at until the meta
  // ref is created below.
  if (int rc = git_commit_create(&commit, repo.get(), nullptr, sig.get(), sig.get(), nullptr, message.c_str(),
                                 tree.get(), 0, nullptr);
      rc < 0) {
    fail("commit (meta)", rc);
  }
  // Not forced: a record written meanwhile by another creation is never replaced.
  create_ref(repo.get(), session_meta::meta_ref_name(sid), commit, 0, "ruzorivuv create: meta ref", "create meta ref");
  // The session's ref directory to its place outside the git directory, behind a link.
  session_ref_dirs::split(git_repository_commondir(repo.get()));

  // Positional: short id, line id, the meta commit, then the starting commit. The last two are
  // both hex strings, so swapping them would still compile.
  return {sid, line_id, environment::oid_to_hex(commit), environment::oid_to_hex(*start)};
}

}  // namespace vornelith::ruzorivuv::session_create
