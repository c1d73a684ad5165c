#include "projects/repository_clone.hpp"


#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/account_tokens.hpp"
#include "accounts/forge_accounts.hpp"
#include "db/database.hpp"
#include "environment/git_door.hpp"
#include "projects/project_repository.hpp"
#include "ruzorivuv/object_split.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "environment/git2.hpp"
#include "events/events.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::projects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::domain::repository_clone"); }

constexpr const char* kSecondAttempt =
    "authentication failed - check that your token has permission to read repository contents";

int refuse(const char* message) {
  git_error_set_str(GIT_ERROR_CALLBACK, message);
  return GIT_EAUTH;
}

void emit_progress(state::AppState& app, const char* stage, uint32_t percent) {
  events::emit_event(*app.events, "clone:progress", CloneProgressPayload{stage, percent});
}

struct TransferContext {
  state::AppState* app;
  std::shared_ptr<std::atomic<bool>> cancel;
};

int on_transfer(const git_indexer_progress* stats, void* payload) {
  auto* ctx = static_cast<TransferContext*>(payload);
  if (ctx->cancel->load()) return GIT_EUSER;
  emit_progress(*ctx->app, "downloading", clone_percent(stats->received_objects, stats->total_objects));
  return 0;
}

std::string lossy(const stdfs::path& p) { return utf8::to_valid(p.native()); }

// The git program's "Receiving objects:  45% (1234/2742)" segment as received and total counts.
std::optional<std::pair<size_t, size_t>> receiving_counts(std::string_view segment) {
  constexpr std::string_view kLabel = "Receiving objects:";
  if (segment.rfind(kLabel, 0) != 0) return std::nullopt;
  const size_t open = segment.find('(');
  const size_t slash = segment.find('/', open);
  const size_t close = segment.find(')', slash);
  if (open == std::string_view::npos || slash == std::string_view::npos || close == std::string_view::npos)
    return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<size_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    size_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    return n;
  };
  auto received = number(segment.substr(open + 1, slash - open - 1));
  auto total = number(segment.substr(slash + 1, close - slash - 1));
  if (!received || !total) return std::nullopt;
  return std::make_pair(*received, *total);
}

// A repository on this machine: a file:// URL or an absolute path.
bool is_local_url(const std::string& url) {
  return url.rfind("file://", 0) == 0 || (!url.empty() && url.front() == '/');
}

