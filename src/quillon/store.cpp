#include "quillon/store.hpp"

#include <fmt/format.h>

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

Json FileStore::read_entries() const {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    warned_ = false;
    return Json::object();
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
    Json entries = parse_store_text(plain);
    warned_ = false;
    return entries;
  } catch (const std::exception& e) {
    if (!warned_) logger()->warn("Clerk: {} cannot be read, starting from an empty store: {}", file_.string(), e.what());
    warned_ = true;
    return Json::object();
  }
}

void FileStore::write_entries(const Json& entries) const {
  auto vault = vault_ ? vault_() : nullptr;
  if (!vault) {
    // The entries hold the credential: never written in the clear.
    logger()->error("Clerk: {} not written: the secret store is not open", file_.string());
    return;
  }
  try {
    fs::atomic_write(file_, vault->protect(write_json_text(entries)), 0600);
  } catch (const std::exception& e) {
    logger()->error("Clerk: writing {} failed: {}", file_.string(), e.what());
  }
}

void FileStore::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  Json entries = read_entries();
  entries[key] = std::move(value);
  write_entries(entries);
}

std::optional<Json> FileStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  Json entries = read_entries();
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return std::move(*it);
}

bool FileStore::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return read_entries().contains(key);
}

bool FileStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  Json entries = read_entries();
  if (entries.erase(key) == 0) return false;
  write_entries(entries);
  return true;
}

std::string FileStore::diagnostic_text() const { return fmt::format("FileStore {{ file: \"{}\" }}", file_.string()); }

}  // namespace vornelith::quillon
