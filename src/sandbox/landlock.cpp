#include "sandbox/landlock.hpp"

#include "common/helper_threads.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <exception>
#include <system_error>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "common/store_refs.hpp"

namespace vornelith::sandbox::landlock {

// Our numbering must be the kernel's wherever the system header already knows a right.
static_assert(kFsExecute == LANDLOCK_ACCESS_FS_EXECUTE && kFsMakeSym == LANDLOCK_ACCESS_FS_MAKE_SYM);
static_assert(kReadExecute == 13);
#ifdef LANDLOCK_ACCESS_FS_REFER
static_assert(kFsRefer == LANDLOCK_ACCESS_FS_REFER);
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
static_assert(kFsTruncate == LANDLOCK_ACCESS_FS_TRUNCATE);
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
static_assert(kFsIoctlDev == LANDLOCK_ACCESS_FS_IOCTL_DEV);
#endif
#ifdef LANDLOCK_ACCESS_NET_CONNECT_TCP
static_assert(kNetBindTcp == LANDLOCK_ACCESS_NET_BIND_TCP && kNetConnectTcp == LANDLOCK_ACCESS_NET_CONNECT_TCP);
#endif

namespace {

// The kernel's structures, spelled out here because older system headers stop at ABI 2. The
// ruleset attribute grows with the ABI; the kernel takes the size we pass.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
struct __attribute__((packed)) NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};
static_assert(sizeof(PathBeneathAttr) == sizeof(landlock_path_beneath_attr));
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;
constexpr uint64_t kAbi1Full = kFsExecute | kFsWriteFile | kFsReadFile | kFsReadDir | kFsRemoveDir | kFsRemoveFile |
                               kFsMakeChar | kFsMakeDir | kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock |
                               kFsMakeSym;

[[noreturn]] void fail(const std::string& what, int err) {
  throw LandlockError(what + ": " + std::generic_category().message(err));
}

void set_no_new_privs() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("prctl(PR_SET_NO_NEW_PRIVS)", errno);
}

// What a rule's path led to when the rule was made (the inode it binds), or that it led nowhere.
struct BoundPath {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const BoundPath&) const = default;
};

BoundPath bound_now(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

void add_path_rule(int ruleset, const PathRule& rule, BoundPath* bound = nullptr) {
  struct stat st;
  // What does not exist (or cannot be looked at) has nothing to protect or grant.
  if (::stat(rule.path.c_str(), &st) != 0) return;
  fs::UniqueFd fd(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
  // Gone since the look (a /proc path while /proc is mounted anew): nothing to grant either.
  if (fd.get() < 0 && errno == ENOENT) return;
  if (fd.get() < 0) fail("cannot open " + rule.path, errno);
  // Decide on what was opened, not on the earlier look.
  if (::fstat(fd.get(), &st) != 0) fail("cannot read the status of " + rule.path, errno);
  if (bound) *bound = {true, st.st_dev, st.st_ino};
  PathBeneathAttr attr{S_ISDIR(st.st_mode) ? rule.access : rights_for_file(rule.access), fd.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0) != 0)
    fail("landlock_add_rule for " + rule.path, errno);
}

}  // namespace

long query_kernel_abi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? -errno : v;
}

std::optional<uint32_t> parse_abi_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> abi_version(const std::string& abi_file, const std::function<long()>& query) {
  try {
    if (auto v = parse_abi_text(fs::read_file(abi_file))) return v;
  } catch (const fs::FsError&) {
    // securityfs is often not mounted; the kernel answers the same question.
  }
  long v = query();
  if (v > 0 && v <= static_cast<long>(UINT32_MAX)) return static_cast<uint32_t>(v);
  return std::nullopt;
}

AbiRights rights_for(std::optional<uint32_t> version) {
  AbiRights r;
  r.abi = (!version || *version == 0) ? 1 : *version;
  r.handled = kAbi1Full;
  if (r.abi >= 2) r.handled |= kFsRefer;
  if (r.abi >= 3) r.handled |= kFsTruncate;
  if (r.abi >= 5) r.handled |= kFsIoctlDev;
  if (r.abi >= 9) r.handled |= kFsResolveUnix;
  r.full_access = r.handled & ~kFsResolveUnix;
  r.config_files = kFsReadFile | kFsWriteFile | kFsMakeReg | (r.abi >= 3 ? kFsTruncate : 0);
  r.device = kFsReadFile | kFsWriteFile | (r.handled & (kFsTruncate | kFsIoctlDev));
  r.tcp = r.abi >= 4;
  if (r.abi >= 6) r.scopes = kScopeAbstractUnixSocket | kScopeSignal;
  return r;
}

