#include "environment/git_cli.hpp"

#include <signal.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_stamp.hpp"
#include "common/fs.hpp"
#include "common/helper_threads.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/git_runs.hpp"
#include "environment/object_dirs.hpp"
#include "environment/ref_lock_wait.hpp"
#include "environment/sessions_view.hpp"
#include "environment/store_objects.hpp"

namespace vornelith::environment {

namespace stdfs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> cli_log() {
  static auto l = log::get("vornelith::environment::git_cli");
  return l;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The parts of a "scheme://authority/path" URL that the credential rules look at.
struct UrlParts {
  std::string scheme;     // "https://", as written
  std::string authority;  // "user:pw@host:port"
  std::string hostport;   // after the last "@"
  std::string host;       // without the port, brackets kept for IPv6
  std::string port;
  std::string path;  // from the first "/", "?" or "#" after the authority on, or empty
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = std::string(url.substr(0, sep + 3));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the path, the query or the fragment, as URL parsers (libgit2's, git's
  // own) see it: an "@" after a "?" or "#" is no user info, and the host is what comes before.
  auto slash = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, slash));
  p.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  auto at = p.authority.rfind('@');
  p.hostport = at == std::string::npos ? p.authority : p.authority.substr(at + 1);
  std::string_view hp = p.hostport;
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    p.host = std::string(hp.substr(0, close == std::string_view::npos ? hp.size() : close + 1));
    hp.remove_prefix(p.host.size());
    if (hp.starts_with(":")) p.port = std::string(hp.substr(1));
  } else {
    auto colon = hp.rfind(':');
    p.host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(hp.substr(colon + 1));
  }
  return p;
}

// The credential helper: a shell function that answers a "get" with the file the program wrote
// for this one run, so the token is neither an argument nor in any process's environment.
std::string file_helper(const stdfs::path& file) {
  return fmt::format("!f() {{ test \"$1\" = get && cat '{}'; }}; f", file.string());
}

constexpr const char* kEmptyHelper = "!f() { echo username=; echo password=; }; f";

// The private file the helper reads: 0600 in a 0700 directory of the data directory, removed when
// the run ends.
class CredentialFile {
 public:
  explicit CredentialFile(const std::string& text) {
    if (text.empty()) return;
    stdfs::path dir;
    try {
      dir = paths::resolve_data_dir() / "git-credentials";
    } catch (const std::exception& e) {
      throw git_cli::GitCliError(fmt::format("no place for the credentials: {}", e.what()));
    }
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0700) != 0)
      throw git_cli::GitCliError(fmt::format("no place for the credentials: {}", dir.string()));
    std::string name = (dir / "fetch-XXXXXX").string();
    if (name.find('\'') != std::string::npos)
      throw git_cli::GitCliError(fmt::format("no place for the credentials: {}", dir.string()));
    int fd = ::mkstemp(name.data());  // 0600
    if (fd < 0) throw git_cli::GitCliError(fmt::format("no place for the credentials: {}", std::strerror(errno)));
    path_ = name;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != text.size()) throw git_cli::GitCliError("could not write the credentials");
  }
  ~CredentialFile() {
    std::error_code ec;
    if (!path_.empty()) stdfs::remove(path_, ec);
  }
  CredentialFile(const CredentialFile&) = delete;
  CredentialFile& operator=(const CredentialFile&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

std::string exit_status_text(const ProcessResult& r) {
  if (r.exit_code >= 0) return fmt::format("exit status: {}", r.exit_code);
  const char* name = ::sigabbrev_np(r.term_signal);
  if (name) return fmt::format("signal: {} (SIG{})", r.term_signal, name);
  return fmt::format("signal: {}", r.term_signal);
}

// The last three lines of standard error joined with "; " (a final line end makes no empty
// line; "\r" before a line end is dropped). Text that is not valid UTF-8 counts as empty.
std::string last_stderr_lines(const std::string& err) {
  if (!utf8::is_valid(err)) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    std::string line = err.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += "; ";
    out += lines[i];
  }
  return out;
}

std::optional<stdfs::path> program_for(const git_cli::Options& options) {
  if (options.program) {
    if (options.program->empty()) return std::nullopt;
    return *options.program;
  }
  return git_cli::git_binary();
}

}  // namespace

// ----- credentials rules -------------------------------------------------------------------------

std::string token_user_name(const std::optional<std::string>& url, bool bitbucket_oauth) {
  if (url && url->find(kBitbucketHost) != std::string::npos)
    return bitbucket_oauth ? "x-token-auth" : "x-bitbucket-api-token-auth";
  return "x-access-token";
}

namespace {
// An address's port, none being https's.
std::string port_of(const UrlParts& u) { return u.port.empty() ? std::string("443") : u.port; }
}  // namespace

bool on_account_host(std::string_view account_host, std::string_view hostport) {
  if (account_host.empty() || hostport.empty()) return false;
  auto account = split_url("https://" + std::string(account_host));
  auto remote = split_url("https://" + std::string(hostport));
  if (!account || !remote || account->host.empty() || remote->host.empty()) return false;
  return iequals(account->host, remote->host) && port_of(*account) == port_of(*remote);
}

bool token_applies_to(std::string_view url, const GitRemoteAuth& auth) {
  if (auth.host.empty() || !istarts_with(url, "https://")) return false;
  if (url.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  auto parts = split_url(url);
  if (!parts || parts->host.empty() || !on_account_host(auth.host, parts->hostport)) return false;
  if (auth.clone_url) {
    auto project = split_url(*auth.clone_url);
    if (!project || !iequals(project->scheme, parts->scheme) || !iequals(project->host, parts->host) ||
        port_of(*project) != port_of(*parts))
      return false;
  }
  return true;
}

std::string redact_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts || parts->authority == parts->hostport) return std::string(url);
  return parts->scheme + parts->hostport + parts->path;
}

