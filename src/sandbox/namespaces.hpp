#pragma once
// The namespaces a sandboxed agent runs in, where the system lets an unprivileged user make them:
// its own user and mount namespaces, in which the user's runtime directory and the display
// servers' socket directories are hidden, /tmp and /dev/shm are empty tmpfs of its own (with the
// granted paths below /tmp bound back in), /dev/pts is a devpts instance of its own, the
// linked worktree's git links are read-only and its store's shared git directory shows only what
// its git reads; its own network namespace, which reaches only the
// egress proxy and the profile's loopback ports through bridges (and into which the development
// server's ports are bridged from the host); and its own PID namespace with its own /proc. The
// user's uid and gid map to themselves, never to root.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/profile.hpp"

namespace vornelith::sandbox::ns {

// The parts of the confinement, as `get_sandbox_status` and the launcher's warning name the ones
// left open.
inline constexpr std::string_view kPartTcp = "tcp";
inline constexpr std::string_view kPartUdp = "udp";
inline constexpr std::string_view kPartAbstractSockets = "abstract_unix_sockets";
inline constexpr std::string_view kPartPathnameSockets = "pathname_unix_sockets";
inline constexpr std::string_view kPartSignals = "signals";
inline constexpr std::string_view kPartProcesses = "processes";  // other processes under /proc
inline constexpr std::string_view kPartTmp = "tmp";              // the shared /tmp and /dev/shm
inline constexpr std::string_view kPartGitLinks = "git_links";   // the worktree's .git, commondir, gitdir, config.worktree

struct Layout {
  bool mount = false;    // user and mount namespaces
  bool network = false;  // own network namespace with bridges to the proxy and loopback ports
  bool pid = false;      // own PID namespace
  bool operator==(const Layout&) const = default;
};

// The namespaces a launch with these rights uses when namespaces can be made (none otherwise).
Layout layout_for(const landlock::AbiRights& rights, bool namespaces);

// The parts that neither Landlock at these rights nor the namespaces close, in a fixed order. With
// the namespaces only the pathname sockets outside the hidden directories stay open, below ABI 9.
std::vector<std::string> unconfined_parts(const landlock::AbiRights& rights, bool namespaces);

// The directories and sockets hidden from the agent: the runtime directory of `uid`
// ("/run/user/<uid>", where the session bus, the Wayland sockets and this program's
// single-instance socket live), the X11 and ICE socket directories, tmux's sockets, then the profile's
// `hidden_paths`. A path that holds or is a path the profile grants stays visible.
std::vector<std::string> paths_to_hide(const LaunchProfile& profile, uid_t uid);

// The granted paths that lie below /tmp (the profile's own, its shared git directory, `home` and
// the store's home) and the program to run (`command`, when it is a path), bound into the private
// /tmp; none inside another of them.
std::vector<std::string> paths_kept_in_tmp(const LaunchProfile& profile, const std::string& home,
                                           const std::string& command = {});

// A linked worktree's links to its git directories, made read-only so that the agent cannot point
// them elsewhere: the worktree's ".git" file and the git directory's "commondir" and "gitdir"; and
// the git directory's own configuration, "config.worktree", which git there reads where the
// store's configuration sets extensions.worktreeConfig. Named at the entry's place: once the
// worktrees are covered these are the files of what is shown there (the agent's own git
// directory, worktree_entries). Nothing for any other worktree.
std::vector<std::string> git_links(const LaunchProfile& profile);
// Makes "config.worktree" (empty) where there is none in what the namespace shows at the entry's
// place, for its cover to lie on; nothing for any other worktree. Throws NamespaceError.
void make_entry_config(const LaunchProfile& profile);
// A true linked worktree's shared `worktrees/` directory and the worktree's own entry in it: the
// namespace covers the one and binds at the entry's place what the agent's git works on, so the
// agent reads no other session's index or objects there. That is the agent's own git directory
// where the program made one (landlock::agent_entry_dir), else the entry itself. None for any
// other layout.
struct WorktreeEntries {
  std::string dir;    // `worktrees/`
  std::string entry;  // the worktree's entry in it
  std::string shown;  // what is bound there
};
std::optional<WorktreeEntries> worktree_entries(const LaunchProfile& profile);

// A true linked worktree's shared git directory and what of it the agent's git reads there, bound
// onto a tmpfs that covers it: the directories `refs`, `worktrees` (both covered again below),
// `hooks` and the shared history's view `vornelith-shared`, live; the files `HEAD`,
// `packed-refs`, `shallow` and `info/exclude`, `attributes` and `grafts` as they are at the
// launch (a file bound at its own place would come loose when the user's git renames another over
// it, and show the new one); `config` the profile's `store_config`, a copy without credentials
// (empty without one); `objects` an empty directory once the view holds the shared history itself
// (its `pack` a directory, no link left there), else bound whole. Nothing else: the
// checkout's index, logs, stash and other sessions' leftovers stay out. Those present now only;
// none for any other layout.
struct CommonCover {
  std::string dir;
  // (what is bound, its path below `dir`)
  std::vector<std::pair<std::string, std::string>> keep;
  std::vector<std::string> empty_dirs;  // below `dir`
  std::string config;                   // bound at `dir`/config; empty: an empty file there
};
std::optional<CommonCover> common_cover(const LaunchProfile& profile);

// A true linked worktree's shared `refs/` directory and what of it the session's agent reads: the
// shared ref directories and the session's own (store_refs.hpp; the session is its entry's name),
// those there now. The namespace covers the one and binds the others back, so the agent's git
// lists no other session's refs, nor a fetch's or a push's. None for any other layout.
struct RefCover {
  std::string dir;
  // (what is bound, where below `dir`): a session's own directory lies outside, behind a link.
  std::vector<std::pair<std::string, std::string>> keep;
};
std::optional<RefCover> ref_cover(const LaunchProfile& profile);

// A directory of the home whose closed settings places (files, and directories such as conda's
// `condarc.d/` or a Gradle distribution's `init.d/`) the namespace shows as absent: a tool that
// reads one at every run and stops on a refusal (Maven's global `settings.xml`, Gradle's, conda's)
// then runs as without it. The directory is covered by a read-only tmpfs holding its other entries
// as they are at the launch (directories and files bound, links made again).
struct HiddenEntries {
  std::string dir;
  std::vector<std::string> names;  // entries of `dir`
};
// The closed files among `closed` (launcher::toolchain_credential_files) by their directories, for
// each directory that is one (no link on the way) below `home`; sorted, so a directory comes before
// the ones below it.
std::vector<HiddenEntries> hidden_entries(const std::vector<std::filesystem::path>& closed, const std::string& home);

// What the mount namespace changes besides the namespaces themselves.
struct Walls {
  std::vector<std::string> hide;          // paths_to_hide
  std::vector<std::string> keep_in_tmp;   // paths_kept_in_tmp
  std::vector<std::string> read_only;     // git_links
  std::optional<CommonCover> common;                              // common_cover
  std::optional<WorktreeEntries> worktrees;                       // worktree_entries
  std::optional<RefCover> refs;                                   // ref_cover
  std::vector<HiddenEntries> hidden;                              // hidden_entries
  std::vector<uint16_t> ports;            // bridged out: listened on inside, connected outside
  std::vector<uint16_t> inbound_ports;    // bridged in: listened on outside, connected inside
};

// Why the sandbox's namespaces cannot be made, as the launcher's probe and the status name it.
inline constexpr std::string_view kCauseNoUserNamespaces = "no_user_namespaces";  // none can be made
inline constexpr std::string_view kCauseAppArmor = "apparmor";        // made, but AppArmor holds it back
inline constexpr std::string_view kCauseRestricted = "restricted";    // made, but with no rights in it
// Where AppArmor says whether it restricts unprivileged user namespaces ("1": it does).
inline constexpr const char* kAppArmorRestrictFile = "/proc/sys/kernel/apparmor_restrict_unprivileged_userns";

struct NamespaceProbe {
  bool available = false;
  std::string cause;   // one of the causes above; empty when available
  std::string detail;  // the cause in words; empty when available
  bool operator==(const NamespaceProbe&) const = default;
};

// The cause of a refusal: `made` whether the user namespace itself was made (then the mounts,
// the id maps or the limit inside it were refused), `apparmor_file` what AppArmor says.
NamespaceProbe refusal_cause(bool made, const std::string& apparmor_file = kAppArmorRestrictFile);

// Whether this process may make a user namespace with a mount namespace, map its ids, mount in it
// a tmpfs and a devpts instance of its own and allow no user namespace below it (tried in a
// child, so nothing changes here), and why not. Never fails.
NamespaceProbe probe_namespaces(const std::string& apparmor_file = kAppArmorRestrictFile);
bool user_namespaces_available();

// The system would not make the namespaces: the launch goes on with Landlock alone.
class NamespacesRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Setting up the namespaces failed part-way: the launch must not go on.
class NamespaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The namespaces as made: with a network namespace, a listener inside it for each bridged port
// and the line to the connector, a process left in the outer network namespace that connects to
// those ports on the agent's behalf.
struct Entered {
  Layout layout;
  std::vector<std::pair<uint16_t, fs::UniqueFd>> listeners;
  // The ports bridged in, the namespace's TCP tables that say whether a server inside listens on
  // one, and the listeners on the host's 127.0.0.1 held while one does.
  std::vector<uint16_t> inbound_ports;
  fs::UniqueFd tcp_tables[2] = {fs::UniqueFd(-1), fs::UniqueFd(-1)};
  std::vector<std::pair<uint16_t, fs::UniqueFd>> inbound;
  fs::UniqueFd connector{-1};
  pid_t connector_pid = -1;
};

// Makes the namespaces of `layout` for this (single-threaded) process, maps the uid and gid to
// themselves, allows no user namespace below its own (user.max_user_namespaces 0), hides `walls.hide`, gives it its own /tmp, /dev/shm and devpts, makes `read_only`
// read-only, and with a network namespace brings up its loopback and listens on `ports` inside.
// `confine_connector` confines the connector before it serves (it exits on a throw). Throws
// NamespacesRefused when the system forbids a user namespace, NamespaceError otherwise.
Entered enter(const Layout& layout, const Walls& walls, const std::function<void()>& confine_connector);

// With a PID namespace: runs `command` as the child of a small init (the namespace's first
// process, which reaps and hands SIGTERM and SIGHUP on; SIGQUIT kills it, and the namespace with
// it: the terminal force-ended), bridges the listeners' connections to
// the connector until the init ends, and while a server inside listens on an inbound port, has the
// connector listen on it outside (a port taken there is warned about once) and bridges what
// connects there to the server, and returns its exit status (128 + the signal when the
// command was killed). `confine` confines the init (after it mounted its own /proc) and this
// process; when it throws, its message goes to standard error and the status is 1. Once `program`
// (supervision::watch_parent) is readable the program that started the launcher has ended: it
// returns 1 at once, and the namespace ends with this process.
int supervise(Entered& entered, const std::vector<std::string>& command, const std::function<void()>& confine,
              int program);

}  // namespace vornelith::sandbox::ns