namespace {

// The session's own places, as both its agent and the program's steps for it are given them.
// `withheld`: the rights its git entry does not get (an agent's are kEntryWithheld; the program's
// own steps keep reparenting there, as libgit2 writes a loose object beside and renames it in).
// The parts of a store's shared git directory its sessions' git reads, the rest (the checkout's
// index, logs and objects, other sessions' entries, the program's hidden refs) left out. Only
// directories can be granted for what git replaces by rename: `packed-refs` lies behind a link
// into a directory of its own where the program could put it there (else the file itself, until
// the user's git replaces it), and so do `shallow` and `info/*`; the agent's common directory holds
// a `HEAD` of its own. The store's own `config` is never granted: the agent's git reads
// the copy in its own common directory (agent_common_dir), and without one it stops on the
// store's, unread. The rules are made where the paths already are what the agent meets: without a
// mount namespace of the sandbox's own.
void add_common_parts(RulePlan& plan, const std::filesystem::path& common,
                      const std::optional<std::filesystem::path>& agent_common) {
  namespace stdfs = std::filesystem;
  const uint64_t read = plan.rights.read_execute;
  auto present = [&](const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec));
  };
  if (agent_common) plan.paths.push_back({agent_common->string(), read});
  // `shallow` and `info/*` behind their links in a directory of their own (granted before they
  // exist); where one is a file of its own still (a layout made before, a tool that replaced the
  // link), that file until the program puts it back.
  for (const stdfs::path& dir : {common / "refs", common / "hooks", store_refs::hooks_place(common),
                                 store_refs::shared_objects_view(common),
                                 store_refs::top_file_place(common, "packed-refs"), store_refs::info_files_place(common)})
    if (present(dir)) plan.paths.push_back({dir.string(), read});
  std::error_code link_ec;
  if (present(common / "HEAD")) plan.paths.push_back({(common / "HEAD").string(), read});
  for (std::string_view file : store_refs::kInfoFiles)
    if (const stdfs::path at = common / std::string(file);
        present(at) && !stdfs::is_symlink(stdfs::symlink_status(at, link_ec)))
      plan.paths.push_back({at.string(), read});
  // `packed-refs` where it lies: in its own directory, else (a layout made before) the file
  // itself beside the configuration, whose directory is not granted.
  const stdfs::path packed = common / "packed-refs";
  std::error_code ec;
  const stdfs::path text = stdfs::is_symlink(stdfs::symlink_status(packed, ec)) ? stdfs::read_symlink(packed, ec) : stdfs::path();
  if (text == store_refs::top_files_place(common).filename() / "packed-refs") {
    if (present(store_refs::top_files_place(common) / "packed-refs"))
      plan.paths.push_back({(store_refs::top_files_place(common) / "packed-refs").string(), read});
  } else if (text != store_refs::top_file_place(common, "packed-refs").filename() / "packed-refs" && present(packed)) {
    plan.paths.push_back({packed.string(), read});
  }
  // A view made before leads into the store's own objects by links: granted while it does.
  if (!shared_view_apart(common)) plan.paths.push_back({(common / "objects").string(), read});
}

// Whose rules add_session_places makes: the program's own steps (the store's entry is theirs to
// write), or the agent's, with its mount namespace (its own git directory shown at the entry's
// path) or without one.
enum class Whose { Steps, AgentWithMounts, AgentWithoutMounts };