std::string redact_urls_in_text(std::string_view text) {
  constexpr std::string_view kEnd = "/?#\\ \t\r\n'\"<>`()";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    size_t end = text.find_first_of(kEnd, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    size_t at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

namespace git_cli {

std::optional<stdfs::path> git_binary() {
  static const std::optional<stdfs::path> resolved = [] {
    if (auto found = find_program("git")) return std::optional<stdfs::path>(*found);
    std::error_code ec;
    if (stdfs::exists("/usr/bin/git", ec)) return std::optional<stdfs::path>("/usr/bin/git");
    cli_log()->warn("git binary not found; background fetches fall back to in-process libgit2");
    return std::optional<stdfs::path>();
  }();
  return resolved;
}

namespace {

ProcessResult run_raw(const stdfs::path& dir, const std::vector<std::string>& args, const EnvPairs& env,
                      std::optional<std::string> stdin_data, const Options& options) {
  auto program = program_for(options);
  if (!program) throw git_cli::GitCliError("git binary not found");
  git_door::ProgramRun door;
  try {
    door = git_door::program_run(dir);
  } catch (const Error& e) {
    throw git_cli::GitCliError(e.message());
  }
  ProcessOptions po;
  po.argv = {program->string(), "-C", dir.string()};
  for (auto& arg : door.command(args)) po.argv.push_back(std::move(arg));
  po.env = std::move(door.env);
  po.env["GIT_TERMINAL_PROMPT"] = "0";
  po.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  if (!std::getenv("GIT_SSH_COMMAND")) po.env["GIT_SSH_COMMAND"] = "ssh -o BatchMode=yes";
  for (const auto& [name, value] : env) po.env[name] = value;
  po.stdin_data = std::move(stdin_data);
  po.timeout = options.timeout;
  po.clock = options.clock;
  po.background = options.background;
  // Ended with the program by SIGTERM, on which git removes its lock and temporary files (a
  // SIGKILL would leave them for good: a `packed-refs.lock` refusing every ref deletion after);
  // what it started and a kill left running, its mark tells at the next start.
  po.at_our_end = ProcessOptions::AtOurEnd::Term;
  if (auto mark = git_runs::run_mark()) po.env[mark->first] = mark->second;
  ProcessResult r;
  // Another git's lock (the user's gc packing refs, a fetch of theirs) is waited out for a few
  // seconds: git refuses at once where it finds one.
  const auto started = std::chrono::steady_clock::now();
  for (int tries = 0;; ++tries) {
    try {
      r = run_process(po);
    } catch (const SpawnError& e) {
      throw git_cli::GitCliError(fmt::format("failed to spawn git: {}", std::strerror(e.error_number)));
    }
    if (r.timed_out) throw git_cli::GitCliError(fmt::format("git timed out after {}s", options.timeout.count()));
    if (r.exit_code == 0 || !ref_lock_wait::git_met_a_lock(r.err) || !ref_lock_wait::wait_before_retry(started, tries))
      return r;
  }
}

}  // namespace

std::string run_git(const stdfs::path& dir, const std::vector<std::string>& args, const EnvPairs& env,
                    const Options& options) {
  auto r = run_raw(dir, args, env, std::nullopt, options);
  if (r.exit_code != 0)
    throw git_cli::GitCliError(fmt::format("git exited with {}: {}", exit_status_text(r),
                                    redact_urls_in_text(last_stderr_lines(r.err))));
  return std::move(r.out);
}

std::string run_git_input(const stdfs::path& dir, const std::vector<std::string>& args, std::string input,
                          const EnvPairs& env, const Options& options) {
  auto r = run_raw(dir, args, env, std::move(input), options);
  if (r.exit_code != 0)
    throw git_cli::GitCliError(fmt::format("git exited with {}: {}", exit_status_text(r),
                                    redact_urls_in_text(last_stderr_lines(r.err))));
  return std::move(r.out);
}

namespace {

// The options before the command: every helper of the user and the repository cleared, then
// ours, which hands the token only to the account's own https host (a redirect or a submodule
// elsewhere gets nothing); no automatic gc; the token user's URL rewrite.
void add_credential_options(FetchCommand& cmd, const std::optional<std::string>& url,
                            const std::optional<GitRemoteAuth>& auth, const stdfs::path& credential_file) {
  auto& a = cmd.args;
  const bool token = auth && url && token_applies_to(*url, *auth);
  std::string user = token ? token_user_name(url, auth->bitbucket_oauth) : std::string();
  a.insert(a.end(), {"-c", "credential.helper="});
  std::optional<UrlParts> parts = token ? split_url(*url) : std::nullopt;
  if (parts) {
    a.insert(a.end(),
             {"-c", fmt::format("credential.https://{}.helper={}", parts->hostport, file_helper(credential_file))});
    cmd.credentials = fmt::format("username={}\npassword={}\n", user, auth->token);
  } else {
    // An empty answer, so that git asks no prompt program either.
    a.insert(a.end(), {"-c", std::string("credential.helper=") + kEmptyHelper});
  }
  a.insert(a.end(), {"-c", "gc.auto=0", "-c", "maintenance.auto=false"});
  if (parts && parts->authority != user + "@" + parts->hostport) {
    a.insert(a.end(),
             {"-c", fmt::format("url.https://{}@{}{}.insteadOf={}", user, parts->hostport, parts->path, *url)});
  }
}

}  // namespace

FetchCommand fetch_command(const std::string& remote, const std::optional<std::string>& url,
                           const std::vector<std::string>& refspecs, bool prune,
                           const std::optional<GitRemoteAuth>& auth, bool atomic,
                           const std::filesystem::path& credential_file) {
  FetchCommand cmd;
  add_credential_options(cmd, url, auth, credential_file);
  auto& a = cmd.args;
  // FETCH_HEAD is written in the git directory by path, where an agent's link would lead it; the
  // program reads the fetched refs, never that file.
  a.insert(a.end(),
           {"fetch", "--quiet", "--no-show-forced-updates", "--no-recurse-submodules", "--no-write-fetch-head"});
  if (prune) a.push_back("--prune");
  if (atomic) a.push_back("--atomic");
  a.push_back("--end-of-options");
  // The URL the caller checked, not whatever the remote's name resolves to in a configuration
  // the agent may have written (two URLs, a rewrite of its own).
  a.push_back(url && !refspecs.empty() ? *url : remote);
  a.insert(a.end(), refspecs.begin(), refspecs.end());
  return cmd;
}

void fetch(const stdfs::path& dir, const std::string& remote, const std::optional<std::string>& url,
           const std::vector<std::string>& refspecs, bool prune, const std::optional<GitRemoteAuth>& auth,
           const Options& options) {
  // The file is named before it is written: the command names it, and it exists only when a token
  // is due.
  auto probe = fetch_command(remote, url, refspecs, prune, auth, options.atomic_fetch);
  CredentialFile file(probe.credentials);
  auto cmd = file.path().empty() ? std::move(probe)
                                 : fetch_command(remote, url, refspecs, prune, auth, options.atomic_fetch, file.path());
  // After the door's environment, which clears both.
  EnvPairs env;
  if (options.quarantine)
    env = {{"GIT_OBJECT_DIRECTORY", options.quarantine->write.string()},
           {"GIT_ALTERNATE_OBJECT_DIRECTORIES", options.quarantine->read.string()}};
  run_git(dir, cmd.args, env, options);
}

std::vector<std::pair<std::string, std::string>> ls_remote(const stdfs::path& dir, const std::string& url,
                                                           const std::vector<std::string>& patterns,
                                                           const std::optional<GitRemoteAuth>& auth,
                                                           const Options& options) {
  auto command = [&](const stdfs::path& credential_file) {
    FetchCommand cmd;
    add_credential_options(cmd, url, auth, credential_file);
    cmd.args.insert(cmd.args.end(), {"ls-remote", "--refs", "--end-of-options", url});
    cmd.args.insert(cmd.args.end(), patterns.begin(), patterns.end());
    return cmd;
  };
  auto probe = command({});
  CredentialFile file(probe.credentials);
  auto cmd = file.path().empty() ? std::move(probe) : command(file.path());
  std::string out = run_git(dir, cmd.args, {}, options);
  std::vector<std::pair<std::string, std::string>> refs;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line(out.data() + start, (nl == std::string::npos ? out.size() : nl) - start);
    size_t tab = line.find('\t');
    if (tab != std::string_view::npos && tab > 0 && tab + 1 < line.size())
      refs.emplace_back(std::string(line.substr(tab + 1)), std::string(line.substr(0, tab)));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return refs;
}

std::optional<UserPass> credential_fill(const stdfs::path& dir, const std::string& url,
                                        const std::optional<std::string>& username, const Options& options) {
  // One attribute per line: a line break inside a value would add attributes of its own.
  auto bad = [](std::string_view v) { return v.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos; };
  if (bad(url) || (username && bad(*username))) return std::nullopt;
  std::string input = "url=" + url + "\n";
  if (username && !username->empty()) input += "username=" + *username + "\n";
  input += "\n";
  ProcessResult r;
  try {
    r = run_raw(dir, {"credential", "fill"}, {}, input, options);
  } catch (const GitCliError&) {
    return std::nullopt;
  }
  if (r.exit_code != 0) return std::nullopt;
  UserPass out;
  bool has_password = false;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    std::string_view line(r.out.data() + start, (nl == std::string::npos ? r.out.size() : nl) - start);
    if (line.starts_with("username=")) out.username = std::string(line.substr(9));
    if (line.starts_with("password=")) {
      out.password = std::string(line.substr(9));
      has_password = true;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!has_password) return std::nullopt;
  return out;
}

// ----- maintenance -------------------------------------------------------------------------------

namespace {

std::optional<stdfs::path> git_dir_of(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::is_directory(path / "objects", ec)) return path;
  if (stdfs::is_directory(path / ".git", ec)) return path / ".git";
  return std::nullopt;  // a linked worktree (.git is a file) is never maintained
}

constexpr size_t kMaxPacks = 10;
// Loose objects in one fan-out directory of a session's objects (git's own count samples one
// too): about 2000 in the whole directory.
constexpr size_t kMaxSessionLooseSample = 8;

// The session object directories of the store at `git_dir`.
std::vector<std::pair<std::string, stdfs::path>> session_object_dirs(const stdfs::path& git_dir) {
  std::vector<std::pair<std::string, stdfs::path>> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(store_refs::session_objects_home(git_dir), ec);
       !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code st;
    const std::string name = it->path().filename().string();
    if (stdfs::is_directory(it->symlink_status(st)) && !st && store_objects::is_session_name(name)) out.emplace_back(name, it->path());
  }
  return out;
}

size_t entries_in(const stdfs::path& dir, std::string_view extension = {}) {
  size_t n = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
    if (extension.empty() || it->path().extension() == extension) ++n;
  return n;
}
constexpr size_t kMaxEmptyRefDirs = 2000;
constexpr size_t kMaxLooseRefs = 200;
// The walk of the ref directories for the two above is bounded.
constexpr size_t kMostRefEntriesLooked = 200000;

// Without --all, pack-refs packs the tags and what is packed already: a session's refs stay loose
// files, which a sandbox can hide directory by directory (a packed-refs file it cannot).
const std::vector<std::vector<std::string>>& maintenance_steps() {
  static const std::vector<std::vector<std::string>> steps = {
      {"pack-refs", "--prune"},
      {"repack", "-A", "-d", "-l", "--quiet"},
      {"prune", "--expire=2.weeks.ago"},
  };
  return steps;
}

std::vector<std::string> shared_ref_patterns() {
  return {store_refs::kSharedRefDirs.begin(), store_refs::kSharedRefDirs.end()};
}

// The shared history's commit-graphs as last written: the tips each was written for and the
// file's stamp then. Only the program writes that directory, so a graph still there as it was
// written, for the same tips, is the one a write would make again.
struct WrittenGraphs {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, fs::FileStamp>> by_file;  // file -> tips, stamp
};
WrittenGraphs& written_graphs() {
  static auto* graphs = new WrittenGraphs;  // never destroyed: a maintenance pass may run as the program ends
  return *graphs;
}

// A commit-graph of the shared history alone: one of every reachable commit would name every
// session's commits in a file each sandboxed agent reads.
void write_shared_commit_graph(const stdfs::path& path, const Options& options) {
  std::vector<std::string> list = {"for-each-ref", "--format=%(objectname)"};
  for (auto& p : shared_ref_patterns()) list.push_back(std::move(p));
  std::string tips = run_git(path, list, {}, options);
  std::vector<std::string> args = {"-c", "gc.auto=0", "commit-graph", "write", "--stdin-commits"};
  // Where the agents read it: the shared history, once the store has one of its own.
  std::optional<stdfs::path> graph;
  if (auto git_dir = git_dir_of(path); git_dir && store_objects::has_shared_history(*git_dir)) {
    const stdfs::path view = store_refs::shared_objects_view(*git_dir);
    args.insert(args.end(), {"--object-dir", view.string()});
    graph = view / "info" / "commit-graph";
  }
  WrittenGraphs& written = written_graphs();
  if (graph) {
    const auto stamp = fs::regular_file_stamp(AT_FDCWD, graph->c_str());
    std::lock_guard lock(written.mutex);
    auto it = written.by_file.find(graph->string());
    if (stamp && it != written.by_file.end() && it->second == std::pair(tips, *stamp)) return;
  }
  const std::string written_for = tips;
  auto r = run_raw(path, args, {}, std::move(tips), options);
  if (r.exit_code != 0)
    throw git_cli::GitCliError(fmt::format("git exited with {}: {}", exit_status_text(r), last_stderr_lines(r.err)));
  if (graph) {
    const auto stamp = fs::regular_file_stamp(AT_FDCWD, graph->c_str());
    std::lock_guard lock(written.mutex);
    if (stamp)
      written.by_file[graph->string()] = {written_for, *stamp};
    else
      written.by_file.erase(graph->string());
  }
}

// The names packed-refs holds in the program's own namespaces outside the shared ref directories.
// The user's own refs stay as they are: a deletion takes a ref's reflog with it (refs/stash's is
// the user's stash list). Only names that could be refs are taken (git checks them again when it
// moves them).
std::vector<std::string> packed_names_outside_shared(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view name : packed_ref_names(text)) {
    if (!(name.starts_with("refs/vornelith/") || name.starts_with("refs/vornelith-push/")) || store_refs::is_shared(name))
      continue;
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) continue;
    out.emplace_back(name);
  }
  return out;
}

