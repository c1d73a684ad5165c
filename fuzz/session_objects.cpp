// Keeping a sandboxed agent's loose objects, whose files the agent writes: any bytes as a loose
// object never crash the keeping or make it inflate past the limit, and an object reaches the store
// only when it is whole and hashes to its name, while a refused file stays where it was.
//
// Input: the file's bytes. It is named by the SHA-1 of what it inflates to (within 1 MiB), so that
// well-formed objects are kept, else by a fixed name.

#include <git2.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "environment/git2.hpp"
#include "environment/session_objects.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

void must(int rc, const char* step) {
  if (rc < 0) vornelith::fuzz::fail(__FILE__, __LINE__, step, git_error_last() ? git_error_last()->message : "");
}

std::string name_for(const uint8_t* data, size_t size) {
  std::vector<unsigned char> out(1 << 20);
  uLongf got = out.size();
  if (uncompress(out.data(), &got, data, size) != Z_OK) return "0123456789abcdef0123456789abcdef01234567";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(out.data(), got, digest, &n, EVP_sha1(), nullptr);
  git_oid id{};
  git_oid_fromraw(&id, digest);
  return environment::oid_to_hex(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir dir{"session-objects"};
  static const stdfs::path store = [] {
    environment::git2_init();
    git_repository* raw = nullptr;
    must(git_repository_init(&raw, (dir.path() / "store.git").c_str(), 1), "init");
    git_repository_free(raw);
    return dir.path() / "store.git";
  }();
  const stdfs::path own = dir.path() / "own";
  std::error_code ec;
  stdfs::remove_all(own, ec);
  const std::string name = name_for(data, size);
  const stdfs::path file = own / name.substr(0, 2) / name.substr(2);
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const auto kept = environment::session_objects::keep_into(own, store, 1 << 20);

  git_odb* raw = nullptr;
  must(git_odb_open(&raw, (store / "objects").c_str()), "odb");
  environment::Git2Ptr<git_odb, git_odb_free> odb(raw);
  git_oid id{};
  must(git_oid_fromstr(&id, name.c_str()), "name");
  const bool stored = git_odb_exists(odb.get(), &id);
  if (kept.objects == 1) {
    if (!stored) vornelith::fuzz::fail(__FILE__, __LINE__, "kept", "the store lacks what was kept");
    git_odb_object* object = nullptr;
    // libgit2 checks the object's hash as it reads it.
    must(git_odb_read(&object, odb.get(), &id), "the kept object does not read back whole");
    git_odb_object_free(object);
    if (stdfs::exists(file)) vornelith::fuzz::fail(__FILE__, __LINE__, "kept", "its file stayed");
  } else if (!stdfs::exists(file) && !stored) {
    vornelith::fuzz::fail(__FILE__, __LINE__, "refused", "the file went but the store lacks it");
  }
  return 0;
}