void add_session_places(RulePlan& plan, const LaunchProfile& profile, uint64_t withheld, Whose whose) {
  const AbiRights& r = plan.rights;
  const bool whole_common = whose != Whose::AgentWithoutMounts;
  // The program reads the worktree by path too: no FIFO or device may stand (or be moved) there
  // for a read to wait on. Links and sockets stay, which tools make and a read checks for.
  plan.paths.push_back({profile.worktree_path, r.full_access & ~kWorktreeWithheld});
  // Its git entry is read and written by the program too, by path: nothing in it may lead
  // elsewhere. git makes no link, FIFO, socket or device there, and moves files within one
  // directory only (its locks, logs, objects and packs), which needs no reparenting right.
  // The store's entry is what the user's git reads for the worktree: an agent with its own git
  // directory only reads it (its namespace shows that directory there instead), and writes its own.
  const std::optional<std::filesystem::path> own_entry =
      whose == Whose::Steps ? std::nullopt : agent_entry_dir(profile);
  if (own_entry && whose == Whose::AgentWithoutMounts) {
    plan.paths.push_back({profile.git_dir, r.read_execute});
    plan.paths.push_back({own_entry->string(), r.full_access & ~withheld});
  } else {
    plan.paths.push_back({profile.git_dir, r.full_access & ~withheld});
  }
  // git in a linked worktree reads the shared refs, config and objects, all read-only: only the
  // application moves refs, and the objects other sessions stand on cannot be removed or
  // rewritten. The agent's git writes its new objects in the git directory's own object
  // directory (its environment names it), which the application moves into the store.
  if (auto common = linked_worktree_common_dir(profile.worktree_path, profile.git_dir)) {
    if (whole_common) plan.paths.push_back({common->string(), r.read_execute});
    else add_common_parts(plan, *common, agent_common_dir(profile));
    // The session's own ref directories lie outside it, each behind a link (store_refs.hpp): only
    // these are granted, so another session's refs can be neither listed nor read.
    const std::string sid = std::filesystem::path(profile.git_dir).lexically_normal().filename().string();
    for (const auto& [place, at] : store_refs::own_ref_places(*common, sid))
      if (place != at) plan.paths.push_back({place.string(), r.read_execute});
    // So do the session's own objects: the store's object directory holds the shared history
    // alone, every other session's objects lying in a directory of its own outside it.
    plan.paths.push_back({store_refs::session_objects_place(*common, sid).string(), r.read_execute});
    // Where its agent's git and the walled steps write new objects, outside the common directory
    // that every session's sandbox reads (store_refs.hpp); as its entry, nothing there may lead
    // elsewhere.
    plan.paths.push_back({store_refs::agent_objects_place(*common, sid).string(), r.full_access & ~withheld});
  }
}

}  // namespace

RulePlan plan_step_rules(const LaunchProfile& profile, std::optional<uint32_t> version,
                         const std::vector<std::filesystem::path>& also_writable) {
  RulePlan plan;
  plan.rights = rights_for(version);
  const AbiRights& r = plan.rights;
  // No port is granted: where the ABI has TCP rules, the step reaches no network at all.
  add_session_places(plan, profile, kEntryWithheld & ~kFsRefer, Whose::Steps);
  for (const auto& p : also_writable) plan.paths.push_back({p.string(), r.full_access & ~kEntryWithheld});
  for (const auto& p : profile.tool_dirs) plan.paths.push_back({p, r.read_execute});
  for (const auto& p : profile.user_allowed_paths) plan.paths.push_back({p, r.read_execute});
  // Not /run: without its own mounts the agent reads only a few entries there, none a step needs.
  for (std::string_view p : kSystemReadDirs)
    if (p != "/run") plan.paths.push_back({std::string(p), r.read_execute});
  plan.paths.push_back({"/dev/null", r.device});
  plan.paths.push_back({"/dev/urandom", r.device});
  return plan;
}