// Walks a directory bottom-up; true when it was removed. Links are never entered.
bool prune_walk(const stdfs::path& dir, bool keep, size_t& removed) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return false;
  bool empty = true;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      empty = false;
      break;
    }
    std::error_code st_ec;
    auto st = it->symlink_status(st_ec);
    if (!st_ec && stdfs::is_directory(st)) {
      if (!prune_walk(it->path(), false, removed)) empty = false;
    } else {
      empty = false;
    }
  }
  if (keep || !empty) return false;
  if (!stdfs::remove(dir, ec) || ec) return false;
  ++removed;
  return true;
}

// The record of the refs a loosening is writing back (its creations, as git's transaction takes
// them), beside the sessions' directories (which no sandbox lists: it names other sessions'
// refs), held by a lock of its own while the step runs: one found unlocked is a killed step's.
class LooseningRecord {
 public:
  explicit LooseningRecord(const stdfs::path& git_dir) : file_(place(git_dir)) {}
  ~LooseningRecord() {
    if (fd_ >= 0) ::close(fd_);
  }
  LooseningRecord(const LooseningRecord&) = delete;
  LooseningRecord& operator=(const LooseningRecord&) = delete;

  // Made, taken and written (synced) under a name of its own, then linked in whole: a start
  // reading the place meanwhile never takes a record still being written for a killed step's.
  // False when one is there already (another program's step, or a killed one's whose refs are
  // not all back yet), or it cannot be made.
  bool write(const std::string& text) {
    std::string made = file_.string() + ".XXXXXX";
    fs::UniqueFd fd(::mkostemp(made.data(), O_CLOEXEC));
    const bool written = fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
                         ::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd.get()) == 0;
    const int error = errno;
    const bool linked = written && ::link(made.c_str(), file_.c_str()) == 0;
    if (fd) ::unlink(made.c_str());
    if (!linked) {
      if (!written) cli_log()->warn("git refs: {} cannot be written: {}", file_.string(), std::strerror(error));
      return false;
    }
    fd_ = fd.release();
    return true;
  }
  // A killed step's record, taken: what it wrote.
  std::optional<std::string> left() {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0 || !take()) return std::nullopt;
    try {
      return fs::read_file(file_);
    } catch (const fs::FsError&) {
      return std::nullopt;
    }
  }
  void done() {
    if (fd_ < 0) return;
    ::unlink(file_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // A store's sessions have a home beside it; a repository without one (no session to hide the
  // names from) keeps the record in its git directory.
  static stdfs::path place(const stdfs::path& git_dir) {
    const stdfs::path home = store_refs::session_objects_home(git_dir);
    std::error_code ec;
    return stdfs::is_directory(home, ec) ? home / ".loosening" : git_dir / "vornelith-loosening";
  }
  bool take() {
    fd_ = ::open(file_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  stdfs::path file_;
  int fd_ = -1;
};

std::mutex& last_run_mutex() {
  static std::mutex m;
  return m;
}
std::map<stdfs::path, std::chrono::steady_clock::time_point>& last_run() {
  static std::map<stdfs::path, std::chrono::steady_clock::time_point> m;
  return m;
}

constexpr std::chrono::seconds kMaintenanceInterval{3600};

// Before each step of the maintenance: a foreground step on the store goes first (waited for, a
// bounded time), and none starts once the program is ending. False: stop.
bool may_go_on(const stdfs::path& path) {
  if (auto git_dir = git_dir_of(path))
    store_objects::wait_for_foreground(*git_dir, store_objects::kMostForegroundWait, [] { return programs_ending(); });
  return !programs_ending();
}

}  // namespace

std::optional<std::string> needs_maintenance(const stdfs::path& path) {
  auto git_dir = git_dir_of(path);
  if (!git_dir) return std::nullopt;

  size_t packs = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(*git_dir / "objects/pack", ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".pack") ++packs;
  }
  if (packs > kMaxPacks) return "pack count";
  if (entries_in(store_refs::shared_objects_view(*git_dir) / "pack", ".pack") > kMaxPacks) return "shared pack count";
  for (const auto& [sid, dir] : session_object_dirs(*git_dir))
    if (entries_in(dir / "17") > kMaxSessionLooseSample || entries_in(dir / "pack", ".pack") > kMaxPacks)
      return "session objects";
  if (const stdfs::path mine = store_refs::program_objects_place(*git_dir);
      entries_in(mine / "17") > kMaxSessionLooseSample || entries_in(mine / "pack", ".pack") > kMaxPacks)
    return "program objects";
  if (packs >= 1) {
    struct stat st {};
    const stdfs::path graph = store_objects::has_shared_history(*git_dir)
                                  ? store_refs::shared_objects_view(*git_dir) / "info/commit-graph"
                                  : *git_dir / "objects/info/commit-graph";
    if (::stat(graph.c_str(), &st) != 0) return "missing commit-graph";
  }

  // Only what the maintenance's steps take away counts: the empty directories below the first
  // level (not below a link: a session's ref directories lie outside the git directory) and the
  // loose tags, which pack-refs packs without --all. Every session keeps its refs loose, and so
  // does the user's every branch: counted, they would ask for maintenance again after every pass.
  size_t empty_dirs = 0, loose_tags = 0, seen = 0;
  struct Dir {
    stdfs::path path;
    bool first_level, tags;
  };
  std::vector<Dir> stack{{*git_dir / "refs", true, false}};
  while (!stack.empty() && seen < kMostRefEntriesLooked) {
    Dir dir = std::move(stack.back());
    stack.pop_back();
    bool empty = true;
    std::error_code it_ec;
    for (stdfs::directory_iterator it(dir.path, it_ec); !it_ec && it != stdfs::directory_iterator(); it.increment(it_ec)) {
      empty = false;
      ++seen;
      std::error_code st_ec;
      const auto st = it->symlink_status(st_ec);
      if (st_ec) continue;
      if (stdfs::is_directory(st)) {
        const bool top = dir.path == *git_dir / "refs";
        stack.push_back({it->path(), top, dir.tags || (top && it->path().filename() == "tags")});
      } else if (dir.tags && stdfs::is_regular_file(st) && ++loose_tags > kMaxLooseRefs) {
        return "loose ref count";
      }
    }
    if (empty && !dir.first_level && !it_ec && ++empty_dirs > kMaxEmptyRefDirs) return "ref directory count";
  }
  return std::nullopt;
}

namespace {

// Whether anything but directories lies below the open directory `dir` (a link is something: git
// would follow it), each entry costing one of `budget`; out of it, there is.
bool holds_more_than_dirs(int dir, size_t& budget) {
  auto names = fs::beneath::names_in(dir);
  if (!names) return true;
  for (const auto& name : *names) {
    if (budget == 0) return true;
    --budget;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return true;
    fs::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || holds_more_than_dirs(sub.get(), budget)) return true;
  }
  return false;
}

}  // namespace

