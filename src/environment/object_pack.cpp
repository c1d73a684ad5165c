#include "environment/object_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "environment/git2.hpp"
#include "environment/sessions_view.hpp"

namespace vornelith::environment {

namespace {

namespace stdfs = std::filesystem;

constexpr size_t kHeaderBytes = 12;
// A writer's buffer goes into the file past this.
constexpr size_t kFlushBytes = 8u << 20;

[[noreturn]] void fail(const stdfs::path& path, std::string_view why) {
  throw Error::internal(fmt::format("Failed to write a pack: {}: {}", path.string(), why));
}

void put32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

struct Sha1 {
  Sha1() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) ok = false;
  }
  void update(const void* data, size_t n) {
    if (ok && EVP_DigestUpdate(ctx.get(), data, n) != 1) ok = false;
  }
  // The digest, or nothing when the library failed.
  std::optional<std::array<unsigned char, GIT_OID_RAWSZ>> final() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) != 1 || n != GIT_OID_RAWSZ) return std::nullopt;
    std::array<unsigned char, GIT_OID_RAWSZ> out{};
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = true;
};

void write_all(int fd, const char* data, size_t size, const stdfs::path& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(what, fmt::format("cannot be written: {}", std::strerror(errno)));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

ObjectPack::Writer::Writer() : zlib(std::make_unique<z_stream>()) {
  if (deflateInit(zlib.get(), Z_BEST_SPEED) != Z_OK) zlib.reset();
}

ObjectPack::Writer::~Writer() {
  if (zlib) deflateEnd(zlib.get());
}

ObjectPack::ObjectPack(const stdfs::path& objects, size_t writers) : dir_(objects / "pack") {
  for (size_t w = 0; w < writers; ++w) writers_.push_back(std::make_unique<Writer>());
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) fail(dir_, std::strerror(errno));
  std::string tmp = (dir_ / "tmp_pack_XXXXXX").string();
  fd_ = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd_ < 0) fail(dir_, fmt::format("cannot make a pack: {}", std::strerror(errno)));
  pack_tmp_ = tmp;
  // The count is written once known; the header's room is kept.
  std::string header("PACK", 4);
  put32(header, 2);
  put32(header, 0);
  write_all(fd_, header.data(), header.size(), pack_tmp_);
  size_ = kHeaderBytes;
}

ObjectPack::~ObjectPack() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !pack_tmp_.empty()) ::unlink(pack_tmp_.c_str());
}

void ObjectPack::add(size_t writer, const git_oid& id, std::string_view content, git_object_t type) {
  {
    std::lock_guard lock(mutex_);
    if (!claimed_.insert(id).second) return;
  }
  Writer& w = *writers_[writer];
  const size_t start = w.bytes.size();
  // The entry's header: its type and size, seven bits a byte after the first four.
  uint64_t n = content.size();
  unsigned char c = static_cast<unsigned char>((static_cast<unsigned>(type) << 4) | (n & 0x0f));
  n >>= 4;
  while (n) {
    w.bytes.push_back(static_cast<char>(c | 0x80));
    c = static_cast<unsigned char>(n & 0x7f);
    n >>= 7;
  }
  w.bytes.push_back(static_cast<char>(c));
  if (!w.zlib || deflateReset(w.zlib.get()) != Z_OK) fail(pack_tmp_, "zlib cannot start");
  z_stream& z = *w.zlib;
  const size_t bound = deflateBound(&z, static_cast<uLong>(content.size()));
  const size_t at = w.bytes.size();
  w.bytes.resize(at + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(w.bytes.data() + at);
  z.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&z, Z_FINISH);
  const size_t produced = bound - z.avail_out;
  if (rc != Z_STREAM_END) fail(pack_tmp_, "zlib cannot deflate an object");
  w.bytes.resize(at + produced);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(w.bytes.data() + start), static_cast<uInt>(w.bytes.size() - start)));
  w.entries.push_back({id, start, crc});
  if (w.bytes.size() >= kFlushBytes) flush(w);
}

void ObjectPack::flush(Writer& w) {
  if (w.bytes.empty()) return;
  std::lock_guard lock(mutex_);
  write_all(fd_, w.bytes.data(), w.bytes.size(), pack_tmp_);
  for (Entry& e : w.entries) {
    e.offset += size_;
    entries_.push_back(e);
  }
  size_ += w.bytes.size();
  w.bytes.clear();
  w.entries.clear();
}