RulePlan plan_rules(const LaunchProfile& profile, std::optional<uint32_t> version,
                    const std::vector<std::string>& home_entries, const Surroundings& where) {
  RulePlan plan;
  plan.rights = rights_for(version);
  const AbiRights& r = plan.rights;
  auto add = [&](const std::string& path, uint64_t access) { plan.paths.push_back({path, access}); };
  add_session_places(plan, profile, kEntryWithheld, where.own_mounts ? Whose::AgentWithMounts : Whose::AgentWithoutMounts);
  for (const auto& p : profile.agent_config_dirs) add(p, r.full_access);
  for (const auto& p : profile.agent_config_files) add(p, r.config_files);
  for (const auto& p : profile.tool_dirs) add(p, r.read_execute);
  for (const auto& p : profile.user_allowed_paths) add(p, r.read_execute);
  for (std::string_view p : kSystemReadDirs)
    if (where.own_mounts || p != "/run") add(std::string(p), r.read_execute);
  if (!where.own_mounts)
    for (const auto& p : where.run_entries) add(p, r.read_execute);
  add("/tmp", r.full_access);
  add("/proc", r.read_execute);
  // Not /dev whole: its block devices and the user's other terminals are no agent's. Listing it
  // reveals nothing that /sys does not.
  add("/dev", kFsReadDir);
  for (std::string_view p : kDevices) add(std::string(p), r.device);
  // Only the sandbox's own devpts instance: without it /dev/pts holds every other session's and
  // the user's terminals, so there the agent keeps the terminals it was started on (below) and
  // those the launcher hands it (terminal_peers.hpp).
  if (where.own_mounts) add("/dev/pts", r.full_access);
  add("/dev/ptmx", r.device);
  add("/dev/shm", r.full_access);
  for (const auto& p : where.terminals) add(p, r.device);
  for (const auto& p : home_entries) add(p, r.read_execute);
  for (const auto& p : where.listed_dirs) add(p, kFsReadDir);
  if (r.tcp) {
    auto grant = [&](uint16_t port) {
      if (std::find(plan.connect_ports.begin(), plan.connect_ports.end(), port) == plan.connect_ports.end())
        plan.connect_ports.push_back(port);
    };
    if (profile.proxy_port) grant(*profile.proxy_port);
    for (uint16_t port : profile.loopback_ports) grant(port);
    // The bridge into the namespace connects to the development server from inside.
    for (uint16_t port : profile.inbound_ports) grant(port);
    for (uint16_t port : profile.inbound_ports)
      if (std::find(plan.bind_ports.begin(), plan.bind_ports.end(), port) == plan.bind_ports.end())
        plan.bind_ports.push_back(port);
  }
  return plan;
}

namespace {

namespace stdfs = std::filesystem;

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// `p` is `dir` or below it, by whole components.
bool within(const stdfs::path& p, const stdfs::path& dir) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

bool shared_view_apart(const stdfs::path& common) {
  const stdfs::path view = store_refs::shared_objects_view(common);
  std::error_code ec;
  bool apart = stdfs::is_directory(stdfs::symlink_status(view / "pack", ec));
  for (stdfs::directory_iterator it(view, ec), end; apart && !ec && it != end; it.increment(ec))
    if (it->is_symlink(ec)) apart = false;
  return apart && !ec;
}

std::optional<stdfs::path> agent_common_dir(const LaunchProfile& profile) {
  if (profile.store_config.empty() || !linked_worktree_common_dir(profile.worktree_path, profile.git_dir))
    return std::nullopt;
  const stdfs::path dir = stdfs::path(profile.store_config).parent_path();
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(profile.store_config, ec)) ||
      !stdfs::is_symlink(stdfs::symlink_status(dir / "refs", ec)))
    return std::nullopt;
  return dir;
}

std::optional<stdfs::path> agent_entry_dir(const LaunchProfile& profile) {
  const auto common = linked_worktree_common_dir(profile.worktree_path, profile.git_dir);
  if (!common) return std::nullopt;
  std::error_code ec;
  const std::string sid = stdfs::canonical(profile.git_dir, ec).filename().string();
  if (ec || sid.empty()) return std::nullopt;
  const stdfs::path place = store_refs::agent_entry_place(*common, sid);
  // The program's own directory: a link there (none of its making) leads nowhere it grants.
  if (!stdfs::is_directory(stdfs::symlink_status(place, ec))) return std::nullopt;
  return place;
}

std::optional<stdfs::path> linked_worktree_common_dir(const stdfs::path& worktree, const stdfs::path& git_dir) {
  if (git_dir.empty() || worktree.empty()) return std::nullopt;
  std::error_code ec;
  stdfs::path g = stdfs::canonical(git_dir, ec);
  if (ec || g.parent_path().filename() != "worktrees") return std::nullopt;
  std::string back;
  try {
    back = trimmed(fs::read_file(g / "gitdir"));
  } catch (const fs::FsError&) {
    return std::nullopt;
  }
  if (back.empty()) return std::nullopt;
  stdfs::path back_path(back);
  if (back_path.is_relative()) back_path = g / back_path;  // git writes it relative to the git dir
  stdfs::path points_to = stdfs::canonical(back_path, ec);
  if (ec) return std::nullopt;
  stdfs::path own = stdfs::canonical(worktree / ".git", ec);
  if (ec || own != points_to) return std::nullopt;
  return g.parent_path().parent_path();
}