bool refs_to_pack(const stdfs::path& git_dir) {
  // A store keeps its packed-refs behind a link of its own within the git directory.
  const fs::beneath::Root root(git_dir, fs::beneath::Links::InTree);
  try {
    if (auto tags = root.open_dir("refs/tags")) {
      size_t budget = kMostRefEntriesLooked;
      if (holds_more_than_dirs(tags->get(), budget)) return true;
    }
    auto packed = root.read_regular("packed-refs");
    if (!packed) return false;
    for (std::string_view name : packed_ref_names(*packed))
      if (root.status(name)) return true;
  } catch (const fs::beneath::Error&) {
    return true;  // a link or something unreadable in the way: git's own look decides
  }
  return false;
}

size_t prune_empty_ref_dirs(const stdfs::path& git_dir) {
  size_t removed = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(git_dir / "refs", ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    if (stdfs::is_directory(it->symlink_status(st_ec)) && !st_ec) prune_walk(it->path(), true, removed);
  }
  return removed;
}

size_t loosen_packed_refs(const stdfs::path& path, const Options& options) {
  auto git_dir = git_dir_of(path);
  if (!git_dir) return 0;
  // A killed step's refs first: its record is written afresh below.
  finish_loosening(path, options);
  std::string packed;
  try {
    packed = fs::read_file(*git_dir / "packed-refs");
  } catch (const fs::FsError&) {
    return 0;  // nothing packed
  }
  std::vector<std::string> names = packed_names_outside_shared(packed);
  if (names.empty()) return 0;
  // Their values now (a loose file wins over its packed line), then deleted from both places in one
  // transaction that checks each value, then made again as loose files in another, each only where
  // nothing was made meanwhile. git writes no ref whose value stays the same, so a ref leaves
  // packed-refs only by its deletion.
  std::vector<std::string> list = {"for-each-ref", "--format=%(objectname) %(refname)"};
  list.insert(list.end(), names.begin(), names.end());
  std::vector<std::pair<std::string, std::string>> refs;  // (name, id)
  {
    const std::string out = run_git(path, list, {}, options);
    std::set<std::string> wanted(names.begin(), names.end());
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      std::string line = out.substr(start, (nl == std::string::npos ? out.size() : nl) - start);
      start = nl == std::string::npos ? out.size() : nl + 1;
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string name = line.substr(space + 1);
      if (wanted.count(name)) refs.emplace_back(std::move(name), line.substr(0, space));
    }
  }
  if (refs.empty()) return 0;
  std::string deletions, creations;
  for (const auto& [name, id] : refs) {
    deletions += "delete " + name + " " + id + "\n";
    creations += "create " + name + " " + id + "\n";
  }
  // Between the two transactions the refs are in neither place: written down first, so that a
  // kill there leaves them to the next start (finish_loosening) rather than lost. Another
  // program loosening this store's refs now is left to it.
  LooseningRecord record(*git_dir);
  if (!record.write(creations)) return 0;
  auto fail_text = [](const ProcessResult& r) {
    return fmt::format("git exited with {}: {}", exit_status_text(r), last_stderr_lines(r.err));
  };
  const std::vector<std::string> transaction = {"-c", "gc.auto=0", "update-ref", "--stdin"};
  auto deleted = run_raw(path, transaction, {}, deletions, options);
  if (deleted.exit_code != 0) {
    record.done();  // nothing deleted: git's transaction is whole or not at all
    throw GitCliError(fail_text(deleted));
  }
  store_objects::step_reached("loosen-deleted", *git_dir);
  auto created = run_raw(path, transaction, {}, creations, options);
  if (created.exit_code != 0) {
    // One by one, so that one made meanwhile keeps none of the others from coming back.
    std::vector<std::string> lost;
    for (const auto& [name, id] : refs) {
      auto one = run_raw(path, transaction, {}, "create " + name + " " + id + "\n", options);
      if (one.exit_code == 0) continue;
      // Made meanwhile by another writer: that one stands.
      auto now = run_raw(path, {"rev-parse", "--verify", "--quiet", name}, {}, std::nullopt, options);
      if (now.exit_code != 0) lost.push_back(name + " " + id);
    }
    if (!lost.empty()) {
      std::string joined;
      for (const auto& l : lost) joined += (joined.empty() ? "" : ", ") + l;
      cli_log()->error("git refs: {}: refs deleted from packed-refs could not be written back: {}", path.string(),
                       joined);
      throw GitCliError("refs could not be written back: " + joined);
    }
  }
  record.done();
  cli_log()->info("git refs: {}: {} packed ref{} written back loose", path.string(), refs.size(),
                  refs.size() == 1 ? "" : "s");
  return refs.size();
}

