#pragma once
// Library sources fetched for agents: shallow checkouts under one root, in a place per library
// whose name encodes it injectively, a directory per checkout. A checkout is found only by what
// made it (library, version, the registry and the address it named, the ref checked out: its
// record), appears only whole (cloned in a staging place, renamed in) and is never replaced in
// place: another registry's or address's checkout of the same version goes beside it. The cache
// is held to 2 GiB of disk: clones go in one at a time, each only once the checkouts handed out
// longest ago (those of a project or session past its share first) have made room for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "http/client.hpp"
#include "library_sources/clone.hpp"
#include "library_sources/registry.hpp"

namespace vornelith::library_sources {

inline constexpr uint64_t kCacheLimitBytes = uint64_t{2} << 30;
// The free disk a clone leaves on the cache's file system, for the sessions' stores.
inline constexpr uint64_t kFreeDiskFloor = uint64_t{1} << 30;

// What the cache may hold (blocks on disk), and what of it the checkouts one project's or one
// session's calls made may hold before theirs go first.
struct CacheLimits {
  uint64_t limit = kCacheLimitBytes;
  uint64_t share = kCacheLimitBytes / 2;
};
// Half the limit, and never less than one clone's bound: a project and a session can always hold
// the clone they are making.
CacheLimits cache_limits(uint64_t limit, uint64_t clone_bound);

// Whose calls made a checkout: the project (its id, else the root its calls named) and the
// session (its id; empty for a call of no session). Written beside the checkout's record.
struct Requester {
  std::string project;
  std::string session;
  bool operator==(const Requester&) const = default;
  static constexpr std::string_view kRecordName = "Requester";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("project", &Requester::project), field("session", &Requester::session));
  }
};
// The file in a checkout's git directory that holds its Requester (JSON), each text as its
// SHA-256 in hex (the empty text as it is): every sandboxed agent reads the cache, and another
// project's id or root, or another session's id, is none of its business.
inline constexpr std::string_view kLibraryRequester = "vornelith-library-requester";

// The name of a library's or a version's place: ASCII letters, digits, '-', '_' and '.' as they
// are, every other byte (and a leading '.') as "%XX", so that no two texts share a name and none
// is "", "." or ".." or hidden; past 160 bytes the name is cut there and "~" and the whole text's
// SHA-256 follow.
std::string place_name(std::string_view text);

// What the directory takes on the disk (dir_usage): unreadable parts count nothing.
uint64_t dir_size(const std::filesystem::path& dir);

struct Checkout {
  std::filesystem::path path;
  CheckoutRecord record;
};

class LibraryCache {
 public:
  explicit LibraryCache(std::filesystem::path root) : root_(std::move(root)) {}
  // The data directory's "library-sources".
  static LibraryCache in_data_dir();

  const std::filesystem::path& root() const { return root_; }
  // root / place_name(library)
  std::filesystem::path package_dir(std::string_view library) const;
  // A directory not made yet for a new checkout of the version: in the library's place,
  // place_name(version), "@" and random characters.
  std::filesystem::path new_checkout_path(std::string_view library, std::string_view version) const;
  // Where clones are made before they are placed: root / ".staging".
  std::filesystem::path staging_dir() const { return root_ / ".staging"; }
  // A checkout of `wanted`'s library and version whose record names its registry and address too,
  // checked out at one of `tags` or at the default branch; none when there is none.
  std::optional<Checkout> find(const CheckoutRecord& wanted, const std::vector<std::string>& tags) const;
  // The record of the checkout at `path`; none when it has none this cache wrote (a checkout made
  // before records named the registry, a broken one).
  static std::optional<CheckoutRecord> record_at(const std::filesystem::path& path);
  // Marks the checkout as handed out now (its modification time, which eviction goes by).
  static void mark_handed(const std::filesystem::path& path);
  // Who made the checkout at `path`, as recorded (kLibraryRequester); an empty one when that is not.
  static Requester requester_at(const std::filesystem::path& path);
  // What is held while a checkout is looked at once more and removed, so that nothing hands it
  // out meanwhile (the manager's lock of its library and version); nothing: it is not removed now.
  using Hold = std::function<std::shared_ptr<void>(const std::filesystem::path& checkout)>;
  // Makes the cache hold at most `limits.limit` of disk, as far as it can, and says what it holds
  // then: removes the staging places (called while no clone runs), checkouts without a record,
  // then the checkouts handed out longest ago, whatever their age, first those whose project or
  // session holds more than its share, then any. `spare` stays, and so does a checkout whose
  // holder `hold` does not give or that was handed out since it was listed.
  uint64_t evict_lru(const std::optional<std::filesystem::path>& spare = std::nullopt, const CacheLimits& limits = {},
                     const Hold& hold = {}) const;

