#include "support/chain_pack.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vornelith::testing {

namespace stdfs = std::filesystem;

namespace {

std::string sha1(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

}  // namespace

std::vector<std::string> write_chain_pack(const stdfs::path& dir, size_t depth, uint64_t base_size, bool named) {
  auto type_and_size = [](int type, uint64_t size) {
    std::string out;
    unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15));
    size >>= 4;
    while (size) {
      out += static_cast<char>(c | 0x80);
      c = size & 0x7f;
      size >>= 7;
    }
    out += static_cast<char>(c);
    return out;
  };
  auto varint = [](uint64_t v) {
    std::string out;
    do {
      unsigned char c = v & 0x7f;
      v >>= 7;
      out += static_cast<char>(v ? c | 0x80 : c);
    } while (v);
    return out;
  };
  auto back_offset = [](uint64_t ofs) {
    std::string out(1, static_cast<char>(ofs & 127));
    while (ofs >>= 7) out.insert(out.begin(), static_cast<char>(128 | (--ofs & 127)));
    return out;
  };
  auto deflate_all = [](const std::string& body, size_t repeat, const std::string& tail = {}) {
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    std::string out;
    std::vector<char> buf(1 << 16);
    auto feed = [&](const std::string& piece, int flush) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, flush);
        out.append(buf.data(), buf.size() - z.avail_out);
      } while (z.avail_out == 0);
    };
    for (size_t i = 0; i < repeat; ++i) feed(body, Z_NO_FLUSH);
    feed(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
  };
  std::string pack("PACK\0\0\0\2", 8);
  const uint32_t count = static_cast<uint32_t>(depth + 1);
  for (int shift : {24, 16, 8, 0}) pack += static_cast<char>((count >> shift) & 0xff);
  std::vector<uint64_t> offsets;
  offsets.push_back(pack.size());
  const size_t chunk = 1 << 20;
  pack += type_and_size(3, base_size) + deflate_all(std::string(chunk, '\0'), static_cast<size_t>(base_size / chunk),
                                                  std::string(static_cast<size_t>(base_size % chunk), '\0'));
  uint64_t size = base_size;
  for (size_t d = 0; d < depth; ++d) {
    std::string delta = varint(size) + varint(size + 1);
    for (uint64_t at = 0; at < size; at += 0xffffff) {
      const uint64_t n = std::min<uint64_t>(0xffffff, size - at);
      delta += static_cast<char>(0x80 | 0x0f | 0x70);
      for (int b = 0; b < 4; ++b) delta += static_cast<char>((at >> (8 * b)) & 0xff);
      for (int b = 0; b < 3; ++b) delta += static_cast<char>((n >> (8 * b)) & 0xff);
    }
    delta += std::string("\1z", 2);
    const uint64_t here = pack.size();
    pack += type_and_size(6, delta.size()) + back_offset(here - offsets.back()) + deflate_all(delta, 1);
    offsets.push_back(here);
    ++size;
  }
  // The objects' real names where asked: each version is the base's zeros and as many "z" as
  // its depth.
  std::vector<std::string> names(count);
  for (uint32_t k = 0; k < count; ++k) {
    if (named) {
      const std::string content = std::string(static_cast<size_t>(base_size), '\0') + std::string(k, 'z');
      names[k] = sha1("blob " + std::to_string(content.size()) + std::string(1, '\0') + content);
    } else {
      names[k] = std::string(16, '\0') + std::string{static_cast<char>((k + 1) >> 24), static_cast<char>((k + 1) >> 16),
                                                       static_cast<char>((k + 1) >> 8), static_cast<char>(k + 1)};
    }
  }
  // Each entry's CRC-32 over its bytes in the pack, as git verifies them.
  std::vector<uint32_t> crcs(count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t end = k + 1 < count ? offsets[k + 1] : pack.size();
    crcs[k] = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(pack.data() + offsets[k]),
                                          static_cast<uInt>(end - offsets[k])));
  }
  const std::string pack_sum = sha1(pack);
  pack += pack_sum;
  std::vector<uint32_t> order(count);
  for (uint32_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  std::string idx("\377tOc\0\0\0\2", 8);
  auto be32 = [](uint32_t v) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
    return out;
  };
  for (int b = 0; b < 256; ++b) {
    uint32_t upto = 0;
    for (uint32_t k : order) upto += static_cast<unsigned char>(names[k][0]) <= b;
    idx += be32(upto);
  }
  for (uint32_t k : order) idx += names[k];
  for (uint32_t k : order) idx += be32(crcs[k]);
  for (uint32_t k : order) idx += be32(static_cast<uint32_t>(offsets[k]));
  idx += pack_sum;
  idx += sha1(idx);
  stdfs::create_directories(dir / "pack");
  std::ofstream(dir / "pack" / "pack-chain.pack", std::ios::binary) << pack;
  std::ofstream(dir / "pack" / "pack-chain.idx", std::ios::binary) << idx;
  std::vector<std::string> hex;
  for (const auto& name : names) {
    std::string h;
    for (unsigned char c : name) {
      static const char* digits = "0123456789abcdef";
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    hex.push_back(h);
  }
  return hex;
}

}  // namespace vornelith::testing