size_t finish_loosening(const stdfs::path& path, const Options& options) {
  auto git_dir = git_dir_of(path);
  if (!git_dir) return 0;
  LooseningRecord record(*git_dir);
  auto left = record.left();
  if (!left) return 0;
  size_t written = 0;
  std::vector<std::string> lost;
  size_t at = 0;
  while (at < left->size()) {
    size_t end = left->find('\n', at);
    if (end == std::string::npos) end = left->size();
    const std::string line = left->substr(at, end - at);
    at = end + 1;
    // "create <name> <id>", as the record was written for git's transaction.
    const size_t first = line.find(' '), second = line.rfind(' ');
    if (!line.starts_with("create refs/") || first == second) continue;
    const std::string name = line.substr(first + 1, second - first - 1);
    auto now = run_raw(path, {"rev-parse", "--verify", "--quiet", name}, {}, std::nullopt, options);
    if (now.exit_code == 0) continue;  // written back, or made again since
    auto one = run_raw(path, {"-c", "gc.auto=0", "update-ref", "--stdin"}, {}, line + "\n", options);
    if (one.exit_code == 0) {
      ++written;
    } else {
      lost.push_back(line.substr(first + 1));
    }
  }
  if (!lost.empty()) {
    std::string joined;
    for (const auto& l : lost) joined += (joined.empty() ? "" : ", ") + l;
    cli_log()->error("git refs: {}: refs a killed maintenance deleted could not be written back: {}", path.string(),
                     joined);
    return written;  // the record stays for the next start
  }
  record.done();
  if (written)
    cli_log()->warn("git refs: {}: wrote back {} ref{} a killed maintenance had deleted from packed-refs",
                    path.string(), written, written == 1 ? "" : "s");
  return written;
}

