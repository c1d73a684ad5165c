#include "sandbox/launcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/store_refs.hpp"
#include "common/paths.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/launcher_record.hpp"
#include "sandbox/namespaces.hpp"
#include "sandbox/seccomp.hpp"
#include "sandbox/supervision.hpp"
#include "sandbox/terminal_peers.hpp"

namespace vornelith::sandbox::launcher {

namespace {

void print_line(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
}

// HOME alone: the user database would be read through NSS modules, libraries loaded before the
// launcher confines itself. Without HOME, no home rule.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return std::nullopt;
}

// What of the home the agent may read and run: the profile's home paths, each around the
// credential stores, our own data (database, its key), the other sessions' worktrees and the
// other projects' checkouts. Nothing else of the home is open.
// `listed`: the directories opened entry by entry, which may be listed.
std::vector<std::string> readable_home_entries(const LaunchProfile& profile, std::vector<std::string>* listed) {
  auto home = home_directory();
  if (!home) return {};
  return landlock::open_paths(profile.home_paths, *home,
                              closed_home_paths(*home, profile.store_home, profile.closed_paths, profile.home_paths),
                              toolchain_settings_dirs(*home, profile.home_paths), listed);
}

// A tool directory of the profile (an agent search directory such as ~/.local/share/pnpm) that lies
// in a toolchain tree of the home is opened by the home rule instead, so that the credential files
// closed there stay closed: a rule of its own would open it whole.
void hand_toolchain_dirs_to_home_rule(LaunchProfile& profile) {
  auto home = home_directory();
  if (!home) return;
  const std::vector<std::string> trees = home_toolchain_paths(*home);
  auto in_tree = [&](const std::string& dir) {
    const std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
    return std::any_of(trees.begin(), trees.end(), [&](const std::string& tree) {
      auto rel = p.lexically_relative(tree);
      return !rel.empty() && *rel.begin() != "..";
    });
  };
  std::vector<std::string> kept;
  for (auto& dir : profile.tool_dirs) (in_tree(dir) ? profile.home_paths : kept).push_back(std::move(dir));
  profile.tool_dirs = std::move(kept);
}

// Where the rules apply: with the mount namespace /run is granted whole (the runtime directory is
// hidden there); without it, every entry of /run but the runtime directories the profile and the
// launcher know of.
landlock::Surroundings surroundings(const LaunchProfile& profile, bool own_mounts,
                                    const std::vector<std::string>& listed_dirs) {
  landlock::Surroundings where;
  where.own_mounts = own_mounts;
  where.listed_dirs = listed_dirs;
  if (!own_mounts) {
    std::vector<std::filesystem::path> runtime;
    for (const auto& p : ns::paths_to_hide(profile, ::geteuid()))
      if (p.starts_with("/run/")) runtime.emplace_back(p);
    where.run_entries = landlock::home_read_entries("/run", runtime);
  }
  for (int fd = 0; fd <= 2; ++fd)
    if (::isatty(fd)) where.terminals.push_back("/proc/self/fd/" + std::to_string(fd));
  return where;
}

// Why the opened profile cannot be trusted, or nothing.
std::optional<std::string> untrusted_because(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::generic_category().message(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "not owned by this user";
  if ((st.st_mode & 07777) != 0600) return fmt::format("mode {:04o}, not 0600", st.st_mode & 07777);
  return std::nullopt;
}

// Confines this process for good; a kernel without Landlock only earns a warning. The last of
// the launcher's own steps that may make namespaces lies before this: from here on neither it nor
// what it starts makes or enters a user namespace.
void confine(const landlock::RulePlan& plan) {
  try {
    if (landlock::restrict_self(plan) == landlock::Enforcement::NotEnforced)
      print_line("Warning: Landlock sandbox not enforced by kernel");
  } catch (const landlock::LandlockError& e) {
    throw LaunchError(std::string("Failed to apply Landlock rules: ") + e.what());
  }
  try {
    seccomp::install(seccomp::user_namespace_refusals());
  } catch (const seccomp::SeccompError& e) {
    throw LaunchError(std::string("Failed to refuse user namespaces: ") + e.what());
  }
}

// Without its own mounts the agent's git reads the session's repository through a common directory
// of its own (landlock::agent_common_dir), the store's `config` being closed to it: its
// GIT_COMMON_DIR; and it works in a git directory of its own (landlock::agent_entry_dir), the
// store's entry (which the worktree's `.git` names, and the user's git reads) being the program's:
// its GIT_DIR, with the worktree its GIT_WORK_TREE. The git shim takes all three away from a
// command working in another repository. A run that names its git directory itself (repo_git's
// view) is left as it is.
void name_agent_git_dirs(const LaunchProfile& profile) {
  if (std::getenv("GIT_DIR") || std::getenv("GIT_COMMON_DIR")) return;
  auto set = [](std::string_view name, const std::string& value) {
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
  };
  if (auto dir = landlock::agent_common_dir(profile)) {
    set("GIT_COMMON_DIR", dir->string());
    set(store_refs::kAgentCommonDirVariable, dir->string());
    set(store_refs::kAgentEntryVariable, profile.git_dir);
  }
  if (auto own = landlock::agent_entry_dir(profile)) {
    set("GIT_DIR", own->string());
    set("GIT_WORK_TREE", profile.worktree_path);
    set(store_refs::kAgentGitDirVariable, own->string());
    set(store_refs::kAgentWorkTreeVariable, profile.worktree_path);
    set(store_refs::kAgentEntryVariable, profile.git_dir);
  }
}

// The ABI the rules are made for: the kernel's, or the one asked for when that is lower.
std::optional<uint32_t> chosen_abi(const std::optional<uint32_t>& asked) {
  std::optional<uint32_t> kernel = landlock::abi_version();
  if (asked && (!kernel || *asked < *kernel)) return asked;
  return kernel;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

[[noreturn]] void exec_command(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  int err = errno;
  print_line("Failed to exec " + command.front() + ": " + std::generic_category().message(err));
  std::exit(1);
}

}  // namespace

std::variant<Invocation, std::string> parse_args(const std::vector<std::string>& args) {
  auto from = args.empty() ? args.end() : args.begin() + 1;
  if (auto probe = std::find(from, args.end(), "--probe");
      probe != args.end() && probe < std::find(from, args.end(), "--")) {
    Invocation inv;
    inv.probe = true;
    return inv;
  }
  auto profile_flag = std::find(from, args.end(), "--profile");
  auto separator = std::find(from, args.end(), "--");
  // The "--" must come after the profile path; a "--" right after "--profile" is that path.
  if (profile_flag == args.end() || profile_flag + 1 == args.end() || separator == args.end() ||
      separator <= profile_flag + 1)
    return std::string(kUsage);
  if (separator + 1 == args.end()) return std::string("No command specified after --");
  Invocation inv;
  inv.profile_path = *(profile_flag + 1);
  inv.command.assign(separator + 1, args.end());
  for (auto it = from; it < separator; ++it) {
    if (it == profile_flag + 1) continue;
    if (*it == "--no-namespaces") inv.namespaces = false;
    if (*it == "--abi" && it + 1 < separator) {
      auto abi = landlock::parse_abi_text(*(it + 1));
      if (!abi || *abi == 0) return std::string(kUsage);
      inv.abi = abi;
    }
    if (*it == "--parent" && it + 1 < separator) {
      char* end = nullptr;
      const long pid = std::strtol((it + 1)->c_str(), &end, 10);
      if (!end || *end || pid <= 1 || pid > INT32_MAX) return std::string(kUsage);
      inv.parent = static_cast<pid_t>(pid);
    }
    if (*it == "--record" && it + 1 < separator) inv.record_dir = *(it + 1);
  }
  return inv;
}

std::vector<std::string> home_toolchain_paths(const std::filesystem::path& home) {
  std::vector<std::string> out;
  for (std::string_view entry : kHomeToolchainPaths) out.push_back((home / entry.substr(2)).string());
  return out;
}

namespace {

namespace stdfs = std::filesystem;

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// The directories `pattern` names below `home` now, "*" standing for each directory of its place.
std::vector<stdfs::path> matching_dirs(const stdfs::path& home, std::string_view pattern) {
  std::vector<stdfs::path> at{home};
  for (const auto& part : stdfs::path(pattern)) {
    std::vector<stdfs::path> next;
    for (const auto& dir : at) {
      if (part != "*") {
        if (is_dir(dir / part)) next.push_back(dir / part);
        continue;
      }
      std::error_code ec;
      for (stdfs::directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec))
        if (is_dir(it->path())) next.push_back(it->path());
    }
    at = std::move(next);
  }
  return at;
}

// The roots the credential names are looked for at: the trees, the other opened directories and
// the versions' roots, each once.
std::vector<stdfs::path> toolchain_places(const stdfs::path& home, const std::vector<std::string>& opened) {
  std::vector<stdfs::path> places;
  for (const auto& tree : home_toolchain_paths(home)) places.emplace_back(tree);
  for (const auto& tree : opened)
    if (!tree.empty() && tree.front() == '/') places.push_back(stdfs::path(tree).lexically_normal());
  for (std::string_view pattern : kToolchainVersionDirs)
    for (auto& version : matching_dirs(home, pattern)) places.push_back(std::move(version));
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

}  // namespace

std::vector<stdfs::path> toolchain_settings_dirs(const stdfs::path& home, const std::vector<std::string>& opened) {
  std::vector<stdfs::path> out;
  for (const auto& place : toolchain_places(home, opened)) {
    if (!is_dir(place)) continue;
    for (const stdfs::path& dir : {place, place / "etc"}) {
      if (!is_dir(dir)) continue;
      out.push_back(dir);
      for (std::string_view name : kToolchainCredentialNames)
        for (stdfs::path below = stdfs::path(name).parent_path(); !below.empty(); below = below.parent_path())
          if (is_dir(dir / below)) out.push_back(dir / below);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<stdfs::path> toolchain_credential_files(const stdfs::path& home, const std::vector<std::string>& opened) {
  const std::vector<stdfs::path> places = toolchain_places(home, opened);
  std::vector<stdfs::path> out;
  for (const auto& place : places) {
    if (!is_dir(place)) continue;
    for (const stdfs::path& dir : {place, place / "etc"})
      for (std::string_view name : kToolchainCredentialNames) {
        // A link counts as the file: closed by its own path and by what it names.
        std::error_code ec;
        if (stdfs::path file = dir / name; stdfs::exists(stdfs::symlink_status(file, ec))) out.push_back(file);
      }
  }
  return out;
}

std::vector<std::string> stopping_settings_notes(const std::vector<stdfs::path>& closed) {
  // By tool and root, in the order found: one line for each tool of a tree.
  struct Stopped {
    const StoppingSettings* settings;
    stdfs::path root;
    std::vector<std::string> places;
  };
  std::vector<Stopped> stopped;
  for (const auto& path : closed) {
    const std::string text = path.string();
    for (const StoppingSettings& s : kStoppingSettings) {
      const std::string suffix = "/" + std::string(s.name);
      if (!text.ends_with(suffix)) continue;
      const stdfs::path root = text.substr(0, text.size() - suffix.size());
      std::error_code ec;
      if (!stdfs::exists(root / s.marker, ec)) continue;
      auto at = std::find_if(stopped.begin(), stopped.end(),
                             [&](const Stopped& o) { return o.settings->tool == s.tool && o.root == root; });
      if (at == stopped.end()) at = stopped.insert(stopped.end(), Stopped{&s, root, {}});
      at->places.push_back((is_dir(path) ? "the directory " : "the file ") + text);
      break;
    }
  }
  std::vector<std::string> notes;
  for (const auto& s : stopped) {
    std::string places;
    for (const auto& place : s.places) places += (places.empty() ? "" : " and ") + place;
    const std::string tool(s.settings->tool);
    notes.push_back(tool + " in " + s.root.string() + " stops on its settings, " + places + " (\"" +
                    std::string(s.settings->refusal) +
                    "\"): the sandbox keeps them closed, as a tool's settings there may hold credentials, and without "
                    "user namespaces it cannot show them as absent. To run " + tool +
                    " here, remove what holds nothing needed, or allow user namespaces on this system.");
  }
  return notes;
}

std::vector<stdfs::path> closed_home_paths(const stdfs::path& home, const std::string& store_home,
                                           const std::vector<std::string>& closed_paths,
                                           const std::vector<std::string>& opened) {
  std::vector<stdfs::path> closed;
  std::optional<stdfs::path> config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
  for (std::string_view entry : kClosedHomeEntries) {
    closed.push_back(home / entry);
    if (config && entry.starts_with(".config/")) closed.push_back(*config / entry.substr(8));
  }
  for (auto& file : toolchain_credential_files(home, opened)) closed.push_back(std::move(file));
  try {
    closed.push_back(paths::config_dir());
    closed.push_back(paths::data_dir());
  } catch (const std::exception&) {
    // Neither can be named without a home; nothing more to leave out.
  }
  for (const auto& p : closed_paths)
    if (!p.empty() && p.front() == '/') closed.emplace_back(p);
  closed.push_back(store_home.empty() ? paths::store_home() : stdfs::path(store_home));
  return closed;
}

LaunchProfile read_profile(const std::string& path) {
  auto refuse = [&](const std::string& reason) { return LaunchError("Failed to read profile " + path + ": " + reason); };
  // Checked on the descriptor that is then read, so nothing can be swapped in between; a FIFO
  // does not block the open.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    throw refuse(err == ELOOP ? "not a regular file (a symbolic link)" : std::generic_category().message(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw refuse(std::generic_category().message(errno));
  if (auto reason = untrusted_because(st)) throw refuse(*reason);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw refuse(std::generic_category().message(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  try {
    return codec::from_json_text<LaunchProfile>(text);
  } catch (const codec::DecodeError& e) {
    throw LaunchError(std::string("Failed to parse profile: ") + e.what());
  }
}

ProbeReport probe_report() {
  ProbeReport report;
  report.landlock_abi = landlock::abi_version();
  const ns::NamespaceProbe probe = ns::probe_namespaces();
  report.namespaces = probe.available;
  if (!probe.available) {
    report.cause = probe.cause;
    report.detail = probe.detail;
  }
  return report;
}

int run(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    print_line(*message);
    return 1;
  }
  const Invocation& inv = std::get<Invocation>(parsed);
  if (inv.probe) {
    std::fputs((codec::to_json_text(probe_report()) + "\n").c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Watched from the start: a program gone before the sandbox is made leaves nothing of it.
  const pid_t parent = inv.parent.value_or(::getppid());
  fs::UniqueFd program = supervision::watch_parent(parent);
  if (!program) {
    print_line("The program that started the sandbox has ended");
    return 1;
  }
  try {
    LaunchProfile profile = read_profile(inv.profile_path);
    // Known to the program's next start, should this launcher outlive it for any reason.
    std::optional<std::filesystem::path> record;
    if (inv.record_dir)
      if (auto self = launcher_record::of_self(parent, profile.worktree_path)) try {
          launcher_record::write(*inv.record_dir, *self);
          record = launcher_record::file_of(*inv.record_dir, ::getpid());
        } catch (const std::exception& e) {
          print_line(std::string("Warning: the sandbox launcher is not recorded: ") + e.what());
        }
    hand_toolchain_dirs_to_home_rule(profile);
    const std::optional<uint32_t> abi = chosen_abi(inv.abi);
    std::vector<std::string> listed_dirs;
    const std::vector<std::string> home_entries = readable_home_entries(profile, &listed_dirs);
    bool namespaces = inv.namespaces;
    landlock::RulePlan plan =
        landlock::plan_rules(profile, abi, home_entries, surroundings(profile, namespaces, listed_dirs));
    std::optional<ns::Entered> entered;
    if (namespaces) {
      ns::Walls walls;
      walls.hide = ns::paths_to_hide(profile, ::geteuid());
      walls.keep_in_tmp = ns::paths_kept_in_tmp(profile, home_directory().value_or(""), inv.command.front());
      walls.read_only = ns::git_links(profile);
      walls.common = ns::common_cover(profile);
      walls.worktrees = ns::worktree_entries(profile);
      walls.refs = ns::ref_cover(profile);
      if (auto home = home_directory())
        walls.hidden = ns::hidden_entries(toolchain_credential_files(*home, profile.home_paths), *home);
      walls.inbound_ports = profile.inbound_ports;
      // A port bridged in is the development server's inside: it is not also bridged out.
      auto listed = [](const std::vector<uint16_t>& list, uint16_t port) {
        return std::find(list.begin(), list.end(), port) != list.end();
      };
      if (profile.proxy_port) walls.ports.push_back(*profile.proxy_port);
      for (uint16_t port : profile.loopback_ports)
        if (!listed(walls.ports, port) && !listed(profile.inbound_ports, port)) walls.ports.push_back(port);
      try {
        ns::make_entry_config(profile);
        entered = ns::enter(ns::layout_for(plan.rights, true), walls, [&] { confine(plan); });
      } catch (const ns::NamespacesRefused& e) {
        print_line(std::string("Warning: ") + e.what());
        namespaces = false;
        plan = landlock::plan_rules(profile, abi, home_entries, surroundings(profile, false, listed_dirs));
      } catch (const ns::NamespaceError& e) {
        throw LaunchError(std::string("Failed to set up the sandbox's namespaces: ") + e.what());
      }
    }
    // Nothing is left open silently.
    if (auto open = ns::unconfined_parts(plan.rights, namespaces); !open.empty())
      print_line("Warning: the sandbox does not confine " + joined(open) + " (Landlock ABI " +
                 std::to_string(plan.rights.abi) + (namespaces ? "" : ", no namespaces") + ")");
    if (!namespaces) {
      name_agent_git_dirs(profile);
      if (auto home = home_directory())
        for (const auto& note : stopping_settings_notes(toolchain_credential_files(*home, profile.home_paths)))
          print_line("Warning: " + note);
    }
    if (entered && entered->layout.pid)
      return ns::supervise(*entered, inv.command, [&] { confine(plan); }, program.get());
    // Without a devpts of its own the agent's pseudo-terminals come from this process, left
    // outside the sandbox as its parent.
    if (!entered) {
      const int status = terminal_peers::supervise(inv.command, [&] { confine(plan); }, program.get());
      // Outside the sandbox still: its record goes with it. (Confined with the namespaces, the
      // launcher leaves it to the program's next start.)
      std::error_code ec;
      if (record) std::filesystem::remove(*record, ec);
      return status;
    }
    confine(plan);
  } catch (const LaunchError& e) {
    print_line(e.what());
    return 1;
  }
  exec_command(inv.command);
}

}  // namespace vornelith::sandbox::launcher
