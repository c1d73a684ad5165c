#include "library_sources/clone.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "http/ip_ranges.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "http/client.hpp"
#include "sandbox/landlock.hpp"

namespace vornelith::library_sources {

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace landlock = sandbox::landlock;

auto logger() { return log::get("vornelith::library_sources"); }

std::string trim(std::string_view text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1));
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// A name libcurl looks up exactly as written, so that the pinned resolution is the one it takes:
// ASCII letters, digits, '-' and '.', no empty label (an internationalised name would be looked up
// in another spelling, unpinned).
bool plain_host_name(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
    return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string joined(const std::vector<asio::ip::address>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a.to_string();
  return out;
}

std::string bracketed(const asio::ip::address& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }

// git's directory of helper programs (git-remote-https among them), asked once per program.
std::optional<stdfs::path> exec_path_of(const stdfs::path& git) {
  static std::mutex mutex;
  static std::map<stdfs::path, std::optional<stdfs::path>> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(git); it != known.end()) return it->second;
  std::optional<stdfs::path> found;
  try {
    ProcessOptions o;
    o.argv = {git.string(), "--exec-path"};
    o.clear_env = true;
    o.env = {{"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    o.timeout = std::chrono::seconds(30);
    const ProcessResult r = run_process(o);
    if (r.success() && !trim(r.out).empty()) found = stdfs::path(trim(r.out));
  } catch (const SpawnError&) {
  }
  known[git] = found;
  return found;
}

// The certificates git is to trust when SSL_CERT_FILE names some: the program's HTTP client
// trusts them besides the system's store, and git takes one file only. Nothing when it is unset.
std::optional<stdfs::path> write_ca_bundle(const stdfs::path& dir) {
  const char* named = std::getenv("SSL_CERT_FILE");
  if (!named || !*named) return std::nullopt;
  std::string bundle;
  const std::optional<std::string> system = http::default_ca_file();
  std::error_code ec;
  for (const std::optional<std::string>& file : {system, std::optional<std::string>(named)}) {
    if (!file || (file != system && system && stdfs::equivalent(*file, *system, ec))) continue;
    try {
      bundle += fs::read_file(*file) + "\n";
    } catch (const fs::FsError&) {
    }
  }
  if (bundle.empty()) return std::nullopt;
  const stdfs::path out = dir / "ca-bundle.pem";
  fs::atomic_write(out, bundle, 0600);
  return out;
}

// The clone's walls: the system's programs and libraries readable, git's own places, two devices,
// its temporary place writable, and (where the kernel has TCP rules) the address's port alone.
landlock::RulePlan clone_rules(const stdfs::path& place, const stdfs::path& git, const std::optional<stdfs::path>& exec,
                               uint16_t port) {
  landlock::RulePlan plan;
  plan.rights = landlock::rights_for(landlock::abi_version());
  const landlock::AbiRights& r = plan.rights;
  for (std::string_view p : landlock::kSystemReadDirs)
    if (p != "/run" && p != "/sys") plan.paths.push_back({std::string(p), r.read_execute});
  plan.paths.push_back({git.parent_path().string(), r.read_execute});
  if (exec) plan.paths.push_back({exec->string(), r.read_execute});
  plan.paths.push_back({"/dev/null", r.device});
  plan.paths.push_back({"/dev/urandom", landlock::rights_for_file(r.read_execute)});
  plan.paths.push_back({place.string(), r.full_access});
  if (r.tcp) plan.connect_ports = {port};
  return plan;
}

void warn_unconfined_once() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    logger()->warn("Landlock is not enforced by this kernel: library source clones run without their walls");
}

// Moves the finished checkout to its place, never over anything that is there. The library's
// place is made again when an eviction removed it as empty meanwhile.
void place_checkout(const stdfs::path& from, const stdfs::path& to) {
  auto move = [&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0; };
  if (move()) return;
  int err = errno;
  if (err == ENOENT) {
    std::error_code ec;
    stdfs::create_directories(to.parent_path(), ec);
    if (move()) return;
    err = errno;
  }
  throw std::runtime_error(fmt::format("git clone failed: could not move the checkout into place: {}",
                                       std::error_code(err, std::generic_category()).message()));
}

}  // namespace