namespace {

MaintenancePass maintain(const stdfs::path& path, const Options& options, const std::string& reason,
                         std::chrono::steady_clock::time_point started);

}  // namespace

namespace {

// Whether the repository's own object directory holds no object at all: no loose one, and no pack
// file (one whose index is not written yet too).
bool holds_no_objects(const stdfs::path& objects) {
  if (!object_dirs::loose_objects(objects).empty()) return false;
  std::error_code ec;
  for (stdfs::directory_iterator it(objects / "pack", ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".pack") return false;
  return !ec || ec == std::errc::no_such_file_or_directory;
}

}  // namespace

void repack_store(const stdfs::path& path, const Options& options) {
  std::vector<std::string> args = {"-c", "gc.auto=0"};
  for (const auto& step : maintenance_steps())
    if (step.front() == "repack") args.insert(args.end(), step.begin(), step.end());
  auto git_dir = git_dir_of(path);
  // With nothing of its own (the program keeps every object in the shared history or a session's
  // directory until the user's own git writes some) the repack of its own objects would write
  // nothing, after walking every session's history to find that out.
  if (git_dir && holds_no_objects(*git_dir / "objects")) return;
  if (!git_dir || !store_objects::has_shared_history(*git_dir) || !store_objects::names_sessions(*git_dir)) {
    run_git(path, args, {}, options);
    return;
  }
  // Its list of packs for the dumb transports would land in the view of the store's objects.
  args.insert(args.begin() + 2, {"-c", "repack.updateServerInfo=false"});
  // Through the store's own alternates git would look in each session's directory for every
  // object. A session's write after the view was made (a checkpoint beside the maintenance, its
  // ref moved to objects the view lacks) fails the run, which removes nothing: again, with a view
  // made again, twice at most (the steps that add objects go on beside it).
  for (int attempt = 0;; ++attempt) {
    try {
      store_objects::SessionsView view(*git_dir);
      run_git(path, args, view.git_env(), options);
      return;
    } catch (const GitCliError& e) {
      if (attempt >= 2) throw;
      cli_log()->info("git maintenance: {}: the repack is tried again: {}", path.string(), e.what());
    }
  }
}

namespace {

// Removes the store's sessions forgotten past git's prune expiry, whenever there are any.
void remove_expired_sessions(const stdfs::path& path) {
  // A look at their directories when there is none.
  if (auto git_dir = git_dir_of(path); git_dir && store_objects::has_expired(*git_dir)) {
    try {
      if (size_t n = store_objects::remove_expired(*git_dir))
        cli_log()->info("git maintenance: {} removed {} forgotten session director{}", path.string(), n,
                        n == 1 ? "y" : "ies");
    } catch (const Error& e) {
      cli_log()->warn("git maintenance: {}: forgotten sessions stay: {}", path.string(), e.message());
    }
  }
}

// A whole pass, its start recorded for the hour's wait.
MaintenancePass run_pass(const stdfs::path& path, const Options& options, const std::string& reason) {
  using clock = std::chrono::steady_clock;
  auto started = clock::now();
  {
    std::lock_guard lock(last_run_mutex());
    last_run()[path] = started;
  }
  // In the background, which the git it starts inherits: a foreground step beside it (a first
  // checkpoint of many files while a session's packing runs) gets the cores first.
  MaintenancePass pass;
  helper_threads::run_in_background([&] {
    Options background = options;
    background.background = true;
    pass = maintain(path, background, reason, started);
  });
  return pass;
}

}  // namespace

void run_maintenance_if_needed(const stdfs::path& path, const Options& options) {
  if (!program_for(options)) return;
  // Sessions forgotten past git's prune expiry go at once, not an hour later with the rest.
  remove_expired_sessions(path);
  {
    std::lock_guard lock(last_run_mutex());
    auto it = last_run().find(path);
    if (it != last_run().end() && std::chrono::steady_clock::now() - it->second < kMaintenanceInterval) return;
  }
  auto reason = needs_maintenance(path);
  if (!reason) return;
  run_pass(path, options, *reason);
}

MaintenancePass run_maintenance_pass(const stdfs::path& path, const Options& options, const std::string& reason) {
  if (!program_for(options)) return {};
  remove_expired_sessions(path);
  return run_pass(path, options, reason);
}

namespace {

// Which of the store's sessions are idle, as their last packing left them (most of a store's, each
// a few system calls): looked at on threads of the pass's own, which share its lower priority,
// each waiting now and then while a foreground step lasts (`go_on`; false: the rest are left).
std::vector<char> idle_sessions(const stdfs::path& git_dir,
                                const std::vector<std::pair<std::string, stdfs::path>>& sessions,
                                const std::function<bool()>& go_on) {
  std::vector<char> idle(sessions.size(), 0);
  constexpr size_t kLookers = 4, kLeastEach = 16;
  const size_t lookers = std::min(kLookers, std::max<size_t>(1, sessions.size() / kLeastEach));
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto look = [&] {
    for (size_t i; !stopped && (i = next.fetch_add(1)) < sessions.size();) {
      if (i % 16 == 0 && !go_on()) {
        stopped = true;
        break;
      }
      try {
        idle[i] = store_objects::session_idle(git_dir, sessions[i].first);
      } catch (...) {
        idle[i] = 0;  // its packing looks again
      }
    }
  };
  std::vector<std::thread> others;
  for (size_t t = 1; t < lookers; ++t) {
    try {
      others.emplace_back(look);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one looks at the rest
    }
  }
  look();
  for (auto& t : others) t.join();
  return idle;
}

// What each step of a pass took, said at the pass's end (debug): where a pass's time goes.
class StepTimes {
 public:
  void mark(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    text_ += fmt::format("{}{} {:.1f} ms", text_.empty() ? "" : ", ", step,
                         std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

MaintenancePass maintain(const stdfs::path& path, const Options& options, const std::string& reason,
                         std::chrono::steady_clock::time_point started) {
  using clock = std::chrono::steady_clock;
  StepTimes times;

  if (auto git_dir = git_dir_of(path)) {
    size_t removed = prune_empty_ref_dirs(*git_dir);
    if (removed > 0)
      cli_log()->info("git maintenance: {} removed {} empty ref director{}", path.string(), removed,
                      removed == 1 ? "y" : "ies");
  }
  std::vector<std::string> failures;
  times.mark("empty ref directories");
  if (!may_go_on(path)) return {};
  // What a user's `git pack-refs --all` packed goes back loose first: pack-refs keeps packed what
  // it finds packed.
  try {
    loosen_packed_refs(path, options);
  } catch (const GitCliError& e) {
    failures.push_back(fmt::format("loosen packed refs: {}", e.what()));
  }
  times.mark("loosening");
  // The program's own object directories: each session's loose objects packed in its directory
  // (without what the shared history holds), so are the store's handles' own writes, the shared
  // history's packs into one, the sessions forgotten past git's prune expiry removed. Each removal
  // under the store's lock, as every step that moves their objects, taken by each step for itself:
  // a session's packing writes its pack first without it, so that no foreground step waits for
  // every session's packing; the store's own objects below are git's, repacked as the user's gc
  // would.
  if (auto git_dir = git_dir_of(path)) {
    const auto sessions = session_object_dirs(*git_dir);
    const std::vector<char> idle = idle_sessions(*git_dir, sessions, [&] { return may_go_on(path); });
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (idle[i]) continue;
      const std::string& sid = sessions[i].first;
      if (!may_go_on(path)) return {};
      try {
        store_objects::pack_session(*git_dir, sid);
      } catch (const Error& e) {
        failures.push_back(fmt::format("session {} objects: {}", sid, e.message()));
      }
    }
    times.mark("sessions' packing");
    if (!may_go_on(path)) return {};
    try {
      store_objects::pack_program_objects(*git_dir);
    } catch (const Error& e) {
      failures.push_back(fmt::format("the program's objects: {}", e.message()));
    }
    times.mark("the program's objects");
    if (!may_go_on(path)) return {};
    try {
      store_objects::StoreLock lock(*git_dir, "the maintenance's packing");
      store_objects::step_reached("maintenance", *git_dir);
      try {
        store_objects::pack_shared(*git_dir, kMaxPacks);
      } catch (const Error& e) {
        failures.push_back(fmt::format("shared objects: {}", e.message()));
      }
      store_objects::remove_expired(*git_dir);
    } catch (const Error& e) {
      failures.push_back(fmt::format("store lock: {}", e.message()));
    }
    times.mark("shared history");
  }
  const auto store_git_dir = git_dir_of(path);
  for (const auto& step : maintenance_steps()) {
    if (!may_go_on(path)) return {};
    std::vector<std::string> args = {"-c", "gc.auto=0"};
    args.insert(args.end(), step.begin(), step.end());
    try {
      if (step.front() == "repack") {
        repack_store(path, options);
      } else if (step.front() == "pack-refs" && store_git_dir && !refs_to_pack(*store_git_dir)) {
        // Nothing it packs: it would read every loose ref (each session's too) to write the same
        // packed-refs again.
      } else {
        run_git(path, args, {}, options);
      }
    } catch (const GitCliError& e) {
      failures.push_back(fmt::format("{}: {}", step.front(), e.what()));
    } catch (const Error& e) {
      failures.push_back(fmt::format("{}: {}", step.front(), e.message()));
    }
    times.mark(step.front());
  }
  if (!may_go_on(path)) return {};
  try {
    write_shared_commit_graph(path, options);
  } catch (const GitCliError& e) {
    failures.push_back(fmt::format("commit-graph: {}", e.what()));
  }
  times.mark("commit-graph");
  cli_log()->debug("git maintenance: {} steps: {}", path.string(), times.text());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
  if (!failures.empty()) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i ? ", " : "") + failures[i];
    cli_log()->warn("git maintenance: {} finished in {}ms (trigger: {}) with step failures: {}", path.string(), ms,
                    reason, joined);
  } else {
    cli_log()->info("git maintenance: {} completed in {}ms (trigger: {})", path.string(), ms, reason);
  }
  if (auto still = needs_maintenance(path))
    cli_log()->warn("git maintenance: {} still degraded after maintenance pass ({}); will retry within {} minutes",
                    path.string(), *still, 60);
  return {std::chrono::milliseconds(ms), failures.empty()};
}

}  // namespace

}  // namespace git_cli
}  // namespace vornelith::environment
