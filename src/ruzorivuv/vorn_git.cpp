#include "ruzorivuv/vorn_git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "common/hash.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/store_identity.hpp"

namespace vornelith::ruzorivuv::vorn::git {

RepoPtr open(const std::filesystem::path& path, std::string_view op) {
  environment::git2_init();
  git_repository* r = nullptr;
  check(environment::git_door::open_ext(&r, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), op);
  return RepoPtr(r);
}

CommitPtr commit(git_repository* repo, const git_oid& id, std::string_view op) {
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, repo, &id), op);
  return CommitPtr(c);
}

TreePtr tree(git_repository* repo, const git_oid& id, std::string_view op) {
  git_tree* t = nullptr;
  check(git_tree_lookup(&t, repo, &id), op);
  return TreePtr(t);
}

TreePtr commit_tree(const git_commit* c, std::string_view op) {
  git_tree* t = nullptr;
  check(git_commit_tree(&t, c), op);
  return TreePtr(t);
}

BlobPtr blob(git_repository* repo, const git_oid& id, std::string_view op) {
  git_blob* b = nullptr;
  check(git_blob_lookup(&b, repo, &id), op);
  return BlobPtr(b);
}

git_oid write_blob(git_repository* repo, std::string_view bytes, std::string_view op) {
  git_oid id;
  check(git_blob_create_from_buffer(&id, repo, bytes.data(), bytes.size()), op);
  return id;
}

namespace {

constexpr size_t kStoredThreshold = 64 * 1024;

// Writes the loose object file for `id`; false on any failure (the caller then lets libgit2
// write it).
bool write_stored_loose_object(git_repository* repo, const git_oid& id, std::string_view bytes) {
  const char* common = git_repository_commondir(repo);
  if (!common) return false;
  std::string hex = environment::oid_to_hex(id);
  std::filesystem::path dir = std::filesystem::path(common) / "objects" / hex.substr(0, 2);
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
  std::filesystem::path final_path = dir / hex.substr(2);
  std::filesystem::path tmp = dir / ("tmp_obj_" + hex_encode(random_bytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return false;

  z_stream z{};
  bool ok = deflateInit(&z, Z_NO_COMPRESSION) == Z_OK;
  std::string header = "blob " + std::to_string(bytes.size());
  header.push_back('\0');
  std::string out(1 << 20, '\0');
  auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      size_t have = out.size() - z.avail_out;
      for (size_t off = 0; off < have;) {
        ssize_t n = ::write(fd, out.data() + off, have - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      if (flush == Z_FINISH && rc == Z_STREAM_END) return true;
    } while (z.avail_out == 0 || (flush == Z_FINISH));
    return true;
  };
  if (ok) ok = pump(header, Z_NO_FLUSH);
  for (size_t off = 0; ok && off < bytes.size(); off += 1 << 20) {
    ok = pump(bytes.substr(off, 1 << 20), Z_NO_FLUSH);
  }
  if (ok) ok = pump({}, Z_FINISH);
  deflateEnd(&z);
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), final_path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

git_oid write_encoded_blob(git_repository* repo, std::string_view bytes, std::string_view op) {
  if (bytes.size() < kStoredThreshold) return write_blob(repo, bytes, op);
  git_oid id;
  check(git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB), op);
  git_odb* raw = nullptr;
  check(git_repository_odb(&raw, repo), op);
  environment::OdbPtr odb(raw);
  if (git_odb_exists(odb.get(), &id)) return id;
  if (!write_stored_loose_object(repo, id, bytes)) return write_blob(repo, bytes, op);
  return id;
}

TreeBuilderPtr builder(git_repository* repo, const git_tree* base, std::string_view op) {
  git_treebuilder* b = nullptr;
  check(git_treebuilder_new(&b, repo, base), op);
  return TreeBuilderPtr(b);
}

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_entry_names(git_repository* repo, const git_tree* t, int depth) {
  if (depth > kMaxTreeDepth) throw VornError::tree_too_deep(kMaxTreeDepth);
  size_t n = git_tree_entrycount(t);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    std::string_view name = git_tree_entry_name(e);
    if (!is_safe_entry_name(name)) throw VornError::unsafe_tree_entry(name);
    if (git_tree_entry_type(e) == GIT_OBJECT_TREE) {
      TreePtr sub = tree(repo, *git_tree_entry_id(e), "load payload tree object");
      check_entry_names(repo, sub.get(), depth + 1);
    }
  }
}

std::string payload_ref_name(std::string_view sid, const git_oid& checkpoint) {
  return "refs/vornelith/sessions/" + std::string(sid) + "/payloads/" + environment::oid_to_hex(checkpoint);
}

environment::SignaturePtr payload_signature(git_repository* repo) {
  git_signature* sig = nullptr;
  if (git_signature_default(&sig, repo) == 0) return environment::SignaturePtr(sig);
  if (git_signature_now(&sig, kStoreSignatureName, kStoreSignatureEmail) == 0) {
    return environment::SignaturePtr(sig);
  }
  throw VornError::git_last("payload signature", -1);
}

}  // namespace vornelith::ruzorivuv::vorn::git