 private:
  std::filesystem::path root_;
};

// What the library tool hands an agent: the checkout and what it is of, and the registries the
// project's own files name.
struct LibrarySource {
  std::filesystem::path path;
  CheckoutRecord record;
  std::vector<Ecosystem> project_registries;
};
// What the answer says when the registry that named the repository is none the project's files
// name (the other registries are asked after them, and anyone may publish a name there); none
// when it is one of them.
std::optional<std::string> foreign_registry_note(const LibrarySource& source);

// The test switch of the started program: an address (an IP literal) that the library tool's
// registry requests and clones may reach although it is internal, the tests' stand-in host.
inline constexpr const char* kAdmittedAddressVariable = "VORNELITH_TEST_LIBRARY_ADDRESS";
// Test settings of the started program, in bytes: the cache's limit, one clone's bound and the
// free disk a clone leaves (small ones keep a test of the cache quick).
inline constexpr const char* kCacheLimitVariable = "VORNELITH_TEST_LIBRARY_CACHE_LIMIT";
inline constexpr const char* kCloneBoundVariable = "VORNELITH_TEST_LIBRARY_CLONE_BOUND";
inline constexpr const char* kFreeFloorVariable = "VORNELITH_TEST_LIBRARY_FREE_FLOOR";

// The library tool's one entry: the registries, the cache and the fetch together.
class LibrarySourceManager {
 public:
  struct Options {
    std::optional<std::filesystem::path> cache_root;  // the data directory's when absent
    std::chrono::milliseconds clone_timeout = std::chrono::minutes(10);
    uint64_t cache_limit = kCacheLimitBytes;
    uint64_t clone_bound = kMaxCloneBytes;  // of disk, per clone
    uint64_t free_floor = kFreeDiskFloor;
    // Addresses (IP literals) let through although internal: a test's stand-in host. Start-up
    // takes it from kAdmittedAddressVariable alone.
    std::vector<std::string> admitted_addresses;
  };
  struct Resolved {
    Ecosystem ecosystem;
    std::string address;
    bool operator==(const Resolved&) const = default;
  };
  LibrarySourceManager();
  explicit LibrarySourceManager(Options options);
  ~LibrarySourceManager();  // waits for the eviction it started
  LibrarySourceManager(const LibrarySourceManager&) = delete;
  LibrarySourceManager& operator=(const LibrarySourceManager&) = delete;

  const http::Client& client() const { return *client_; }
  const LibraryCache& cache() const { return cache_; }
  const Options& options() const { return options_; }
  // The repository address and the registry that named it: the project's own ecosystems first,
  // then all five in order.
  std::optional<Resolved> find_repository(std::string_view library, const std::filesystem::path& project_dir) const;
  // The checkout of the library at the version for the project at `project_dir`: the one handed
  // to this project before (this run), else one the project's registries lead to (cached, or
  // fetched now, once the cache has room for it; an eviction then starts beside). One call per
  // library and version at a time, one clone at a time. `requester` is whose calls these are.
  // Throws std::runtime_error with the text for the agent.
  LibrarySource get_library_source(std::string_view library, std::string_view version,
                                   const std::filesystem::path& project_dir, const Requester& requester = {});
  // Waits for the eviction started so far (tests).
  void wait_for_evictions();

 private:
  struct Handed {
    std::filesystem::path checkout;
    std::vector<Ecosystem> project_registries;
  };
  std::optional<Resolved> find_repository(std::string_view library, const std::vector<Ecosystem>& detected) const;
  std::shared_ptr<std::mutex> lock_for(const std::string& key);
  // The hold an eviction takes of a checkout: its library and version's lock, if free; `own`, the
  // key the calling thread holds already, counts as held.
  LibraryCache::Hold hold_except(std::string own);
  void remember(const std::filesystem::path& project_dir, std::string_view library, std::string_view version,
                Handed handed);
  void start_eviction(const std::filesystem::path& fresh);

  Options options_;
  LibraryCache cache_;
  std::shared_ptr<http::Client> client_;
  std::vector<boost::asio::ip::address> admitted_;
  // One clone, or one eviction, in the cache at a time: an eviction measures what no clone is
  // writing, and a clone starts once the cache is within its limit.
  std::mutex clone_mutex_;
  std::mutex mutex_;  // guards what follows
  std::map<std::string, std::weak_ptr<std::mutex>> fetching_;
  // The checkout each project was handed, by project root, library and version.
  std::map<std::tuple<std::string, std::string, std::string>, Handed> handed_;
  std::thread eviction_;
  bool evicting_ = false;
  std::optional<std::filesystem::path> evict_again_;
};

}  // namespace vornelith::library_sources
