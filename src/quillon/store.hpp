#pragma once
// The key-value store of the sign-in client: JSON values under string keys, safe for concurrent use
// (every operation does its own locking and calls nothing back). DefaultStore lives in memory for
// the process; FileStore keeps the entries in one file across runs.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/secrets.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

class Store {
 public:
  virtual ~Store() = default;
  // Replaces any value under the key.
  virtual void set(const std::string& key, Json value) = 0;
  // A copy of the value; a stored null is a value.
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual bool has(const std::string& key) const = 0;
  // Whether an entry was removed.
  virtual bool remove(const std::string& key) = 0;
  virtual std::string diagnostic_text() const = 0;
  // Several entries at once (one write for a store that writes a file).
  virtual void set_all(std::vector<std::pair<std::string, Json>> entries) {
    for (auto& [key, value] : entries) set(key, std::move(value));
  }
};

class DefaultStore : public Store {
 public:
  void set(const std::string& key, Json value) override;
  std::optional<Json> get(const std::string& key) const override;
  bool has(const std::string& key) const override;
  bool remove(const std::string& key) override;
  std::string diagnostic_text() const override;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Json> inner_;
};

inline constexpr std::string_view kClerkStoreFileName = "clerk-store";

// One JSON object of all entries in a 0600 file, its text protected by the secrets vault (it holds
// the credential and session tokens; a plain older file still reads). Read at every get and written
// whole at every set under one lock, so a file removed from outside reads empty at once. A file
// that cannot be read or decoded reads empty, with one warning until it reads again.
class FileStore : public Store {
 public:
  using VaultSource = std::function<std::shared_ptr<secrets::Vault>()>;
  // `vault` is asked at every read and write; null: the vault is not there, and a protected file
  // reads empty and nothing is written.
  FileStore(std::filesystem::path file, VaultSource vault);

  void set(const std::string& key, Json value) override;
  std::optional<Json> get(const std::string& key) const override;
  bool has(const std::string& key) const override;
  bool remove(const std::string& key) override;
  std::string diagnostic_text() const override;
  void set_all(std::vector<std::pair<std::string, Json>> entries) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  const Json& read_entries() const;  // the cache, filled from the file when it changed
  void write_entries(const Json& entries) const;

  // What was last read or written, and which file it was: a file unchanged since (same inode,
  // size and modification time) is not read, decrypted and parsed again.
  struct Seen {
    uint64_t inode = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> seen_now() const;

  std::filesystem::path file_;
  VaultSource vault_;
  mutable std::mutex mutex_;
  mutable bool warned_ = false;
  mutable std::optional<Seen> cached_at_;
  mutable Json cached_;
};

// The entries object of a store file's plain text; throws on anything but a JSON object.
Json parse_store_text(std::string_view text);

}  // namespace vornelith::quillon