DirUsage dir_usage(const stdfs::path& dir, uint64_t most_bytes, uint64_t most_entries) {
  DirUsage usage;
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return usage;
  const fs::UniqueFd root_fd(root);
  struct stat st {};
  if (::fstat(root, &st) == 0) usage.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  // A file of several names is counted at its first; the directories still to read, by their path
  // beneath the root, each opened without following a link (git may still be writing there).
  std::set<std::pair<dev_t, ino_t>> linked;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const fs::UniqueFd here(rel.empty() ? ::dup(root)
                                        : fs::beneath::open_beneath(root, rel, O_RDONLY | O_DIRECTORY,
                                                                    fs::beneath::Links::None));
    if (!here) continue;
    const std::optional<std::vector<std::string>> names = fs::beneath::names_in(here.get());
    if (!names) continue;
    for (const std::string& name : *names) {
      if (usage.bytes > most_bytes || usage.entries > most_entries) return usage;
      ++usage.entries;
      if (::fstatat(here.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) pending.push_back(rel.empty() ? name : rel + "/" + name);
      else if (st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) continue;
      usage.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return usage;
}

std::optional<uint64_t> free_disk(const stdfs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * (vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
}

std::string size_text(uint64_t bytes) {
  for (const auto& [unit, name] : {std::pair<uint64_t, const char*>{uint64_t{1} << 30, "GiB"},
                                   {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}})
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
  return fmt::format("{} bytes", bytes);
}

std::string floor_refusal(std::string_view address, uint64_t floor, std::string_view detail) {
  return fmt::format("Refused to clone {}: the disk of the library cache keeps {} free for the sessions' stores, and {}",
                     utf8::to_valid(address), size_text(floor), detail);
}

CheckoutEstimate estimate_checkout(std::string_view listing, uint64_t block) {
  CheckoutEstimate out;
  if (block == 0) block = 4096;
  auto add = [&](uint64_t bytes) { out.bytes = bytes > UINT64_MAX - out.bytes ? UINT64_MAX : out.bytes + bytes; };
  while (!listing.empty()) {
    const size_t end = listing.find('\0');
    if (end == std::string_view::npos) {
      out.complete = false;
      return out;
    }
    const std::string_view entry = listing.substr(0, end);
    listing.remove_prefix(end + 1);
    ++out.entries;
    uint64_t size = 0;
    bool blob = entry.starts_with("blob ");
    for (char c : blob ? entry.substr(5) : std::string_view()) {
      if (c < '0' || c > '9' || size > (UINT64_MAX - 9) / 10) {
        blob = false;  // not a size: a block, as a directory takes
        break;
      }
      size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    // A file takes whole blocks (an empty one none); a directory or a submodule's at least one.
    if (!blob) add(block);
    else add(size / block * block + (size % block ? block : 0));
  }
  const uint64_t names = out.entries > UINT64_MAX / kEntryBytes ? UINT64_MAX : out.entries * kEntryBytes;
  add(names > UINT64_MAX - block ? UINT64_MAX : (names + block - 1) / block * block);
  return out;
}

std::vector<asio::ip::address> resolve_with_system(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<asio::ip::address> out;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const auto ip = http::address_of(a->ai_addr, a->ai_addrlen);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(found);
  return out;
}

std::string ClonePlan::pinned_resolution() const {
  std::string out = fmt::format("{}:{}:", host, port);
  for (size_t i = 0; i < addresses.size(); ++i) out += (i ? "," : "") + bracketed(addresses[i]);
  return out;
}

ClonePlan plan_clone(std::string_view address, const std::vector<asio::ip::address>& admitted,
                     const HostResolver& resolve) {
  auto refuse = [&](const std::string& why) {
    return std::runtime_error(fmt::format("Refused to clone {}: {}", utf8::to_valid(address), why));
  };
  const std::optional<http::UrlParts> parts = http::parse_url(address);
  if (!parts || parts->scheme != "https" || parts->host.empty()) throw refuse("not an https address");
  ClonePlan plan;
  plan.url = parts->url;
  plan.host = parts->host;
  const int port = std::atoi(parts->port.c_str());
  if (port <= 0 || port > 65535) throw refuse("no port to connect to");
  plan.port = static_cast<uint16_t>(port);
  const std::string host = bare_host(parts->host);
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  std::vector<asio::ip::address> found;
  if (!ec) {
    found = {literal};
  } else {
    if (!plain_host_name(host)) throw refuse(fmt::format("{} is no plain host name", host));
    plan.by_name = true;
    found = resolve(host, parts->port);
    if (found.empty()) throw refuse(fmt::format("{} resolves to no address", host));
  }
  for (const auto& a : found)
    if (!http::is_internal_address(a) || std::find(admitted.begin(), admitted.end(), a) != admitted.end())
      plan.addresses.push_back(a);
  if (plan.addresses.empty())
    throw refuse(ec ? fmt::format("{} resolves to {}, not a public address", host, joined(found))
                    : fmt::format("{} is not a public address", host));
  return plan;
}

CheckoutRecord fetch_library_checkout(const CheckoutRecord& what, const stdfs::path& staging,
                                      const stdfs::path& destination, const std::vector<std::string>& candidates,
                                      const CloneOptions& options) {
  const ClonePlan plan = plan_clone(what.address, options.admitted);
  const std::optional<stdfs::path> git = find_program("git");
  if (!git) throw std::runtime_error("Failed to run git: git is not on the search path");
  const std::optional<stdfs::path> exec = exec_path_of(*git);

  // The clone's own place: its home (empty: no configuration, no .netrc), its temporary files,
  // the certificates it trusts and the checkout, removed whatever happens.
  stdfs::path place;
  try {
    place = fs::make_private_temp_dir(staging, "clone-");
  } catch (const fs::FsError& e) {
    throw std::runtime_error(fmt::format("Failed to create cache directory: {}", e.what()));
  }
  struct RemoveAtEnd {
    stdfs::path dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  } remove_at_end{place};
  const stdfs::path home = place / "home", tmp = place / "tmp", checkout = place / "checkout";
  std::error_code ec;
  stdfs::create_directories(home, ec);
  stdfs::create_directories(tmp, ec);
  const std::optional<stdfs::path> ca = write_ca_bundle(place);
  const landlock::RulePlan walls = clone_rules(place, *git, exec, plan.port);
  const std::string address = utf8::to_valid(what.address);
  if (options.free_floor)
    if (const auto free = free_disk(place); free && *free < options.free_floor)
      throw std::runtime_error(floor_refusal(address, options.free_floor, "it has " + size_text(*free) + " free"));

  // A pack of a few bytes can stand for a checkout of any size: what the place holds is measured
  // while git writes it (each walk stopped at the bound, the next after four times its length,
  // at least 250 ms) and once more at the end of each step, and so is the disk's free space.
  enum class Stop { none, too_large, low_disk };
  Stop stopped = Stop::none;
  uint64_t free_at_stop = 0;
  auto check = [&] {
    const DirUsage usage = dir_usage(place, options.max_bytes, options.max_entries);
    if (usage.bytes > options.max_bytes || usage.entries > options.max_entries) return Stop::too_large;
    if (options.free_floor)
      if (const auto free = free_disk(place); free && *free < options.free_floor) {
        free_at_stop = *free;
        return Stop::low_disk;
      }
    return Stop::none;
  };
  auto watch = [&, next = std::chrono::steady_clock::time_point()]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now < next) return false;
    stopped = check();
    const auto took = std::chrono::steady_clock::now() - now;
    next = now + std::max<std::chrono::steady_clock::duration>(4 * took, std::chrono::milliseconds(250));
    return stopped != Stop::none;
  };
  const std::string too_large_text =
      fmt::format("git clone failed: the repository takes more than {} of disk or {} files",
                  size_text(options.max_bytes), options.max_entries);
  auto throw_if_stopped = [&] {
    if (stopped == Stop::too_large) throw std::runtime_error(too_large_text);
    if (stopped == Stop::low_disk)
      throw std::runtime_error(floor_refusal(address, options.free_floor,
                                             "the clone was stopped with " + size_text(free_at_stop) + " left"));
  };

  // One git step in the place, within the walls, by the fetch's one deadline.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto run_git = [&](const std::vector<std::string>& args, const stdfs::path& cwd, size_t output_limit) {
    std::vector<std::string> argv{git->string(), "-c", "protocol.allow=never", "-c", "protocol.https.allow=always",
                                  "-c", "http.followRedirects=false", "-c", "credential.helper=", "-c",
                                  "core.askPass=", "-c", "core.hooksPath=/dev/null"};
    // A literal address is connected to as it stands; a name only at the addresses checked here.
    if (plan.by_name) {
      argv.push_back("-c");
      argv.push_back("http.curloptResolve=" + plan.pinned_resolution());
    }
    if (ca) {
      argv.push_back("-c");
      argv.push_back("http.sslCAInfo=" + ca->string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd;
    o.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                         std::chrono::milliseconds(0));
    o.stop_when = watch;
    o.output_limit = output_limit;
    o.clear_env = true;
    o.env = {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", (home / ".config").string()},
             {"TMPDIR", tmp.string()},
             {"PATH", git->parent_path().string() + ":/usr/bin:/bin"},
             {"LC_ALL", "C"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_ATTR_NOSYSTEM", "1"},
             {"GIT_TERMINAL_PROMPT", "0"},
             {"GIT_LFS_SKIP_SMUDGE", "1"}};
    ProcessResult result;
    landlock::Enforcement enforced;
    try {
      enforced = landlock::run_restricted(walls, [&] { result = run_process(o); });
    } catch (const landlock::LandlockError& e) {
      throw std::runtime_error(fmt::format("git clone failed: could not confine the clone: {}", e.what()));
    } catch (const SpawnError& e) {
      throw std::runtime_error(fmt::format("Failed to run git: {}", e.what()));
    }
    if (enforced == landlock::Enforcement::NotEnforced) warn_unconfined_once();
    if (stopped == Stop::none && result.success()) stopped = check();
    throw_if_stopped();
    return result;
  };
  auto failure = [](const ProcessResult& r) {
    if (r.timed_out) return std::runtime_error("git clone failed: timed out");
    return std::runtime_error(fmt::format("git clone failed: {}", trim(utf8::to_valid(r.err))));
  };
  // What the host has git print ("remote: ..." lines without end) is kept up to this.
  constexpr size_t kMessages = 64 * 1024;
  // The pack alone at first: the checkout is written once its tree shows what it takes.
  auto clone = [&](const std::optional<std::string>& ref) {
    std::vector<std::string> args{"clone", "--quiet", "--depth", "1", "--template=", "--no-checkout"};
    if (ref) args.push_back("--branch=" + *ref);
    for (const std::string& a : {std::string("--"), plan.url, checkout.string()}) args.push_back(a);
    return run_git(args, place, kMessages);
  };

  CheckoutRecord record = what;
  std::optional<ProcessResult> done;
  ProcessResult last;
  for (const std::string& candidate : candidates) {
    last = clone(candidate);
    if (last.success()) {
      record.ref = candidate;
      done = last;
      break;
    }
    stdfs::remove_all(checkout, ec);
    if (last.timed_out) break;
  }
  if (!done && !last.timed_out) {
    last = clone(std::nullopt);
    if (last.success()) done = last;
  }
  if (!done) throw failure(last);

  // Each entry of the tree takes at most 26 bytes of the listing ("blob " and a size of 20 digits,
  // its end): a listing cut at this length holds more entries than the bound.
  const size_t listing_limit = static_cast<size_t>(std::min<uint64_t>(options.max_entries, uint64_t{1} << 26) + 1) * 26;
  const ProcessResult listing =
      run_git({"ls-tree", "-r", "-t", "-z", "--format=%(objecttype) %(objectsize)", "HEAD"}, checkout, listing_limit);
  if (!listing.success()) throw failure(listing);
  struct statvfs vfs {};
  const uint64_t block = ::statvfs(place.c_str(), &vfs) == 0 && vfs.f_frsize ? vfs.f_frsize : 4096;
  const CheckoutEstimate estimate = estimate_checkout(listing.out, block);
  const uint64_t fetched = dir_usage(place).bytes;
  if (!estimate.complete || listing.out.size() >= listing_limit || estimate.entries > options.max_entries ||
      estimate.bytes > options.max_bytes || fetched + estimate.bytes > options.max_bytes)
    throw std::runtime_error(too_large_text);
  if (options.free_floor)
    if (const auto free = free_disk(place); free && (*free < estimate.bytes || *free - estimate.bytes < options.free_floor))
      throw std::runtime_error(floor_refusal(
          address, options.free_floor,
          fmt::format("this checkout of about {} MiB would leave {} MiB", (estimate.bytes + (1 << 19)) >> 20,
                      (*free > estimate.bytes ? *free - estimate.bytes : 0) >> 20)));
  // Each file as its blob holds it, so that the checkout takes what its tree said: the tree's own
  // attributes would have git write more (an "ident" file of "$Id$" twelve times its length, a
  // line-end or encoding conversion twice), and these take precedence over them.
  try {
    stdfs::create_directories(checkout / ".git" / "info");
    fs::atomic_write(checkout / ".git" / "info" / "attributes", "* -text -eol -ident -filter -working-tree-encoding\n");
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("git clone failed: {}", e.what()));
  }
  // An index of version 4, whose entries are as long as the estimate counts them.
  const ProcessResult written =
      run_git({"-c", "index.version=4", "checkout", "--quiet", "--force", "HEAD", "--"}, checkout, kMessages);
  if (!written.success()) throw failure(written);

  // A name given to --branch may have been a branch's rather than a tag's: the head says which.
  std::string head;
  try {
    head = trim(fs::read_file(checkout / ".git" / "HEAD"));
  } catch (const fs::FsError&) {
  }
  constexpr std::string_view kHeads = "ref: refs/heads/";
  const bool on_branch = head.starts_with(kHeads);
  if (record.ref.empty()) {
    record.ref = on_branch ? head.substr(kHeads.size()) : "HEAD";
    record.ref_kind = std::string(kDefaultBranchRef);
  } else {
    record.ref_kind = std::string(on_branch ? kBranchRef : kTagRef);
  }
  try {
    fs::atomic_write(checkout / ".git" / kLibraryRecord, codec::to_json_text(record), 0644);
  } catch (const fs::FsError& e) {
    throw std::runtime_error(fmt::format("git clone failed: could not record the checkout: {}", e.what()));
  }
  place_checkout(checkout, destination);
  return record;
}

}  // namespace vornelith::library_sources
