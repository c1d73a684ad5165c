#include "quillon/store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace vornelith::quillon {
namespace {
auto logger() { return log::get("quillon::store"); }
}  // namespace

void DefaultStore::set(const std::string& key, Json value) {
  std::unique_lock lock(mutex_);
  inner_[key] = std::move(value);
}

std::optional<Json> DefaultStore::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = inner_.find(key);
  if (it == inner_.end()) return std::nullopt;
  return it->second;
}

bool DefaultStore::has(const std::string& key) const {
  std::shared_lock lock(mutex_);
  return inner_.contains(key);
}

bool DefaultStore::remove(const std::string& key) {
  std::unique_lock lock(mutex_);
  return inner_.erase(key) > 0;
}

std::string DefaultStore::diagnostic_text() const {
  std::shared_lock lock(mutex_);
  return fmt::format("DefaultStore {{ inner: {} entries }}", inner_.size());
}

Json parse_store_text(std::string_view text) {
  Json entries = std::move(*codec::parse_json(text).root);
  if (!entries.is_object()) throw std::runtime_error("the store file is not a JSON object");
  return entries;
}

FileStore::FileStore(std::filesystem::path file, VaultSource vault) : file_(std::move(file)), vault_(std::move(vault)) {}

std::optional<FileStore::Seen> FileStore::seen_now() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
  return Seen{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

const Json& FileStore::read_entries() const {
  auto now = seen_now();
  if (now && cached_at_ && *cached_at_ == *now) return cached_;
  cached_at_.reset();
  cached_ = Json::object();
  if (!now) {
    warned_ = false;
    return cached_;
  }
  try {
    std::string stored = fs::read_file(file_);
    std::string plain;
    if (secrets::Vault::is_protected(stored)) {
      auto vault = vault_ ? vault_() : nullptr;
      if (!vault) throw std::runtime_error("the secret store is not open");
      plain = vault->reveal(stored);
    } else {
      plain = std::move(stored);
    }
    cached_ = parse_store_text(plain);
    cached_at_ = now;
    warned_ = false;
  } catch (const std::exception& e) {
    if (!warned_) logger()->warn("Clerk: {} cannot be read, starting from an empty store: {}", file_.string(), e.what());
    warned_ = true;
  }
  return cached_;
}

void FileStore::write_entries(const Json& entries) const {
  cached_at_.reset();
  auto vault = vault_ ? vault_() : nullptr;
  if (!vault) {
    // The entries hold the credential: never written in the clear.
    logger()->error("Clerk: {} not written: the secret store is not open", file_.string());
    return;
  }
  try {
    fs::atomic_write(file_, vault->protect(write_json_text(entries)), 0600);
    cached_at_ = seen_now();
  } catch (const std::exception& e) {
    logger()->error("Clerk: writing {} failed: {}", file_.string(), e.what());
  }
}

// The entries are changed in the cache and written whole; should the write fail, the cache is
// no longer taken for the file, so the next read goes back to what the file holds.
void FileStore::set(const std::string& key, Json value) {
  std::vector<std::pair<std::string, Json>> one;
  one.emplace_back(key, std::move(value));
  set_all(std::move(one));
}

// A file that already holds every value (a load of the documents stored last time) is not
// written again.
void FileStore::set_all(std::vector<std::pair<std::string, Json>> entries) {
  std::lock_guard lock(mutex_);
  read_entries();
  bool changed = !cached_at_;  // no readable file: written whatever it held
  for (auto& [key, value] : entries) {
    auto it = cached_.find(key);
    if (it != cached_.end() && *it == value) continue;
    cached_[key] = std::move(value);
    changed = true;
  }
  if (changed) write_entries(cached_);
}

std::optional<Json> FileStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const Json& entries = read_entries();
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return *it;
}

bool FileStore::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return read_entries().contains(key);
}

bool FileStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  read_entries();
  if (cached_.erase(key) == 0) return false;
  write_entries(cached_);
  return true;
}

std::string FileStore::diagnostic_text() const { return fmt::format("FileStore {{ file: \"{}\" }}", file_.string()); }

}  // namespace vornelith::quillon