// Clones a repository on this machine with the git program: libgit2's local transport builds a
// new pack and recomputes every delta on one thread, many times slower than git's own transport,
// which reuses the packed deltas (file://) or links the objects (a path). Progress comes from
// git's "Receiving objects" lines (a path copies no objects one by one: "downloading" 100 once
// the copy is done); a cancellation ends git's whole process group. The failure's text, if any.
std::optional<std::string> clone_with_git_program(const stdfs::path& program, const std::string& clone_url,
                                                  const stdfs::path& target, TransferContext& transfer) {
  ProcessOptions options;
  options.argv = {program.string(), "-c", "credential.helper=", "clone", "--progress", "--", clone_url,
                  target.string()};
  options.env["GIT_TERMINAL_PROMPT"] = "0";
  options.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  // Progress lines are read by their English labels.
  options.env["LC_ALL"] = "C";
  options.env["LANGUAGE"] = std::nullopt;
  for (const char* inherited : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE"}) {
    options.env[inherited] = std::nullopt;
  }
  options.stdin_data = "";
  // Ended with the program by SIGTERM, on which git removes the target it was making.
  options.at_our_end = ProcessOptions::AtOurEnd::Term;
  ManagedChild child(options);
  const int out_fd = child.release_stdout();
  const int err_fd = child.release_stderr();
  struct CloseFds {
    int a, b;
    ~CloseFds() {
      ::close(a);
      ::close(b);
    }
  } close_fds{out_fd, err_fd};

  std::string pending;        // standard error since the last line or progress end
  std::string first_fatal;    // git's first "fatal: " line: the failure's text
  std::string last_message;   // else the last line that is not progress
  bool downloading = false;
  bool cancelled = false;
  auto take_segment = [&](std::string_view segment) {
    if (auto counts = receiving_counts(segment)) {
      downloading = true;
      emit_progress(*transfer.app, "downloading", clone_percent(counts->first, counts->second));
      return;
    }
    if (segment.empty() || segment.rfind("remote: ", 0) == 0 || segment.rfind("Resolving deltas:", 0) == 0 ||
        segment.rfind("Updating files:", 0) == 0 || segment.rfind("Cloning into", 0) == 0)
      return;
    if (segment == "done.") {
      if (!downloading) emit_progress(*transfer.app, "downloading", 100);
      downloading = true;
      return;
    }
    if (first_fatal.empty() && segment.rfind("fatal: ", 0) == 0) first_fatal = segment.substr(7);
    last_message = std::string(segment);
  };
  bool out_open = true, err_open = true;
  char buffer[8192];
  while (out_open || err_open) {
    if (transfer.cancel->load()) {
      cancelled = true;
      child.kill_group();
      break;
    }
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    const int rc = ::poll(fds, 2, 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0].revents) {
      const ssize_t n = ::read(out_fd, buffer, sizeof buffer);
      if (n <= 0 && !(n < 0 && errno == EINTR)) out_open = false;
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(err_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_open = false;
        continue;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i] != '\r' && pending[i] != '\n') continue;
        std::string_view segment(pending.data() + start, i - start);
        while (!segment.empty() && segment.back() == ' ') segment.remove_suffix(1);
        // "Receiving objects: 100% (n/n), 1.2 MiB | 3 MiB/s, done." ends with its own "done."
        take_segment(segment);
        start = i + 1;
      }
      pending.erase(0, start);
    }
  }
  if (!pending.empty()) take_segment(pending);
  const std::optional<ExitStatus> status = child.reap();
  if (cancelled) return "Clone cancelled";
  if (status && status->success()) {
    if (!downloading) emit_progress(*transfer.app, "downloading", 100);
    return std::nullopt;
  }
  if (!first_fatal.empty()) last_message = first_fatal;
  if (last_message.empty()) {
    last_message = status && status->exit_code >= 0 ? fmt::format("git exited with {}", status->exit_code)
                   : status ? fmt::format("git ended by signal {}", status->term_signal)
                            : std::string("git could not be waited for");
  }
  logger()->error("Clone failed: {} (git program)", environment::redact_urls_in_text(last_message));
  return last_message;
}

// Registers the target as a new project: the row, the account link, "projects:created".
db::Project register_clone(state::AppState& app, const stdfs::path& target, const std::string& repo_name,
                           const std::string& clone_url, const std::optional<std::string>& token_id) {
  db::Database database = app.database();
  db::CreateProject row;
  row.name = repo_name;
  row.path = lossy(target);
  row.source = "cloned";
  row.clone_url = clone_url;
  db::Project project = db::create_project(database, row);
  if (token_id) {
    try {
      db::update_project_forge_token(database, project.id, *token_id);
    } catch (const std::exception& e) {
      logger()->debug("clone: linking account {} to project {} failed: {}", *token_id, project.id, e.what());
    }
    project = db::get_project(database, project.id);
  }
  events::emit_event(*app.events, "projects:created", project);
  return project;
}

db::Project adopt_existing(state::AppState& app, const stdfs::path& target, const std::string& repo_name,
                           const std::string& clone_url, const std::optional<std::string>& token_id) {
  db::Database database = app.database();
  const std::string path_text = lossy(target);
  for (const db::Project& project : db::list_projects(database)) {
    if (project.path != path_text) continue;
    if (!token_id || project.forge_token_id) return project;
    try {
      db::update_project_forge_token(database, project.id, *token_id);
    } catch (const std::exception& e) {
      logger()->debug("clone: linking account {} to project {} failed: {}", *token_id, project.id, e.what());
    }
    db::Project updated = db::get_project(database, project.id);
    events::emit_event(*app.events, "projects:updated", updated);
    return updated;
  }
  ensure_git_exclude(target);
  return register_clone(app, target, repo_name, clone_url, token_id);
}

