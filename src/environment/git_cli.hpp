#pragma once
// The git program driver. Nearly all git work runs in process through libgit2; fetching from
// remotes and the maintenance of repositories that collect many refs and packs run the installed
// `git` program instead, through the git door (git_door.hpp), with a fixed environment (no
// prompts, the guard hook's marker), a hard time-out and a credential helper that answers from a
// private file, so the token never appears in an argument vector, an environment or a log line.
//
// GitRemoteAuth, the credentials of one remote operation, lives here because both the git
// program and libgit2's credentials callback (git_credentials.hpp) use it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornelith::environment {

// The credentials of one remote operation, built from the project's account. No credentials at
// all (no account linked) is a valid case; operations then run without a token.
struct GitRemoteAuth {
  std::string token;             // sent as the password, never logged
  bool bitbucket_oauth = false;  // a Bitbucket account connected through OAuth
  // The account's host ("github.com", "git.example.com:8443"). The token is offered only to
  // https URLs on this host: never to another host, plain http, or a submodule elsewhere.
  std::string host;
  // When set, the project's clone URL: the token then also goes only to a URL with this URL's
  // scheme, host and port, so a remote URL that drifted from the project's (any program of the
  // user can rewrite a repository's configuration) gets nothing. Set but empty matches nothing.
  std::optional<std::string> clone_url = std::nullopt;
};

// The host whose presence anywhere in a remote URL selects the Bitbucket user names.
inline constexpr const char* kBitbucketHost = "bitbucket.org";

// The user name that goes with a token: "x-token-auth" (Bitbucket OAuth) or
// "x-bitbucket-api-token-auth" for Bitbucket URLs, "x-access-token" for any other.
std::string token_user_name(const std::optional<std::string>& url, bool bitbucket_oauth);

// Whether a web address's "host[:port]" (an IPv6 host in brackets) is on an account's host of the
// same form: the hosts equal but for letter case, and the ports equal, none counting as https's
// 443. The one rule for every match of an account to a remote.
bool on_account_host(std::string_view account_host, std::string_view hostport);

// Whether `auth`'s token may be offered for `url`: the scheme is https and the URL's host and port
// are on the account's host (on_account_host).
bool token_applies_to(std::string_view url, const GitRemoteAuth& auth);

// The URL with its user name and password removed ("https://host/path"), for logs.
std::string redact_url(std::string_view url);
// Every "scheme://user:pw@host..." inside a text (a failure text, git's standard error) with its
// user info removed.
std::string redact_urls_in_text(std::string_view text);

