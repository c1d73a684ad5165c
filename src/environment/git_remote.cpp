// Talking to remotes through libgit2: push (recording the upstream), remote branch deletion,
// fetching chosen branches, and fetching every remote (through the git program first).

#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_remote_config.hpp"
#include "environment/git_service.hpp"
#include "environment/store_objects.hpp"

namespace vornelith::environment {

using detail::check;
using detail::fail;

namespace {

std::shared_ptr<spdlog::logger> git_log() {
  static auto l = log::get("vornelith::environment::git");
  return l;
}

// A fetch does not bring what the store already holds in a session's own directory (a session's
// line published and merged upstream): the shared refs it moved are shared before anyone reads
// them through the shared history alone. A failure leaves that to the next share (one comes
// before every sandboxed start).
void share_fetched(git_repository* repo) {
  try {
    store_objects::share_fetched(store_objects::store_dir(repo));
    // A session's handle reads the shared history's packs as they are now, the one just written
    // among them.
    if (git_repository_is_worktree(repo) == 1) {
      const std::filesystem::path entry = std::filesystem::path(git_repository_path(repo)).lexically_normal();
      const std::string sid = (entry.filename().empty() ? entry.parent_path() : entry).filename().string();
      if (store_objects::has_shared_history(store_objects::store_dir(repo)) && store_objects::is_session_name(sid) &&
          std::filesystem::exists(store_refs::session_objects_place(store_objects::store_dir(repo), sid)))
        store_objects::scope_to_session(repo, sid);
    }
  } catch (const Error& e) {
    git_log()->warn("The fetched refs of {} are not shared yet: {}", store_objects::store_dir(repo).string(),
                    e.message());
  }
}

// The credentials callback plus the slot where the remote's per-reference refusal lands; both
// reach libgit2's callbacks through the one payload pointer.
struct PushContext : CredentialsCallback {
  using CredentialsCallback::CredentialsCallback;
  std::mutex mutex;
  std::optional<std::string> rejection;
  // The lease of a forced push: the reference, and the value origin must still hold for it (zero:
  // the reference must not exist there).
  std::optional<std::pair<std::string, git_oid>> lease;

  void attach_push(git_remote_callbacks& callbacks) {
    attach(callbacks);
    callbacks.push_update_reference = &PushContext::on_update;
    callbacks.push_negotiation = &PushContext::on_negotiation;
  }

  // Runs once libgit2 knows what origin holds, before any object is sent: a remote that moved
  // since this clone last saw it (another device pushed) is refused rather than overwritten.
  static int on_negotiation(const git_push_update** updates, size_t len, void* payload) {
    auto* self = static_cast<PushContext*>(static_cast<CredentialsCallback*>(payload));
    if (!self->lease) return 0;
    const auto& [ref, expected] = *self->lease;
    for (size_t i = 0; i < len; ++i) {
      const git_push_update* u = updates[i];
      if (!u->dst_refname || ref != u->dst_refname) continue;
      if (git_oid_equal(&u->src, &expected)) continue;
      std::lock_guard lock(self->mutex);
      self->rejection = fmt::format("{}: stale info (the remote changed since it was last fetched)", ref);
      git_error_set_str(GIT_ERROR_CALLBACK, self->rejection->c_str());
      return GIT_EUSER;
    }
    return 0;
  }

  static int on_update(const char* refname, const char* status, void* payload) {
    if (!status) return 0;
    auto* self = static_cast<PushContext*>(static_cast<CredentialsCallback*>(payload));
    std::lock_guard lock(self->mutex);
    self->rejection = fmt::format("{}: {}", refname ? refname : "", status);
    return 0;
  }