namespace {

// Decides one path against the closed ones: what of it may be granted (itself, its entries around
// a closed one, recursively, or nothing), appended to `out`.
class Opener {
 public:
  Opener(const stdfs::path& home, const std::vector<stdfs::path>& excluded, const std::vector<stdfs::path>& split = {}) {
    for (const auto& e : excluded) {
      closed_.push_back(e.lexically_normal());
      std::error_code ec;
      stdfs::path c = stdfs::weakly_canonical(e, ec);
      if (!ec) closed_.push_back(c);
    }
    for (const auto& d : split) split_.push_back(d.lexically_normal());
    std::error_code ec;
    real_home_ = stdfs::weakly_canonical(home, ec);
    if (ec) real_home_ = home;
  }

  std::vector<std::string>* listed = nullptr;
  // Whether a link among the entries of a directory opened entry by entry is opened as what it
  // leads to. The home's own entries are (the home is read whole around the closed paths); a
  // tree's are not: the kernel checks a link's target against the rules, so a tree opened whole
  // reaches nothing through a link that leads out of it, and one opened entry by entry (around
  // a closed file, or to keep later files closed) must reach no more.
  bool entry_links = true;

  // `entry`: `p` is an entry of a directory opened entry by entry, not a path asked for.
  void open(const stdfs::path& p, std::vector<std::string>& out, bool entry = false) const {
    if (is_closed(p)) return;
    std::error_code st_ec;
    const auto status = stdfs::symlink_status(p, st_ec);
    if (st_ec || !stdfs::exists(status)) return;
    if (stdfs::is_symlink(status)) {
      if (entry && !entry_links) return;
      stdfs::path target = stdfs::canonical(p, st_ec);
      if (st_ec || is_closed(target) || holds_closed(target) || within(real_home_, target)) return;
      out.push_back(p.string());
      return;
    }
    if (holds_closed(p) || holds_split(p)) {
      if (stdfs::is_directory(status)) {
        if (listed) listed->push_back(p.string());
        open_entries(p, out);
      }
      return;
    }
    out.push_back(p.string());
  }

  void open_entries(const stdfs::path& dir, std::vector<std::string>& out) const {
    std::error_code list_ec;
    for (stdfs::directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, list_ec), end;
         !list_ec && it != end; it.increment(list_ec))
      open(it->path(), out, true);
  }

 private:
  bool is_closed(const stdfs::path& p) const {
    return std::any_of(closed_.begin(), closed_.end(), [&](const stdfs::path& c) { return within(p, c); });
  }
  bool holds_closed(const stdfs::path& p) const {
    return std::any_of(closed_.begin(), closed_.end(), [&](const stdfs::path& c) { return within(c, p); });
  }
  bool holds_split(const stdfs::path& p) const {
    return std::any_of(split_.begin(), split_.end(), [&](const stdfs::path& d) { return within(d, p); });
  }

  std::vector<stdfs::path> closed_;
  std::vector<stdfs::path> split_;
  stdfs::path real_home_;
};

}  // namespace

