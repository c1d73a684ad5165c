#include "environment/object_dirs.hpp"

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "environment/git2.hpp"

namespace vornelith::environment::object_dirs {

namespace stdfs = std::filesystem;

namespace {

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool less(const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; }

}  // namespace

bool is_fan_out(std::string_view name) { return name.size() == 2 && is_hex(name); }

std::vector<std::pair<git_oid, stdfs::path>> loose_objects(const stdfs::path& objects) {
  std::vector<std::pair<git_oid, stdfs::path>> out;
  // The fan-out directories there are, from one listing: a session's directory has few, and
  // looking for each of the 256 cost as many system calls for every directory packed.
  std::vector<std::string> fans;
  std::error_code top_ec;
  for (stdfs::directory_iterator it(objects, top_ec); !top_ec && it != stdfs::directory_iterator();
       it.increment(top_ec)) {
    const std::string name = it->path().filename().string();
    if (is_fan_out(name)) fans.push_back(name);
  }
  std::sort(fans.begin(), fans.end());
  for (const std::string& fan : fans) {
    std::error_code ec;
    for (stdfs::directory_iterator it(objects / fan, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() != GIT_OID_HEXSZ - 2 || !is_hex(name)) continue;
      std::error_code st;
      if (!it->is_regular_file(st) || st) continue;
      git_oid id{};
      if (git_oid_fromstr(&id, (fan + name).c_str()) == 0) out.emplace_back(id, it->path());
    }
  }
  return out;
}

std::vector<stdfs::path> packs(const stdfs::path& objects) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(objects / "pack", ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& p = it->path();
    const std::string name = p.filename().string();
    if (!name.starts_with("pack-") || p.extension() != ".pack") continue;
    stdfs::path base = p;
    base.replace_extension();
    std::error_code st;
    if (stdfs::is_regular_file(stdfs::path(base.string() + ".idx"), st)) out.push_back(base);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_kept(const stdfs::path& pack) {
  std::error_code ec;
  return stdfs::exists(pack.string() + ".keep", ec) || stdfs::exists(pack.string() + ".promisor", ec);
}

std::vector<git_oid> pack_objects(const stdfs::path& pack) {
  git2_init();
  const std::string idx = pack.string() + ".idx";
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) throw Error::git("Failed to read " + idx + ": " + git2_message(rc));
  Git2Ptr<git_odb, git_odb_free> odb(raw);
  git_odb_backend* backend = nullptr;
  if (int rc = git_odb_backend_one_pack(&backend, idx.c_str()); rc < 0)
    throw Error::git("Failed to read " + idx + ": " + git2_message(rc));
  if (int rc = git_odb_add_backend(odb.get(), backend, 1); rc < 0) {
    backend->free(backend);
    throw Error::git("Failed to read " + idx + ": " + git2_message(rc));
  }
  std::vector<git_oid> out;
  auto each = [](const git_oid* id, void* payload) {
    static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
    return 0;
  };
  if (int rc = git_odb_foreach(odb.get(), each, &out); rc < 0)
    throw Error::git("Failed to read " + idx + ": " + git2_message(rc));
  return out;
}

void remove_pack(const stdfs::path& pack) {
  for (const char* ext : {".idx", ".pack", ".rev", ".bitmap", ".mtimes"}) {
    std::error_code ec;
    stdfs::remove(pack.string() + ext, ec);
  }
}

void sort_unique(std::vector<git_oid>& ids) {
  std::sort(ids.begin(), ids.end(), less);
  ids.erase(std::unique(ids.begin(), ids.end(), [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
            ids.end());
}

bool holds(const std::vector<git_oid>& ids, const git_oid& id) { return std::binary_search(ids.begin(), ids.end(), id, less); }

}  // namespace vornelith::environment::object_dirs