  std::optional<std::string> take_rejection() {
    std::lock_guard lock(mutex);
    return std::move(rejection);
  }
};

OpenedRemote open_origin(git_repository* repo, git_direction direction, std::string_view ref = {}) {
  OpenedRemote origin;
  check(open_remote(origin, repo, "origin", direction, ref), "Failed to find remote 'origin'");
  return origin;
}

// The reference a push refspec updates on the remote; "" for one that does not parse.
std::string push_destination(const std::string& refspec) {
  git_refspec* spec = nullptr;
  if (git_refspec_parse(&spec, refspec.c_str(), 0) < 0) {
    git_error_clear();
    return {};
  }
  std::string dst = git_refspec_dst(spec) ? git_refspec_dst(spec) : "";
  git_refspec_free(spec);
  return dst;
}

// ["main", "develop"]
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::filesystem::path GitService::git_program_dir() const {
  if (auto wd = workdir()) return *wd;
  return git_repository_path(repo_.get());
}

void GitService::push_refspec(const std::string& refspec, const std::optional<GitRemoteAuth>& auth,
                              bool libgit2_error, std::string_view step,
                              const std::optional<std::pair<std::string, git_oid>>& lease) const {
  const OpenedRemote remote = open_origin(repo_.get(), GIT_DIRECTION_PUSH, push_destination(refspec));
  PushContext ctx(auth, git_program_dir());
  ctx.lease = lease;
  git_push_options opts = git2_options(git_push_options_init, GIT_PUSH_OPTIONS_VERSION);
  ctx.attach_push(opts.callbacks);
  std::vector<std::string> specs{refspec};
  StrArrayView arr(specs);
  int rc = git_remote_push(remote.get(), arr.get(), &opts);
  if (rc < 0) {
    if (auto rejected = ctx.take_rejection()) throw Error::git("Push rejected by remote: " + *rejected);
    if (libgit2_error) throw git2_error("", rc);
    fail(step, rc);
  }
  if (auto rejected = ctx.take_rejection()) throw Error::git("Push rejected by remote: " + *rejected);
}

void GitService::record_tracking(const std::string& branch, const git_oid& tip) const {
  git_repository* repo = repo_.get();
  git_reference* tracking = nullptr;
  check(git_reference_create(&tracking, repo, ("refs/remotes/origin/" + branch).c_str(), &tip, 1,
                             "push: update tracking"),
        "Failed to update tracking ref");
  git_reference_free(tracking);
  git_config* cfg = nullptr;
  check(git_repository_config(&cfg, repo), "Failed to get config");
  ConfigPtr owner(cfg);
  check(git_config_set_string(cfg, fmt::format("branch.{}.remote", branch).c_str(), "origin"),
        "Failed to set tracking remote");
  check(git_config_set_string(cfg, fmt::format("branch.{}.merge", branch).c_str(), ("refs/heads/" + branch).c_str()),
        "Failed to set tracking merge ref");
}

std::optional<std::string> GitService::tracking_tip(const std::string& branch) const {
  return ref_tip_oid("refs/remotes/origin/" + branch);
}

void GitService::push_branch(const std::string& branch, const std::optional<GitRemoteAuth>& auth,
                             const std::optional<std::string>& lease) const {
  git_oid expected{};
  if (lease && (lease->size() != GIT_OID_HEXSZ || git_oid_fromstrn(&expected, lease->data(), lease->size()) < 0)) {
    throw Error::git(fmt::format("Invalid push lease '{}' for branch '{}'", *lease, branch));
  }
  const std::string ref = "refs/heads/" + branch;
  push_refspec(fmt::format("+{0}:{0}", ref), auth, true, {}, std::make_pair(ref, expected));
  git_oid tip;
  check(git_reference_name_to_id(&tip, repo_.get(), ("refs/heads/" + branch).c_str()),
        "Failed to resolve local branch tip");
  record_tracking(branch, tip);
}

void GitService::push(const std::optional<GitRemoteAuth>& auth, bool force) const {
  git_reference* head = nullptr;
  check(git_repository_head(&head, repo_.get()), "Failed to get HEAD");
  ReferencePtr owner(head);
  // A detached HEAD names no branch to push.
  std::optional<std::string> branch;
  if (git_reference_is_branch(head)) branch = detail::utf8_or_none(git_reference_shorthand(head));
  if (!branch) throw Error::git("No branch name");
  push_refspec(fmt::format("{0}refs/heads/{1}:refs/heads/{1}", force ? "+" : "", *branch), auth, false,
               "Failed to push");
  const git_oid* target = git_reference_target(head);
  if (!target) throw Error::git("HEAD has no target");
  record_tracking(*branch, *target);
}

void GitService::delete_remote_branch(const std::string& branch, const std::optional<GitRemoteAuth>& auth) const {
  // A remote that refuses the deletion for this one reference (a hook, a protected branch)
  // reports it per reference; that refusal is the error, not a success.
  push_refspec(":refs/heads/" + branch, auth, false, fmt::format("Failed to delete remote branch '{}'", branch));
}

void GitService::fetch_branch(const std::string& branch, const std::optional<GitRemoteAuth>& auth) const {
  fetch_branches({branch}, auth);
}

void GitService::fetch_branches(const std::vector<std::string>& branches,
                                const std::optional<GitRemoteAuth>& auth) const {
  if (branches.empty()) return;
  const OpenedRemote remote = open_origin(repo_.get(), GIT_DIRECTION_FETCH);
  CredentialsCallback creds(auth, git_program_dir());
  git_fetch_options opts = git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
  creds.attach(opts.callbacks);
  opts.prune = GIT_FETCH_PRUNE_UNSPECIFIED;
  opts.update_fetchhead = 0;  // nothing reads FETCH_HEAD
  std::vector<std::string> specs;
  for (const auto& b : branches) specs.push_back(fmt::format("refs/heads/{0}:refs/remotes/origin/{0}", b));
  StrArrayView arr(specs);
  int rc = remote.fetch(arr.get(), opts);
  if (rc < 0) fail(fmt::format("Failed to fetch branches {}", debug_list(branches)), rc);
  share_fetched(repo_.get());
}

namespace {

// The remotes' names as git_remote_list gives them (each "remote.<name>.url" or
// "remote.<name>.pushurl", sorted, once each), matched here: libgit2's own list matches the names
// with its pattern matcher (1.5, over PCRE2), which leaks some 20 KiB on every entry that does not
// match.
std::vector<std::string> remote_names(git_repository* repo) {
  git_config* raw = nullptr;
  check(git_repository_config_snapshot(&raw, repo), "Failed to list remotes");
  ConfigPtr config(raw);
  std::set<std::string> names;
  const auto add = [](const git_config_entry* entry, void* payload) {
    constexpr std::string_view kSection = "remote.";
    const std::string_view name = entry->name ? entry->name : "";
    if (!name.starts_with(kSection)) return 0;
    for (std::string_view key : {".url", ".pushurl"}) {
      if (name.size() >= kSection.size() + key.size() && name.ends_with(key)) {
        static_cast<std::set<std::string>*>(payload)->emplace(
            name.substr(kSection.size(), name.size() - kSection.size() - key.size()));
        break;
      }
    }
    return 0;
  };
  check(git_config_foreach(config.get(), add, &names), "Failed to list remotes");
  return {names.begin(), names.end()};
}

}  // namespace

void GitService::fetch_all(const std::optional<GitRemoteAuth>& auth, const git_cli::Options& git) const {
  git_repository* repo = repo_.get();
  const auto dir = git_program_dir();
  const bool have_git = git.program ? !git.program->empty() : git_cli::git_binary().has_value();
  for (const std::string& listed : remote_names(repo)) {
    auto name = detail::utf8_or_none(listed.c_str());
    if (!name) continue;
    OpenedRemote remote;
    if (int rc = open_remote(remote, repo, *name, GIT_DIRECTION_FETCH); rc < 0) {
      git_log()->warn("Failed to find remote '{}': {}", *name, git2_message(rc));
      continue;
    }
    std::vector<std::string> refspecs;
    for (const auto& spec : remote.config.fetch_refspecs)
      if (auto text = detail::utf8_or_none(spec.c_str())) refspecs.push_back(std::move(*text));
    // The git program fetches the URL read here, the one the token was judged for.
    const std::optional<std::string> url = detail::utf8_or_none(remote.config.url->c_str());
    if (have_git && url && !refspecs.empty()) {
      try {
        git_cli::fetch(dir, *name, url, refspecs, true, auth, git);
        continue;
      } catch (const git_cli::GitCliError& e) {
        git_log()->warn("git-cli fetch of remote '{}' failed ({}); falling back to libgit2", *name, e.what());
      }
    }
    CredentialsCallback creds(auth, dir, git);
    git_fetch_options opts = git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
    creds.attach(opts.callbacks);
    opts.prune = GIT_FETCH_PRUNE;
    opts.update_fetchhead = 0;  // nothing reads FETCH_HEAD
    // Every refspec the remote names (the handle carries its first alone); none: libgit2's own.
    StrArrayView specs(remote.config.fetch_refspecs);
    const int rc = remote.fetch(remote.config.fetch_refspecs.empty() ? nullptr : specs.get(), opts);
    if (rc < 0) git_log()->warn("Failed to fetch remote '{}': {}", *name, git2_message(rc));
  }
  share_fetched(repo);
}

}  // namespace vornelith::environment