namespace git_cli {

inline constexpr std::chrono::seconds kDefaultTimeout{600};

// How the driver runs git; the defaults are what the application uses. Tests replace the
// program (a fake script), the time-out's clock, or both.
struct Options {
  // The git program; nullopt asks git_binary(). An empty path means "no git program".
  std::optional<std::filesystem::path> program;
  std::chrono::seconds timeout = kDefaultTimeout;
  // The clock the time-out is measured on; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // fetch: all ref updates in one transaction ("--atomic"), so a repository's
  // reference-transaction hook runs once for the fetch instead of once per ref.
  bool atomic_fetch = false;
  // fetch: the objects received are written into `write` (GIT_OBJECT_DIRECTORY) and not into the
  // repository's own object directory, which is then read as the alternate `read`.
  struct Quarantine {
    std::filesystem::path write;
    std::filesystem::path read;
  };
  std::optional<Quarantine> quarantine;
  // Background work (the maintenance): not started once the program is ending.
  bool background = false;
};

// A failed git run; what() is one of "git binary not found", "failed to spawn git: {}",
// "git timed out after {}s", "git exited with {}: {}".
class GitCliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The git program: the first "git" on PATH, else /usr/bin/git, else none (a warning is logged
// once). Resolved on first use and kept for the life of the process.
std::optional<std::filesystem::path> git_binary();

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Runs `git -C dir <the door's options> args...` (the layout git_door::program_run names, or a
// GitCliError with its refusal) with the environment plus GIT_TERMINAL_PROMPT=0,
// VORNELITH_GIT_SHIM_INVOKED=1, GIT_SSH_COMMAND="ssh -o BatchMode=yes" when the environment has
// none, then `env` (which may override any of them). Standard input is empty; standard output
// is returned; standard error is drained while waiting and its last three lines, joined with
// "; ", make the failure text.
std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args, const EnvPairs& env = {},
                    const Options& options = {});
// The same with `input` on standard input (an object list for pack-objects).
std::string run_git_input(const std::filesystem::path& dir, const std::vector<std::string>& args, std::string input,
                          const EnvPairs& env = {}, const Options& options = {});

// The argument list of a fetch (after "-C dir" and the door's options). `url` is the remote's URL
// as the caller read and checked it: with refspecs, git fetches from it and not from whatever the
// remote's name resolves to; it chooses the token user name and the URL rewrite. The token goes
// only to a credential request for that URL's https host, answered from `credential_file`, which
// the caller fills with `credentials` (empty when no token is due). Options can never be smuggled
// in through a remote name, refspec or URL.
struct FetchCommand {
  std::vector<std::string> args;
  std::string credentials;  // "username=...\npassword=...\n"
};
FetchCommand fetch_command(const std::string& remote, const std::optional<std::string>& url,
                           const std::vector<std::string>& refspecs, bool prune,
                           const std::optional<GitRemoteAuth>& auth, bool atomic = false,
                           const std::filesystem::path& credential_file = {});

// Fetches into the repository at `dir`: from `url` with `refspecs`, or `remote` with its own
// refspecs when either is missing. A token due goes through a 0600 file in the data directory,
// removed when the run ends.
void fetch(const std::filesystem::path& dir, const std::string& remote, const std::optional<std::string>& url,
           const std::vector<std::string>& refspecs, bool prune, const std::optional<GitRemoteAuth>& auth,
           const Options& options = {});

// The refs `url` advertises whose names match one of the patterns (git ls-remote --refs), as
// (name, id in hex), with the credentials of a fetch.
std::vector<std::pair<std::string, std::string>> ls_remote(const std::filesystem::path& dir, const std::string& url,
                                                           const std::vector<std::string>& patterns,
                                                           const std::optional<GitRemoteAuth>& auth,
                                                           const Options& options = {});

// What the user's own credential helpers answer for `url` (git credential fill, never
// prompting); nullopt when they have nothing, or the git program is missing or fails.
struct UserPass {
  std::string username;
  std::string password;
};
std::optional<UserPass> credential_fill(const std::filesystem::path& dir, const std::string& url,
                                        const std::optional<std::string>& username, const Options& options = {});

// ----- repository maintenance ------------------------------------------------------------------

// Why a repository (a working-tree root or a bare repository) needs maintenance: "pack count",
// "session objects" (a session's directory of a store holds many loose objects or packs),
// "missing commit-graph", "ref directory count" (empty ref directories it would remove) or "loose
// ref count" (loose tags, which it packs); nullopt when healthy.
std::optional<std::string> needs_maintenance(const std::filesystem::path& path);

// Removes empty directories below the first level of `git_dir`/refs; returns how many.
size_t prune_empty_ref_dirs(const std::filesystem::path& git_dir);

// Whether the maintenance's `pack-refs --prune` (without --all) would pack anything: a loose tag
// (anything but a directory below refs/tags), or a packed ref with a loose file of its own. A link
// below refs/tags, or one on the way out of the git directory, counts as something to pack (git's
// own look decides).
bool refs_to_pack(const std::filesystem::path& git_dir);

// Every ref of the program's own namespaces (refs/vornelith/, refs/vornelith-push/) that the
// repository's packed-refs holds outside the shared ref directories (store_refs.hpp: a session's,
// a fetch's, a push's) written back as a loose ref, its value kept; the user's own refs are left:
// deleted and made again through git's own update-ref, each step checking the value it found.
// Returns how many. Throws GitCliError when git fails (a ref it deleted and cannot write back is
// logged by name and id).
size_t loosen_packed_refs(const std::filesystem::path& path, const Options& options = {});
// What a loosening killed between its deletion and its writing back left (its record, beside the
// sessions' directories): each ref it names that is gone is made again with the value it had.
// Returns how many. At a start, before the store's refs are read.
size_t finish_loosening(const std::filesystem::path& path, const Options& options = {});

// Removes the store's sessions forgotten past git's prune expiry (store_objects::remove_expired)
// whenever there are any. When the repository needs it and no pass for this path started within
// the hour: prunes empty
// ref directories, writes packed refs outside the shared directories back loose, packs each
// session's objects in its own directory (store_objects::pack_session), then runs pack-refs
// (without --all: only tags and what is packed already), repack (-l: what the sessions'
// directories hold stays there), prune and a commit-graph of the commits the shared refs reach.
// Never fails; reports through the log only.
void run_maintenance_if_needed(const std::filesystem::path& path, const Options& options = {});

// What one pass did: how long it took, and whether it ran every step and each completed (a pass
// the program's end cut short did not).
struct MaintenancePass {
  std::chrono::milliseconds took{0};
  bool completed = false;
};
// A whole pass of that maintenance now, whether or not the hour has passed and the repository
// needs it, logged with `reason` as its trigger (the test setting that asks for passes).
MaintenancePass run_maintenance_pass(const std::filesystem::path& path, const Options& options,
                                     const std::string& reason);

// The maintenance's repack of a repository's own objects (`repack -A -d -l`): in a store whose
// alternates name sessions' directories, through one alternate standing for them all
// (store_objects::SessionsView), made under the store's lock and read under its repack lock.
// Throws GitCliError when git fails, Error::git when the view cannot be made (another process's
// repack of the store runs).
void repack_store(const std::filesystem::path& path, const Options& options = {});

}  // namespace git_cli
}  // namespace vornelith::environment
