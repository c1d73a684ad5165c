#pragma once
// Many new objects (a checkpoint's blobs, its trees, a walled step's objects kept into the store)
// written as one pack, with its index (version
// 2), into an objects directory in place of a loose file each: a loose object costs a temporary
// file, a link and an unlink in its fan-out directory, whose lock the writing threads then wait on. Each writer thread deflates
// into a buffer of its own; the buffers go into the pack file one at a time. The pack and its
// index appear under their final names only once both are whole (the pack first: a reader finds
// a pack by its index).

#include <git2.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vornelith::environment {

// Object ids as keys of unordered containers: an id's first bytes hash it as well as any.
struct OidKeyHash {
  size_t operator()(const git_oid& id) const noexcept {
    size_t h = 0;
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidKeyEqual {
  bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_equal(&a, &b) != 0; }
};

class ObjectPack {
 public:
  // Into `objects`/pack, written by threads 0 .. writers-1. Throws Error::internal naming the
  // directory when the pack's file cannot be made.
  ObjectPack(const std::filesystem::path& objects, size_t writers);
  ~ObjectPack();  // a pack not committed is removed
  ObjectPack(const ObjectPack&) = delete;
  ObjectPack& operator=(const ObjectPack&) = delete;

  // Object `id` of `content` into the pack, deflated on the calling thread (`writer`: the
  // caller's number, one thread at a time each); an id added already is not added again.
  void add(size_t writer, const git_oid& id, std::string_view content, git_object_t type = GIT_OBJECT_BLOB);

  // The pack and its index under their names (pack-<checksum>); nothing when none was added.
  // Throws Error::internal naming the file that cannot be written.
  void commit();

 private:
  struct Entry {
    git_oid id{};
    uint64_t offset = 0;
    uint32_t crc = 0;
  };
  struct Writer {
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    std::string bytes;
    std::vector<Entry> entries;  // offsets within `bytes`
    // One deflater a writer, reset for each object: making one costs more than a small object's
    // deflating.
    std::unique_ptr<z_stream> zlib;
  };
  void flush(Writer& w);
  void write_at(int fd, const char* data, size_t size, uint64_t offset, const std::filesystem::path& what);

  std::filesystem::path dir_;
  std::filesystem::path pack_tmp_;
  int fd_ = -1;
  bool committed_ = false;
  std::vector<std::unique_ptr<Writer>> writers_;
  std::mutex mutex_;  // over the file's end, entries_ and claimed_
  uint64_t size_ = 0;
  std::vector<Entry> entries_;
  std::unordered_set<git_oid, OidKeyHash, OidKeyEqual> claimed_;
};

}  // namespace vornelith::environment
