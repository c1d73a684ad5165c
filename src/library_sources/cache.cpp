#include "library_sources/cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace vornelith::library_sources {

namespace {

namespace stdfs = std::filesystem;

auto logger() { return log::get("vornelith::library_sources"); }

constexpr size_t kMaxPlaceName = 160;

bool kept_as_is(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool record_matches(const CheckoutRecord& have, const CheckoutRecord& wanted, const std::vector<std::string>& tags) {
  if (have.library != wanted.library || have.version != wanted.version || have.registry != wanted.registry ||
      have.address != wanted.address || have.ref.empty())
    return false;
  if (have.ref_kind == kDefaultBranchRef) return true;
  if (have.ref_kind != kTagRef && have.ref_kind != kBranchRef) return false;
  return std::find(tags.begin(), tags.end(), have.ref) != tags.end();
}

// The manager's key of a checkout's library and version: "<library's place>/<version's place>".
std::string checkout_key(const stdfs::path& checkout) {
  const std::string name = checkout.filename().string();
  return checkout.parent_path().filename().string() + "/" + name.substr(0, name.find('@'));
}

std::string mib(uint64_t bytes) { return fmt::format("{} MiB", (bytes + (uint64_t{1} << 20) - 1) >> 20); }

}  // namespace

std::string place_name(std::string_view text) {
  std::string name;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kept_as_is(c) && !(i == 0 && c == '.')) name += static_cast<char>(c);
    else name += fmt::format("%{:02X}", c);
  }
  if (name.empty()) return "%";  // "%" alone encodes no byte string: the empty text's own
  if (name.size() > kMaxPlaceName) {
    name.resize(kMaxPlaceName);
    // Not inside a "%XX" triple: the cut name stays one that encodes a prefix.
    while (name.size() >= kMaxPlaceName - 2 && name.find('%', kMaxPlaceName - 2) != std::string::npos) name.pop_back();
    name += "~" + sha256_hex(text);
  }
  return name;
}

uint64_t dir_size(const stdfs::path& dir) { return dir_usage(dir).bytes; }

LibraryCache LibraryCache::in_data_dir() { return LibraryCache(paths::data_dir() / "library-sources"); }

stdfs::path LibraryCache::package_dir(std::string_view library) const { return root_ / place_name(library); }

stdfs::path LibraryCache::new_checkout_path(std::string_view library, std::string_view version) const {
  return package_dir(library) / (place_name(version) + "@" + hex_encode(random_bytes(6)));
}