// Clones with libgit2 (every remote URL, and local ones when there is no git program). The
// failure's text, if any.
std::optional<std::string> clone_with_libgit2(const std::string& clone_url, const stdfs::path& target,
                                              const std::optional<environment::GitRemoteAuth>& auth,
                                              TransferContext& transfer) {
  environment::git2_init();
  CloneCredentials credentials(auth);
  auto options = environment::git2_options(git_clone_options_init, GIT_CLONE_OPTIONS_VERSION);
  // The credentials and the progress callbacks share libgit2's one payload.
  struct Payloads {
    CloneCredentials* credentials;
    TransferContext* transfer;
  } payloads{&credentials, &transfer};
  options.fetch_opts.callbacks.payload = &payloads;
  options.fetch_opts.callbacks.credentials = [](git_credential** out, const char* url, const char* user,
                                                unsigned int allowed, void* payload) {
    return CloneCredentials::trampoline(out, url, user, allowed, static_cast<Payloads*>(payload)->credentials);
  };
  options.fetch_opts.callbacks.transfer_progress = [](const git_indexer_progress* stats, void* payload) {
    return on_transfer(stats, static_cast<Payloads*>(payload)->transfer);
  };
  git_repository* repo = nullptr;
  const int rc = git_clone(&repo, clone_url.c_str(), target.c_str(), &options);
  if (rc >= 0) {
    git_repository_free(repo);
    return std::nullopt;
  }
  const git_error* err = git_error_last();
  const std::string message = err && err->message ? err->message : "unknown error";
  logger()->error("Clone failed: {} (class {}, code {})", environment::redact_urls_in_text(message),
                  err ? err->klass : 0, rc);
  return message;
}

}  // namespace

void check_plain_path_component(std::string_view value, std::string_view key) {
  const bool bad = value.empty() || value == "." || value == ".." ||
                   value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) {
    throw Error::invalid_operation(
        fmt::format("{} must be one folder name (not empty, \".\" or \"..\", without \"/\" or \"\\\"): {}", key,
                    utf8::to_valid(value)));
  }
}

uint32_t clone_percent(size_t received, size_t total) {
  if (total == 0) return 0;
  double percent = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  if (!(percent > 0)) return 0;
  if (percent >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(std::trunc(percent));
}

Error map_clone_failure(std::string_view message, const std::optional<std::string>& forge_type,
                        bool bitbucket_oauth) {
  const std::string shown = environment::redact_urls_in_text(message);
  if (message.find("403") == std::string_view::npos && message.find("authentication failed") == std::string_view::npos)
    return Error::git("Failed to clone repository: " + shown);
  std::string hint;
  if (forge_type == "bitbucket") {
    hint = bitbucket_oauth ? "Reconnect Bitbucket and ensure the OAuth app has repository access."
                           : "Ensure your Bitbucket API token has the \"Repositories: Read\" permission and that your "
                             "username is correct.";
  } else if (forge_type == "github") {
    hint = "For fine-grained GitHub tokens, enable the \"Contents: Read/Write\" and \"Workflows: Read/Write\" "
           "permissions. For classic tokens, enable the \"repo\" and \"workflow\" scopes.";
  } else if (forge_type == "gitlab") {
    hint = "Ensure your GitLab token has the \"read_repository\" scope.";
  } else {
    hint = "Check that your token has permission to read repository contents.";
  }
  return Error::git("Clone failed: access denied. " + hint);
}

int CloneCredentials::trampoline(git_credential** out, const char* url, const char* username_from_url,
                                 unsigned int allowed_types, void* payload) {
  try {
    return static_cast<CloneCredentials*>(payload)->acquire(out, url, username_from_url, allowed_types);
  } catch (const std::exception& e) {
    git_error_set_str(GIT_ERROR_CALLBACK, e.what());
    return GIT_EUSER;
  }
}

int CloneCredentials::acquire(git_credential** out, const char* url_c, const char* username_from_url,
                              unsigned int allowed) {
  if (attempted_) return refuse(kSecondAttempt);
  attempted_ = true;
  const std::string url = url_c ? url_c : "";
  std::optional<std::string> url_user;
  if (username_from_url && *username_from_url) url_user = username_from_url;

  if (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
    // The token goes only where the account's rule admits the URL: never to another host.
    if (auth_ && !auth_->token.empty() && environment::token_applies_to(url, *auth_)) {
      std::string user = url.find(environment::kBitbucketHost) != std::string::npos
                             ? environment::token_user_name(url, auth_->bitbucket_oauth)
                             : url_user.value_or("x-access-token");
      logger()->debug("Clone: credentials for user '{}', token length {}", user, auth_->token.size());
      return git_credential_userpass_plaintext_new(out, user.c_str(), auth_->token.c_str());
    }
    logger()->warn("Clone: USER_PASS_PLAINTEXT allowed but no token available");
  }
  if (allowed & GIT_CREDENTIAL_DEFAULT) return git_credential_default_new(out);
  if (allowed & GIT_CREDENTIAL_SSH_KEY)
    return git_credential_ssh_key_from_agent(out, url_user ? url_user->c_str() : "git");
  return refuse("no suitable credentials found");
}

void mark_new_store(const stdfs::path& path, const std::string& clone_url) {
  const auto store = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), clone_url);
  std::error_code ec;
  if (!store || !stdfs::equivalent(*store, path, ec) || ec) return;
  const stdfs::path git_dir = stdfs::is_directory(path / ".git", ec) ? path / ".git" : path;
  try {
    ruzorivuv::object_split::mark_split(git_dir);
  } catch (const Error& e) {
    logger()->warn("The new store {} is not marked split: {}", lossy(path), e.message());
  }
}