std::vector<std::string> home_read_entries(const stdfs::path& home, const std::vector<stdfs::path>& excluded) {
  std::vector<std::string> out;
  Opener(home, excluded).open_entries(home, out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> open_paths(const std::vector<std::string>& wanted, const stdfs::path& home,
                                    const std::vector<stdfs::path>& excluded, const std::vector<stdfs::path>& split,
                                    std::vector<std::string>* listed) {
  std::vector<std::string> out;
  Opener opener(home, excluded, split);
  opener.listed = listed;
  opener.entry_links = false;
  for (const auto& p : wanted) {
    if (p.empty() || p.front() != '/') continue;
    stdfs::path path = stdfs::path(p).lexically_normal();
    if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();  // a trailing "/"
    opener.open(path, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (listed) {
    std::sort(listed->begin(), listed->end());
    listed->erase(std::unique(listed->begin(), listed->end()), listed->end());
  }
  return out;
}

namespace {

// restrict_self, saying in `bound` (one per path rule) what each rule's path led to.
Enforcement restrict_self_bound(const RulePlan& plan, std::vector<BoundPath>* bound) {
  if (bound) bound->assign(plan.paths.size(), BoundPath{});
  RulesetAttr attr{plan.rights.handled, plan.rights.tcp ? (kNetBindTcp | kNetConnectTcp) : 0, plan.rights.scopes};
  // Older kernels know only the leading members; pass no more than the ABI has.
  size_t size = plan.rights.scopes ? sizeof attr
                : plan.rights.tcp  ? offsetof(RulesetAttr, scoped)
                                   : sizeof attr.handled_access_fs;
  long ruleset_fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (ruleset_fd < 0) {
    int err = errno;
    if (err == ENOSYS || err == EOPNOTSUPP) {
      // No Landlock in this kernel, or switched off at boot: the caller decides what that means.
      set_no_new_privs();
      return Enforcement::NotEnforced;
    }
    fail("landlock_create_ruleset", err);
  }
  fs::UniqueFd ruleset(static_cast<int>(ruleset_fd));
  for (size_t i = 0; i < plan.paths.size(); ++i) add_path_rule(ruleset.get(), plan.paths[i], bound ? &(*bound)[i] : nullptr);
  auto add_port = [&](uint64_t access, uint16_t port) {
    NetPortAttr net{access, port};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &net, 0) != 0)
      fail("landlock_add_rule for TCP port " + std::to_string(port), errno);
  };
  if (plan.rights.tcp) {
    for (uint16_t port : plan.connect_ports) add_port(kNetConnectTcp, port);
    for (uint16_t port : plan.bind_ports) add_port(kNetBindTcp, port);
  }
  set_no_new_privs();
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) fail("landlock_restrict_self", errno);
  return Enforcement::Enforced;
}

}  // namespace

Enforcement restrict_self(const RulePlan& plan) { return restrict_self_bound(plan, nullptr); }

Enforcement run_restricted(const RulePlan& plan, const std::function<void()>& job) {
  std::exception_ptr failed;
  Enforcement enforced = Enforcement::NotEnforced;
  // Landlock binds the calling thread for good: a thread of its own, never reused, takes the rules.
  std::thread worker([&] {
    try {
      // Work this thread hands on goes to threads under its rules, never to the kept helpers.
      helper_threads::mark_walled();
      enforced = restrict_self(plan);
      job();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  worker.join();
  if (failed) std::rethrow_exception(failed);
  return enforced;
}

namespace {

// A thread restricted for good by one plan, kept for its owner's next jobs.
struct KeptWalls {
  std::string owner;
  RulePlan plan;
  std::vector<BoundPath> bound;  // what each path rule bound, once the rules hold
  Enforcement enforced = Enforcement::NotEnforced;
  std::chrono::steady_clock::time_point last_used;

  std::mutex mutex;
  std::condition_variable wake, done;
  const std::function<void()>* job = nullptr;  // the job handed over, until it is done
  bool busy = false;      // a caller holds it for one job
  bool ready = false;     // its rules hold (or failed: `failed` says why)
  bool retired = false;   // it takes no more jobs
  std::exception_ptr failed;
};

constexpr size_t kMostKeptWalls = 8;
constexpr auto kKeptWallsIdle = std::chrono::seconds(30);

struct KeptWallsRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<KeptWalls>> by_owner;
};

// Never destroyed: parked kept threads may still look at it while the process ends.
KeptWallsRegistry& kept_walls() {
  static auto* registry = new KeptWallsRegistry;
  return *registry;
}

void forget(const std::shared_ptr<KeptWalls>& walls) {
  std::lock_guard lock(kept_walls().mutex);
  auto it = kept_walls().by_owner.find(walls->owner);
  if (it != kept_walls().by_owner.end() && it->second == walls) kept_walls().by_owner.erase(it);
}

// Tells a parked kept thread to end (one at work ends after its job).
void retire(KeptWalls& walls) {
  std::lock_guard lock(walls.mutex);
  walls.retired = true;
  walls.wake.notify_all();
}

void serve(const std::shared_ptr<KeptWalls>& walls) {
  helper_threads::mark_walled();
  std::unique_lock lock(walls->mutex);
  try {
    std::vector<BoundPath> bound;
    const Enforcement enforced = restrict_self_bound(walls->plan, &bound);
    walls->bound = std::move(bound);
    walls->enforced = enforced;
    helper_threads::keep_helpers_under_walls();
  } catch (...) {
    walls->failed = std::current_exception();
    walls->retired = true;
  }
  walls->ready = true;
  walls->done.notify_all();
  while (!walls->retired) {
    if (!walls->job) {
      // Idle for long, and held by no caller: taken by none from here on.
      if (!walls->wake.wait_for(lock, kKeptWallsIdle, [&] { return walls->job || walls->retired; }) &&
          !walls->busy)
        walls->retired = true;
      continue;
    }
    const std::function<void()>* job = walls->job;
    lock.unlock();
    std::exception_ptr failed;
    try {
      (*job)();
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    walls->failed = failed;
    walls->job = nullptr;
    walls->done.notify_all();
  }
  lock.unlock();
  helper_threads::end_helpers_under_walls();
  forget(walls);
}

// Whether each path of the plan leads where its rule was bound.
bool still_bound(const KeptWalls& walls) {
  for (size_t i = 0; i < walls.plan.paths.size(); ++i)
    if (!(bound_now(walls.plan.paths[i].path) == walls.bound[i])) return false;
  return true;
}

// A kept thread for `owner` under `plan` taken for one job (busy), made now when there is none to
// take; null when the owner's is at work (the caller then runs the job on a thread of its own).
std::shared_ptr<KeptWalls> take_kept(const RulePlan& plan, const std::string& owner) {
  std::shared_ptr<KeptWalls> replaced, evicted, walls;
  {
    std::lock_guard lock(kept_walls().mutex);
    auto& by_owner = kept_walls().by_owner;
    if (auto it = by_owner.find(owner); it != by_owner.end()) {
      std::lock_guard walls_lock(it->second->mutex);
      if (it->second->busy) return nullptr;
      if (!it->second->retired && it->second->ready && !it->second->failed && it->second->plan == plan &&
          still_bound(*it->second)) {
        it->second->busy = true;
        return it->second;
      }
      replaced = std::move(it->second);
      by_owner.erase(it);
    }
    if (by_owner.size() >= kMostKeptWalls) {
      // The one longest unused makes room, unless every one is at work.
      std::shared_ptr<KeptWalls>* oldest = nullptr;
      for (auto& [name, other] : by_owner) {
        std::lock_guard other_lock(other->mutex);
        if (!other->busy && (!oldest || other->last_used < (*oldest)->last_used)) oldest = &other;
      }
      if (!oldest) return nullptr;
      evicted = std::move(*oldest);
      by_owner.erase(evicted->owner);
    }
    walls = std::make_shared<KeptWalls>();
    walls->owner = owner;
    walls->plan = plan;
    walls->busy = true;
    by_owner[owner] = walls;
  }
  if (replaced) retire(*replaced);
  if (evicted) retire(*evicted);
  try {
    std::thread([walls] { serve(walls); }).detach();
  } catch (const std::system_error&) {
    forget(walls);
    return nullptr;
  }
  return walls;
}

}  // namespace

Enforcement run_restricted_kept(const RulePlan& plan, const std::string& owner, const std::function<void()>& job) {
  std::shared_ptr<KeptWalls> walls = take_kept(plan, owner);
  if (!walls) return run_restricted(plan, job);
  std::unique_lock lock(walls->mutex);
  walls->done.wait(lock, [&] { return walls->ready; });
  std::exception_ptr failed = walls->failed;
  if (!failed) {
    walls->job = &job;
    walls->wake.notify_all();
    walls->done.wait(lock, [&] { return !walls->job; });
    failed = walls->failed;
    walls->failed = nullptr;
  }
  walls->busy = false;
  walls->last_used = std::chrono::steady_clock::now();
  const Enforcement enforced = walls->enforced;
  lock.unlock();
  if (failed) std::rethrow_exception(failed);
  return enforced;
}

}  // namespace vornelith::sandbox::landlock