void ObjectPack::write_at(int fd, const char* data, size_t size, uint64_t offset, const stdfs::path& what) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(what, fmt::format("cannot be written: {}", std::strerror(errno)));
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void ObjectPack::commit() {
  for (auto& w : writers_) flush(*w);
  if (entries_.empty()) return;
  std::string count;
  put32(count, static_cast<uint32_t>(entries_.size()));
  write_at(fd_, count.data(), count.size(), 8, pack_tmp_);
  // The pack's checksum over what the file holds, read back in order.
  Sha1 pack_sum;
  std::string chunk(1u << 20, '\0');
  for (uint64_t off = 0; off < size_;) {
    ssize_t n = ::pread(fd_, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), size_ - off)),
                        static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(pack_tmp_, fmt::format("cannot be read back: {}", n < 0 ? std::strerror(errno) : "cut short"));
    pack_sum.update(chunk.data(), static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  const auto checksum = pack_sum.final();
  if (!checksum) fail(pack_tmp_, "cannot be hashed");
  write_at(fd_, reinterpret_cast<const char*>(checksum->data()), checksum->size(), size_, pack_tmp_);

  // The index: a fan-out of counts by first byte, the sorted ids, their entries' checksums, their
  // offsets (those past 2 GiB in a table of their own), the pack's checksum, its own.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
  std::string idx;
  idx.reserve(8 + 256 * 4 + entries_.size() * 28 + 40);
  idx.append("\xfftOc", 4);
  put32(idx, 2);
  size_t below = 0;
  for (unsigned first = 0; first < 256; ++first) {
    while (below < entries_.size() && entries_[below].id.id[0] == first) ++below;
    put32(idx, static_cast<uint32_t>(below));
  }
  for (const Entry& e : entries_) idx.append(reinterpret_cast<const char*>(e.id.id), GIT_OID_RAWSZ);
  for (const Entry& e : entries_) put32(idx, e.crc);
  std::vector<uint64_t> large;
  for (const Entry& e : entries_) {
    if (e.offset < 0x80000000u) {
      put32(idx, static_cast<uint32_t>(e.offset));
    } else {
      put32(idx, 0x80000000u | static_cast<uint32_t>(large.size()));
      large.push_back(e.offset);
    }
  }
  for (uint64_t off : large) {
    put32(idx, static_cast<uint32_t>(off >> 32));
    put32(idx, static_cast<uint32_t>(off));
  }
  idx.append(reinterpret_cast<const char*>(checksum->data()), checksum->size());
  Sha1 idx_sum;
  idx_sum.update(idx.data(), idx.size());
  const auto idx_checksum = idx_sum.final();
  if (!idx_checksum) fail(pack_tmp_, "its index cannot be hashed");
  idx.append(reinterpret_cast<const char*>(idx_checksum->data()), idx_checksum->size());

  std::string idx_tmp = (dir_ / "tmp_idx_XXXXXX").string();
  const int idx_fd = ::mkostemp(idx_tmp.data(), O_CLOEXEC);
  if (idx_fd < 0) fail(dir_, fmt::format("cannot make a pack index: {}", std::strerror(errno)));
  struct Unlink {
    std::string path;
    bool armed = true;
    ~Unlink() {
      if (armed) ::unlink(path.c_str());
    }
  } idx_guard{idx_tmp};
  // Held open until it is in place, as the pack is: a start's clean-up beside this write (another
  // installation's, or this program's own) takes a temporary pack file no process holds for a
  // killed run's.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closing{idx_fd};
  write_all(idx_fd, idx.data(), idx.size(), idx_tmp);
  if (::fchmod(idx_fd, 0444) != 0) fail(idx_tmp, std::strerror(errno));
  if (::fchmod(fd_, 0444) != 0) fail(pack_tmp_, std::strerror(errno));
  git_oid pack_id{};
  std::memcpy(pack_id.id, checksum->data(), GIT_OID_RAWSZ);
  const std::string name = "pack-" + oid_to_hex(pack_id);
  const stdfs::path pack_path = dir_ / (name + ".pack"), idx_path = dir_ / (name + ".idx");
  if (::rename(pack_tmp_.c_str(), pack_path.c_str()) != 0) fail(pack_path, std::strerror(errno));
  committed_ = true;
  if (::rename(idx_tmp.c_str(), idx_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(pack_path.c_str());
    fail(idx_path, std::strerror(err));
  }
  idx_guard.armed = false;
  // A session's: into a repack's view made before it, which a ref to its objects may fail.
  store_objects::link_pack_into_running_view(dir_.parent_path(), name);
}

}  // namespace vornelith::environment