namespace {

// A clone under way into `target`, recorded in the data directory for as long as it runs (a file
// named after the target, locked, holding its path and which directory it is: the clone's own,
// made for it): a target whose record is there and unlocked, and that is still that directory,
// was left half-made by a clone that was killed, and is no repository to adopt. One made again
// since (the user's own clone, by hand) is the user's.
class CloneRecord {
 public:
  CloneRecord(const std::optional<stdfs::path>& data_dir, const stdfs::path& target) : target_(target) {
    if (!data_dir) return;
    file_ = *data_dir / "clones" / (sha256_hex(target.string()).substr(0, 32) + ".clone");
  }
  ~CloneRecord() {
    if (fd_ >= 0) ::close(fd_);
  }
  CloneRecord(const CloneRecord&) = delete;
  CloneRecord& operator=(const CloneRecord&) = delete;

  // Whether a clone that no longer runs left its target: the record there, no lock on it, and the
  // target the directory it names. A record naming another (or none) goes.
  bool left_half_made() {
    if (file_.empty()) return false;
    fs::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw Error::invalid_operation("A clone into this folder is under way");
    std::string text;
    try {
      text = fs::read_file(file_);
    } catch (const fs::FsError&) {
    }
    const auto id = identity();
    if (id && text == target_.string() + "\n" + *id + "\n") return true;
    ::unlink(file_.c_str());
    return false;
  }
  // Taken for this clone, whose target it makes (empty: both clones take one).
  void begin() {
    if (::mkdir(target_.c_str(), 0777) != 0)
      throw Error::internal(fmt::format("Failed to create directory {}: {}", lossy(target_), std::strerror(errno)));
    if (file_.empty()) return;
    try {
      fs::create_private_dirs(file_.parent_path());
    } catch (const std::exception& e) {
      logger()->warn("The clone into {} goes unrecorded: {}", lossy(target_), e.what());
      return;
    }
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw Error::invalid_operation("A clone into this folder is under way");
    const auto id = identity();
    const std::string text = target_.string() + "\n" + id.value_or("") + "\n";
    if (!id || ::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) || ::fsync(fd_) != 0)
      logger()->warn("The clone into {} goes unrecorded: {}", lossy(target_), std::strerror(errno));
  }
  // The clone ended, whole or removed.
  void end() {
    if (file_.empty()) return;
    ::unlink(file_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Which directory the target is: its device and inode, and its birth where the file system
  // keeps one (an inode number is soon given again).
  std::optional<std::string> identity() const {
    struct statx st {};
    if (::statx(AT_FDCWD, target_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 ||
        !S_ISDIR(st.stx_mode))
      return std::nullopt;
    const bool born = st.stx_mask & STATX_BTIME;
    return fmt::format("{}:{} {} {}.{}", st.stx_dev_major, st.stx_dev_minor, st.stx_ino, born ? st.stx_btime.tv_sec : 0,
                       born ? st.stx_btime.tv_nsec : 0);
  }

  stdfs::path target_;
  stdfs::path file_;
  int fd_ = -1;
};

}  // namespace

void request_clone_cancel(state::AppState& app) {
  app.clone_cancel->store(true);
  logger()->info("Clone cancellation requested");
}

db::Project clone_repository_for_state(state::AppState& app, const std::string& clone_url, const std::string& owner,
                                       const std::string& repo_name, const std::optional<std::string>& token_id) {
  // Plain names keep the target inside the clone directory: a cancelled clone removes the target.
  check_plain_path_component(owner, "owner");
  check_plain_path_component(repo_name, "repo_name");
  const stdfs::path clone_dir = settings::read_settings(*app.settings).repositories.clone_directory;
  const stdfs::path target = clone_dir / owner / repo_name;
  const std::string shown_url = environment::redact_url(clone_url);

  std::error_code ec;
  CloneRecord record(app.data_dir, target);
  if (stdfs::exists(stdfs::symlink_status(target, ec)) && record.left_half_made()) {
    // A clone killed midway made it: nothing of the user's, no project yet. Cloned again.
    logger()->warn("Replacing {}, which a clone of {} that was cut off left half-made", lossy(target), shown_url);
    emit_progress(app, "replacing", 0);
    stdfs::remove_all(target, ec);
    if (ec) throw Error::internal(fmt::format("Failed to remove the half-made clone {}: {}", lossy(target), ec.message()));
  }
  if (stdfs::exists(stdfs::status(target, ec))) {
    record.end();
    environment::git2_init();
    git_repository* raw = nullptr;
    if (environment::git_door::open(&raw, target.c_str()) < 0)
      throw Error::invalid_operation(fmt::format("Path {} exists but is not a valid git repository", lossy(target)));
    git_repository_free(raw);
    return adopt_existing(app, target, repo_name, clone_url, token_id);
  }
  const stdfs::path parent = target.parent_path();
  stdfs::create_directories(parent, ec);
  if (ec) throw Error::internal(fmt::format("Failed to create directory {}: {}", lossy(parent), ec.message()));

  record.begin();
  emit_progress(app, "cloning", 0);

  std::optional<environment::GitRemoteAuth> auth;
  std::optional<std::string> forge_type;
  if (token_id) {
    if (auto account = accounts::forge_accounts::read_account(app, *token_id)) {
      auth = accounts::forge_accounts::git_remote_auth(*account, accounts::forge_accounts::ensure_fresh_oauth_token(app, *account));
      forge_type = account->forge_type;
    }
  }

  app.clone_cancel->store(false);
  std::optional<Error> clone_error;
  try {
    logger()->info("Clone: provider {}, token {}, url {}", forge_type.value_or("(none)"),
                   auth ? "present" : "absent", shown_url);
    TransferContext transfer{&app, app.clone_cancel};
    const std::optional<stdfs::path> program =
        is_local_url(clone_url) ? environment::git_cli::git_binary() : std::nullopt;
    std::optional<std::string> failure = program ? clone_with_git_program(*program, clone_url, target, transfer)
                                                 : clone_with_libgit2(clone_url, target, auth, transfer);
    if (failure && !app.clone_cancel->load())
      clone_error = map_clone_failure(*failure, forge_type, auth && auth->bitbucket_oauth);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Clone task panicked: {}", environment::redact_urls_in_text(e.what())));
  }

  if (app.clone_cancel->load()) {
    stdfs::remove_all(target, ec);
    record.end();
    logger()->info("Clone cancelled, cleaned up {}", lossy(target));
    throw Error::internal("Clone cancelled");
  }
  if (clone_error) {
    // What a failed clone made of the target is no repository either.
    stdfs::remove_all(target, ec);
    record.end();
    throw *clone_error;
  }
  emit_progress(app, "complete", 100);

  try {
    ensure_repo_has_initial_commit(target, auth);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("ensure-initial-commit task panicked: {}", e.what()));
  }
  mark_new_store(target, clone_url);
  db::Project project = register_clone(app, target, repo_name, clone_url, token_id);
  record.end();
  return project;
}

}  // namespace vornelith::projects
