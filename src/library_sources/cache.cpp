#include "library_sources/cache.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"

namespace vornelith::library_sources {

namespace {

namespace stdfs = std::filesystem;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string not_a_dot_segment(std::string name) { return name.empty() || name == "." ? "_" : name; }

std::string trim(std::string_view text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace

std::string package_dir_name(std::string_view library) {
  std::string name(library);
  if (name.starts_with("@")) name.erase(0, 1);
  name = replace_all(std::move(name), "/", "__");
  name = replace_all(std::move(name), "\\", "__");
  name = replace_all(std::move(name), "..", "_");
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  return not_a_dot_segment(std::move(name));
}

std::string version_dir_name(std::string_view version) {
  std::string name(version);
  for (char& c : name)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  return not_a_dot_segment(replace_all(std::move(name), "..", "_"));
}

uint64_t dir_size(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const stdfs::file_status status = it->symlink_status(e2);
    if (e2) continue;
    if (stdfs::is_directory(status)) {
      total += dir_size(it->path());
    } else if (stdfs::is_symlink(status)) {
      total += stdfs::read_symlink(it->path(), e2).string().size();
    } else {
      const uintmax_t size = stdfs::file_size(it->path(), e2);
      if (!e2) total += size;
    }
  }
  return total;
}

LibraryCache LibraryCache::in_data_dir() { return LibraryCache(paths::data_dir() / "library-sources"); }

stdfs::path LibraryCache::get_path(std::string_view library, std::string_view version) const {
  return root_ / package_dir_name(library) / version_dir_name(version);
}

bool LibraryCache::is_cached(std::string_view library, std::string_view version) const {
  const stdfs::path path = get_path(library, version);
  std::error_code ec;
  if (!stdfs::is_directory(path, ec)) return false;
  stdfs::directory_iterator it(path, ec);
  if (ec || it == stdfs::directory_iterator()) return false;
  try {
    return fs::read_file(path / ".git" / kLibraryRecord) == library;
  } catch (const fs::FsError&) {
    return false;  // no record: another name's checkout, or one from before records
  }
}

void LibraryCache::evict_lru(const std::optional<stdfs::path>& spare, uint64_t limit) const {
  std::error_code ec;
  if (!stdfs::exists(root_, ec)) return;
  const uint64_t total = dir_size(root_);
  if (total <= limit) return;
  uint64_t to_free = total - limit;
  struct Candidate {
    stdfs::path path;
    stdfs::file_time_type mtime;
    uint64_t size;
  };
  std::vector<Candidate> candidates;
  for (stdfs::directory_iterator pkg(root_, ec); !ec && pkg != stdfs::directory_iterator(); pkg.increment(ec)) {
    std::error_code e2;
    if (!pkg->is_directory(e2) || pkg->is_symlink(e2)) continue;
    for (stdfs::directory_iterator ver(pkg->path(), e2); !e2 && ver != stdfs::directory_iterator();
         ver.increment(e2)) {
      std::error_code e3;
      if (!ver->is_directory(e3) || ver->is_symlink(e3)) continue;
      if (spare && ver->path() == *spare) continue;
      // A clone still on its way into place.
      const std::string name = ver->path().filename().string();
      if (name.starts_with(".") && name.find(".fetch-") != std::string::npos) continue;
      stdfs::file_time_type mtime = stdfs::last_write_time(ver->path(), e3);
      if (e3) mtime = stdfs::file_time_type::min();
      candidates.push_back({ver->path(), mtime, dir_size(ver->path())});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  for (const Candidate& c : candidates) {
    if (to_free == 0) break;
    log::get("vornelith::library_sources")->info("Library source cache: evicting {}", c.path.string());
    std::error_code e2;
    stdfs::remove_all(c.path, e2);
    if (e2) continue;
    to_free = c.size >= to_free ? 0 : to_free - c.size;
    stdfs::remove(c.path.parent_path(), e2);  // only when it became empty
  }
}

stdfs::path fetch_library_checkout(const std::string& address, const stdfs::path& checkout, std::string_view library,
                                   const std::vector<std::string>& candidates, std::chrono::milliseconds timeout) {
  // The clone lands beside its place and is renamed there only once complete, so that a killed
  // or failed clone never looks like a cached checkout.
  const stdfs::path temp =
      checkout.parent_path() / ("." + checkout.filename().string() + ".fetch-" + hex_encode(random_bytes(6)));
  auto clone = [&](const std::optional<std::string>& ref) {
    // The address comes from a package registry: git must not hand it the user's credentials
    // for its host, nor ask anyone for some. An empty helper clears those configured before.
    std::vector<std::string> argv{"git", "-c", "credential.helper=", "-c", "core.askPass=", "clone", "--depth", "1"};
    if (ref) {
      argv.push_back("--branch");
      argv.push_back(*ref);
    }
    argv.push_back("--");
    argv.push_back(address);
    argv.push_back(temp.string());
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = timeout;
    options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", std::nullopt}, {"SSH_ASKPASS", std::nullopt}};
    return run_process(options);
  };
  auto place = [&]() {
    std::error_code ec;
    try {
      fs::atomic_write(temp / ".git" / kLibraryRecord, library, 0644);
    } catch (const fs::FsError& e) {
      stdfs::remove_all(temp, ec);
      throw std::runtime_error(fmt::format("git clone failed: could not record the checkout: {}", e.what()));
    }
    stdfs::remove_all(checkout, ec);
    stdfs::rename(temp, checkout, ec);
    if (ec) {
      stdfs::remove_all(temp, ec);
      throw std::runtime_error(fmt::format("git clone failed: could not move the checkout into place: {}",
                                           ec.message()));
    }
    return checkout;
  };
  for (const std::string& candidate : candidates) {
    try {
      if (clone(candidate).success()) return place();
    } catch (const SpawnError&) {
    }
    std::error_code ec;
    stdfs::remove_all(temp, ec);
  }
  ProcessResult last;
  try {
    last = clone(std::nullopt);
  } catch (const SpawnError& e) {
    throw std::runtime_error(fmt::format("Failed to run git: {}", e.what()));
  }
  if (last.success()) return place();
  std::error_code ec;
  stdfs::remove_all(temp, ec);
  if (last.timed_out) throw std::runtime_error("git clone failed: timed out");
  throw std::runtime_error(fmt::format("git clone failed: {}", trim(utf8::to_valid(last.err))));
}

LibrarySourceManager::LibrarySourceManager() : LibrarySourceManager(Options{}) {}

LibrarySourceManager::LibrarySourceManager(Options options)
    : options_(std::move(options)),
      cache_(options_.cache_root ? LibraryCache(*options_.cache_root) : LibraryCache::in_data_dir()) {
  http::ClientConfig config;
  config.total_timeout = std::chrono::seconds(30);
  config.allow_plain_http_to_loopback = options_.allow_plain_http_to_loopback;
  try {
    client_ = std::make_shared<http::Client>(config);
  } catch (const std::exception&) {
    client_ = std::make_shared<http::Client>();
  }
}

LibrarySourceManager::~LibrarySourceManager() { wait_for_evictions(); }

void LibrarySourceManager::wait_for_evictions() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(evictions_);
  }
  for (std::thread& t : threads) t.join();
}

std::optional<std::string> LibrarySourceManager::find_repository(std::string_view library,
                                                                 const stdfs::path& project_dir) const {
  const std::vector<Ecosystem> detected = detect_ecosystems(project_dir);
  for (Ecosystem e : detected)
    if (auto url = resolve(*client_, e, library)) return url;
  // The rest in the fixed order; a registry that already said no is not asked again.
  for (Ecosystem e : kAllEcosystems)
    if (std::find(detected.begin(), detected.end(), e) == detected.end())
      if (auto url = resolve(*client_, e, library)) return url;
  return std::nullopt;
}

stdfs::path LibrarySourceManager::get_library_source(std::string_view library, std::string_view version,
                                                     const stdfs::path& project_dir) {
  if (cache_.is_cached(library, version)) return cache_.get_path(library, version);
  const std::optional<std::string> address = find_repository(library, project_dir);
  if (!address)
    throw std::runtime_error(fmt::format("Could not find source repository for '{}'. The package registry does not "
                                         "contain a repository URL for this library.",
                                         library));
  const stdfs::path checkout = cache_.get_path(library, version);
  std::error_code ec;
  stdfs::create_directories(checkout.parent_path(), ec);
  if (ec) throw std::runtime_error(fmt::format("Failed to create cache directory: {}", ec.message()));
  stdfs::remove_all(checkout, ec);
  const std::string v(version);
  const std::string lib(library);
  // The tool puts "Failed to fetch library source: " before every failure, this one's included.
  const stdfs::path fetched =
      fetch_library_checkout(*address, checkout, library, {"v" + v, v, lib + "@" + v}, options_.clone_timeout);
  std::lock_guard lock(mutex_);
  LibraryCache cache = cache_;
  evictions_.emplace_back([cache, fetched] { cache.evict_lru(fetched); });
  return fetched;
}

}  // namespace vornelith::library_sources
