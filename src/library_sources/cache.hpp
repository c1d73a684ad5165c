#pragma once
// Library sources fetched for agents: shallow checkouts under one root, one directory per package
// and version, trimmed to 2 GiB by removing the oldest checkouts. A checkout appears only whole:
// it is cloned into a temporary sibling and renamed into place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "library_sources/registry.hpp"

namespace vornelith::library_sources {

inline constexpr uint64_t kCacheLimitBytes = uint64_t{2} << 30;

// Package directory: one leading "@" removed, "/" and "\" as "__", ".." as "_", NUL removed;
// a name that leaves "" or "." is "_", so that no name reaches the root or above it.
std::string package_dir_name(std::string_view library);
// Version directory: NUL, "/" and "\" as "_", ".." as "_"; "" and "." are "_" too.
std::string version_dir_name(std::string_view version);

// Bytes of every file below the directory, links counted by their own length; unreadable parts
// count nothing.
uint64_t dir_size(const std::filesystem::path& dir);

class LibraryCache {
 public:
  explicit LibraryCache(std::filesystem::path root) : root_(std::move(root)) {}
  // The data directory's "library-sources".
  static LibraryCache in_data_dir();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path get_path(std::string_view library, std::string_view version) const;
  // A directory with at least one entry whose record names this library: two names can share a
  // directory name ("a/b" and "a__b"), and a checkout of the one is no hit for the other.
  bool is_cached(std::string_view library, std::string_view version) const;
  // Removes the oldest checkouts (by modification time) until the cache holds at most `limit`
  // bytes; `spare` (the checkout just fetched) is never removed.
  void evict_lru(const std::optional<std::filesystem::path>& spare = std::nullopt,
                 uint64_t limit = kCacheLimitBytes) const;

 private:
  std::filesystem::path root_;
};

// The file in a checkout's git directory that holds the name of the library checked out there.
inline constexpr std::string_view kLibraryRecord = "vornelith-library";

// Shallow clone of `address` at the first candidate ref that exists, else its default branch,
// into `checkout` (renamed there, with its record of `library`, from a temporary sibling). git
// asks nobody for credentials: no credential helper, no askpass program, no terminal prompt (an
// address that wants a login fails). Throws std::runtime_error "Failed to run git: ..." or "git
// clone failed: <stderr>"; a clone that overruns `timeout` is killed and counts as failed.
std::filesystem::path fetch_library_checkout(const std::string& address, const std::filesystem::path& checkout,
                                             std::string_view library, const std::vector<std::string>& candidates,
                                             std::chrono::milliseconds timeout = std::chrono::minutes(10));

// The library tool's one entry: the registries, the cache and the fetch together.
class LibrarySourceManager {
 public:
  struct Options {
    std::optional<std::filesystem::path> cache_root;  // the data directory's when absent
    std::chrono::milliseconds clone_timeout = std::chrono::minutes(10);
    bool allow_plain_http_to_loopback = false;  // tests' fake registries
  };
  LibrarySourceManager();
  explicit LibrarySourceManager(Options options);
  ~LibrarySourceManager();  // waits for the evictions it started
  LibrarySourceManager(const LibrarySourceManager&) = delete;
  LibrarySourceManager& operator=(const LibrarySourceManager&) = delete;

  const http::Client& client() const { return *client_; }
  const LibraryCache& cache() const { return cache_; }
  // The repository address: the project's own ecosystems first, then all five in order.
  std::optional<std::string> find_repository(std::string_view library, const std::filesystem::path& project_dir) const;
  // The checkout of the library at the version: cached, or fetched now (an eviction then starts
  // beside). Throws std::runtime_error with the text for the agent.
  std::filesystem::path get_library_source(std::string_view library, std::string_view version,
                                           const std::filesystem::path& project_dir);
  // Waits for the evictions started so far (tests).
  void wait_for_evictions();

 private:
  Options options_;
  LibraryCache cache_;
  std::shared_ptr<http::Client> client_;
  std::mutex mutex_;
  std::vector<std::thread> evictions_;
};

}  // namespace vornelith::library_sources
