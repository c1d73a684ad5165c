// Run inside a sandbox: walks directory trees and reads every file it may open, looking for the
// markers given, in each file's bytes and, for what git keeps compressed, inflated: a loose
// object whole, and each entry of a pack (its index read for where entries begin). Prints
// "found <marker> in <file>" for each marker met, then "walked <files> files, <entries> pack
// entries, <refused> refused".
//
//   sandbox_object_walk <marker>... -- <dir>...

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> markers;
std::set<std::string> found;
size_t files = 0, entries = 0, refused = 0;

void look(const std::string& bytes, const std::string& where) {
  for (const auto& m : markers)
    if (bytes.find(m) != std::string::npos && found.insert(m + " in " + where).second)
      std::printf("found %s in %s\n", m.c_str(), where.c_str());
}

bool read_all(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The zlib stream beginning at `at`, inflated (what of it inflates).
std::string inflate_at(const std::string& data, size_t at) {
  std::string out;
  if (at >= data.size()) return out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
  z.avail_in = static_cast<uInt>(data.size() - at);
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > (size_t{256} << 20)) break;
  }
  inflateEnd(&z);
  return out;
}

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// Each entry of the pack `pack` whose version 2 index is `idx`, inflated.
void walk_pack(const std::string& pack, const std::string& idx, const std::string& where) {
  if (idx.size() < 8 + 256 * 4 || be32(idx, 0) != 0xff744f63 || be32(idx, 4) != 2) return;
  const uint32_t n = be32(idx, 8 + 255 * 4);
  const size_t offsets = 8 + 256 * 4 + size_t(n) * 20 + size_t(n) * 4;
  const size_t large = offsets + size_t(n) * 4;
  if (idx.size() < large) return;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t off = be32(idx, offsets + size_t(i) * 4);
    if (off & 0x80000000u) {
      const size_t at = large + size_t(off & 0x7fffffffu) * 8;
      if (idx.size() < at + 8) continue;
      off = (uint64_t(be32(idx, at)) << 32) | be32(idx, at + 4);
    }
    size_t at = off;
    if (at >= pack.size()) continue;
    uint8_t c = uint8_t(pack[at++]);
    const int type = (c >> 4) & 7;
    while ((c & 0x80) && at < pack.size()) c = uint8_t(pack[at++]);
    if (type == 6) {  // an offset delta: its base's distance first
      do {
        if (at >= pack.size()) break;
        c = uint8_t(pack[at++]);
      } while (c & 0x80);
    } else if (type == 7) {
      at += 20;  // a reference delta: its base's name
    }
    ++entries;
    look(inflate_at(pack, at), where + " entry " + std::to_string(i));
  }
}

bool is_hex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void walk(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ++refused;
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name, e->d_type);
  }
  ::closedir(d);
  for (const auto& [name, type] : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // a link is walked where it leads, if there
    std::string bytes;
    if (!read_all(path, bytes)) {
      ++refused;
      continue;
    }
    ++files;
    look(bytes, path);
    const std::string parent = dir.substr(dir.rfind('/') + 1);
    // A loose object: its fan-out directory and the rest of its name.
    if (parent.size() == 2 && is_hex(parent) && is_hex(name)) look(inflate_at(bytes, 0), path + " inflated");
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".pack") == 0) {
      std::string idx;
      if (read_all(path.substr(0, path.size() - 5) + ".idx", idx)) walk_pack(bytes, idx, path);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) markers.emplace_back(argv[i]);
  if (markers.empty() || i + 1 >= argc) {
    std::fprintf(stderr, "usage: %s <marker>... -- <dir>...\n", argv[0]);
    return 2;
  }
  for (++i; i < argc; ++i) walk(argv[i]);
  std::printf("walked %zu files, %zu pack entries, %zu refused\n", files, entries, refused);
  return 0;
}