std::optional<CheckoutRecord> LibraryCache::record_at(const stdfs::path& path) {
  try {
    return codec::from_json_text<CheckoutRecord>(fs::read_file(path / ".git" / kLibraryRecord));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Checkout> LibraryCache::find(const CheckoutRecord& wanted, const std::vector<std::string>& tags) const {
  const std::string prefix = place_name(wanted.version) + "@";
  std::vector<stdfs::path> candidates;
  std::error_code ec;
  for (stdfs::directory_iterator it(package_dir(wanted.library), ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename().string().starts_with(prefix) && it->is_directory(e2) && !it->is_symlink(e2))
      candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  for (const stdfs::path& path : candidates)
    if (auto record = record_at(path); record && record_matches(*record, wanted, tags)) return Checkout{path, *record};
  return std::nullopt;
}

void LibraryCache::mark_handed(const stdfs::path& path) {
  std::error_code ec;
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now(), ec);
}

Requester LibraryCache::requester_at(const stdfs::path& path) {
  try {
    return codec::from_json_text<Requester>(fs::read_file(path / ".git" / kLibraryRequester));
  } catch (const std::exception&) {
    return {};
  }
}

CacheLimits cache_limits(uint64_t limit, uint64_t clone_bound) { return {limit, std::max(limit / 2, clone_bound)}; }

uint64_t LibraryCache::evict_lru(const std::optional<stdfs::path>& spare, const CacheLimits& limits,
                                 const Hold& hold) const {
  std::error_code ec;
  if (!stdfs::exists(root_, ec)) return 0;
  // Removes a checkout unless it was handed out since it was listed (`listed`, its modification
  // time then: it is now the most recent); what that frees besides the checkout (its library's
  // place, when that became empty), none when the checkout stays.
  auto remove = [&](const stdfs::path& path, std::optional<stdfs::file_time_type> listed) -> std::optional<uint64_t> {
    const std::shared_ptr<void> held = hold ? hold(path) : nullptr;
    if (hold && !held) return std::nullopt;
    std::error_code e2;
    if (listed && stdfs::last_write_time(path, e2) != *listed && !e2) return std::nullopt;
    logger()->info("Library source cache: evicting {}", path.string());
    stdfs::remove_all(path, e2);
    if (e2) return std::nullopt;
    const uint64_t place = dir_size(path.parent_path());
    return stdfs::remove(path.parent_path(), e2) ? place : 0;  // only when it became empty
  };
  // Clones a stopped program left in their staging places (no clone runs now).
  for (stdfs::directory_iterator it(staging_dir(), ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    stdfs::remove_all(it->path(), e2);
  }
  struct Candidate {
    stdfs::path path;
    stdfs::file_time_type mtime;
    Requester requester;
    uint64_t size = 0;
    bool gone = false;
  };
  std::vector<Candidate> candidates;
  for (stdfs::directory_iterator pkg(root_, ec); !ec && pkg != stdfs::directory_iterator(); pkg.increment(ec)) {
    std::error_code e2;
    if (!pkg->is_directory(e2) || pkg->is_symlink(e2) || pkg->path().filename().string().starts_with(".")) continue;
    for (stdfs::directory_iterator ver(pkg->path(), e2); !e2 && ver != stdfs::directory_iterator();
         ver.increment(e2)) {
      std::error_code e3;
      if (!ver->is_directory(e3) || ver->is_symlink(e3)) continue;
      if (spare && ver->path() == *spare) {
        candidates.push_back({ver->path(), stdfs::file_time_type::max(), requester_at(ver->path())});
        continue;
      }
      stdfs::file_time_type mtime = stdfs::last_write_time(ver->path(), e3);
      if (e3) mtime = stdfs::file_time_type::min();
      // A checkout no hit can find (made before its record named the registry) goes at once.
      if (!record_at(ver->path())) {
        remove(ver->path(), std::nullopt);
        continue;
      }
      candidates.push_back({ver->path(), mtime, requester_at(ver->path())});
    }
  }
  uint64_t total = dir_size(root_);
  if (total <= limits.limit) return total;
  // What each project's and each session's checkouts take, the one spared included.
  std::map<std::string, uint64_t> projects, sessions;
  for (Candidate& c : candidates) {
    c.size = dir_size(c.path);
    if (!c.requester.project.empty()) projects[c.requester.project] += c.size;
    if (!c.requester.session.empty()) sessions[c.requester.session] += c.size;
  }
  auto past_share = [&](const Candidate& c) {
    return (!c.requester.project.empty() && projects[c.requester.project] > limits.share) ||
           (!c.requester.session.empty() && sessions[c.requester.session] > limits.share);
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  // First the oldest of those past their share, each until it is within it; then the oldest of any.
  for (const bool only_past_share : {true, false})
    for (Candidate& c : candidates) {
      if (total <= limits.limit) return total;
      if (c.gone || (spare && c.path == *spare) || (only_past_share && !past_share(c))) continue;
      const std::optional<uint64_t> freed = remove(c.path, c.mtime);
      if (!freed) continue;
      c.gone = true;
      total -= std::min(total, c.size + *freed);
      if (!c.requester.project.empty()) projects[c.requester.project] -= c.size;
      if (!c.requester.session.empty()) sessions[c.requester.session] -= c.size;
    }
  return total;
}

std::optional<std::string> foreign_registry_note(const LibrarySource& source) {
  const std::optional<Ecosystem> registry = ecosystem_named(source.record.registry);
  if (!registry || std::find(source.project_registries.begin(), source.project_registries.end(), *registry) !=
                       source.project_registries.end())
    return std::nullopt;
  const std::string_view name = registry_name(*registry);
  std::string theirs;
  for (size_t i = 0; i < source.project_registries.size(); ++i)
    theirs += std::string(i == 0 ? "" : i + 1 == source.project_registries.size() ? " and " : ", ") +
              std::string(registry_name(source.project_registries[i]));
  const std::string found = fmt::format("this is the repository {} names for '{}', which may not be the library the project uses",
                                        name, source.record.library);
  if (theirs.empty()) return fmt::format("The project's files name no package registry: {}.", found);
  return fmt::format("{} is not the project's registry: its files name {}, where '{}' has no repository address; {}.",
                     name, theirs, source.record.library, found);
}

LibrarySourceManager::LibrarySourceManager() : LibrarySourceManager(Options{}) {}

LibrarySourceManager::LibrarySourceManager(Options options)
    : options_(std::move(options)),
      cache_(options_.cache_root ? LibraryCache(*options_.cache_root) : LibraryCache::in_data_dir()) {
  for (const std::string& text : options_.admitted_addresses) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(text, ec);
    if (!ec) admitted_.push_back(ip);
  }
  http::ClientConfig config;
  config.total_timeout = std::chrono::seconds(30);
  // A registry's answers (NuGet's page addresses) and redirects name where the next request goes.
  config.public_addresses_only = true;
  config.admitted_addresses = options_.admitted_addresses;
  try {
    client_ = std::make_shared<http::Client>(config);
  } catch (const std::exception&) {
    http::ClientConfig fallback;
    fallback.public_addresses_only = true;
    fallback.admitted_addresses = options_.admitted_addresses;
    client_ = std::make_shared<http::Client>(fallback);
  }
}

LibrarySourceManager::~LibrarySourceManager() { wait_for_evictions(); }

void LibrarySourceManager::wait_for_evictions() {
  std::thread running;
  {
    std::lock_guard lock(mutex_);
    running.swap(eviction_);
  }
  if (running.joinable()) running.join();
}

void LibrarySourceManager::start_eviction(const stdfs::path& fresh) {
  std::thread finished;
  std::lock_guard lock(mutex_);
  if (evicting_) {
    evict_again_ = fresh;  // the running one goes round once more
    return;
  }
  finished.swap(eviction_);  // ended: joined at once
  if (finished.joinable()) finished.join();
  evicting_ = true;
  eviction_ = std::thread([this, fresh] {
    std::optional<stdfs::path> spare = fresh;
    const LibraryCache::Hold hold = hold_except("");
    while (true) {
      {
        std::lock_guard cloning(clone_mutex_);
        cache_.evict_lru(spare, cache_limits(options_.cache_limit, options_.clone_bound), hold);
      }
      std::lock_guard again(mutex_);
      if (!evict_again_) {
        evicting_ = false;
        return;
      }
      spare = std::exchange(evict_again_, std::nullopt);
    }
  });
}

LibraryCache::Hold LibrarySourceManager::hold_except(std::string own) {
  // A checkout goes only while no call of its library and version runs (one may be handing it
  // out); one that is busy stays for a later round.
  return [this, own = std::move(own)](const stdfs::path& checkout) -> std::shared_ptr<void> {
    const std::string key = checkout_key(checkout);
    if (key == own) return std::make_shared<int>(0);
    std::shared_ptr<std::mutex> lock = lock_for(key);
    if (!lock->try_lock()) return nullptr;
    return std::shared_ptr<void>(lock.get(), [lock](void*) { lock->unlock(); });
  };
}

std::shared_ptr<std::mutex> LibrarySourceManager::lock_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(fetching_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = fetching_[key];
  std::shared_ptr<std::mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

void LibrarySourceManager::remember(const stdfs::path& project_dir, std::string_view library, std::string_view version,
                                    Handed handed) {
  constexpr size_t kMostRemembered = 4096;
  std::lock_guard lock(mutex_);
  if (handed_.size() >= kMostRemembered) handed_.clear();
  handed_[{project_dir.string(), std::string(library), std::string(version)}] = std::move(handed);
}

std::optional<LibrarySourceManager::Resolved> LibrarySourceManager::find_repository(
    std::string_view library, const stdfs::path& project_dir) const {
  return find_repository(library, detect_ecosystems(project_dir));
}

std::optional<LibrarySourceManager::Resolved> LibrarySourceManager::find_repository(
    std::string_view library, const std::vector<Ecosystem>& detected) const {
  for (Ecosystem e : detected)
    if (auto url = resolve(*client_, e, library)) return Resolved{e, *url};
  // The rest in the fixed order; a registry that already said no is not asked again.
  for (Ecosystem e : kAllEcosystems)
    if (std::find(detected.begin(), detected.end(), e) == detected.end())
      if (auto url = resolve(*client_, e, library)) return Resolved{e, *url};
  return std::nullopt;
}

LibrarySource LibrarySourceManager::get_library_source(std::string_view library, std::string_view version,
                                                       const stdfs::path& project_dir, const Requester& requester) {
  const std::string lib(library), v(version);
  const std::vector<std::string> tags{"v" + v, v, lib + "@" + v};
  // One call per library and version at a time: a second waits, then finds what the first made.
  const std::string key = place_name(library) + "/" + place_name(version);
  const std::shared_ptr<std::mutex> key_lock = lock_for(key);
  std::lock_guard hold(*key_lock);
  auto hit = [&](const Checkout& checkout, std::vector<Ecosystem> registries) {
    LibraryCache::mark_handed(checkout.path);
    remember(project_dir, library, version, Handed{checkout.path, registries});
    logger()->info("Library source cache hit: {}@{} → {}", lib, v, checkout.path.string());
    return LibrarySource{checkout.path, checkout.record, std::move(registries)};
  };
  std::optional<Handed> before;
  {
    std::lock_guard lock(mutex_);
    if (auto it = handed_.find({project_dir.string(), lib, v}); it != handed_.end()) before = it->second;
  }
  if (before)
    if (auto record = LibraryCache::record_at(before->checkout); record && record->library == lib && record->version == v)
      return hit({before->checkout, *record}, before->project_registries);

  const std::vector<Ecosystem> detected = detect_ecosystems(project_dir);
  const std::optional<Resolved> resolved = find_repository(library, detected);
  if (!resolved)
    throw std::runtime_error(fmt::format("Could not find source repository for '{}'. The package registry does not "
                                         "contain a repository URL for this library.",
                                         library));
  logger()->info("Resolved {}@{} → {} (via {})", lib, v, resolved->address, ecosystem_name(resolved->ecosystem));
  const CheckoutRecord wanted{lib, v, std::string(ecosystem_name(resolved->ecosystem)), resolved->address, "", ""};
  if (auto cached = cache_.find(wanted, tags)) return hit(*cached, detected);

  // One clone at a time, started once the cache holds no more than its limit.
  const CacheLimits limits = cache_limits(options_.cache_limit, options_.clone_bound);
  std::unique_lock cloning(clone_mutex_);
  const uint64_t held = cache_.evict_lru(std::nullopt, limits, hold_except(key));
  if (held > limits.limit)
    throw std::runtime_error(fmt::format("Refused to clone {}: the library cache holds {}, more than its limit of {}, in "
                                         "checkouts other calls are handing out; try again once they are done",
                                         utf8::to_valid(resolved->address), mib(held), size_text(limits.limit)));
  const stdfs::path destination = cache_.new_checkout_path(library, version);
  std::error_code ec;
  stdfs::create_directories(destination.parent_path(), ec);
  if (ec) throw std::runtime_error(fmt::format("Failed to create cache directory: {}", ec.message()));
  CloneOptions clone;
  clone.timeout = options_.clone_timeout;
  clone.max_bytes = options_.clone_bound;
  clone.free_floor = options_.free_floor;
  clone.admitted = admitted_;
  // The tool puts "Failed to fetch library source: " before every failure, this one's included.
  CheckoutRecord record;
  try {
    record = fetch_library_checkout(wanted, cache_.staging_dir(), destination, tags, clone);
  } catch (...) {
    stdfs::remove(destination.parent_path(), ec);  // only when nothing else is there
    throw;
  }
  auto hidden = [](const std::string& text) { return text.empty() ? text : sha256_hex(text); };
  try {
    fs::atomic_write(destination / ".git" / kLibraryRequester,
                     codec::to_json_text(Requester{hidden(requester.project), hidden(requester.session)}), 0644);
  } catch (const fs::FsError&) {
    // Counted for no one: it goes by its age alone.
  }
  cloning.unlock();
  remember(project_dir, library, version, Handed{destination, detected});
  start_eviction(destination);
  return LibrarySource{destination, record, detected};
}

}  // namespace vornelith::library_sources
