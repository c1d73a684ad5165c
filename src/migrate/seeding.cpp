#include "migrate/seeding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/beneath_root.hpp"
#include "semantic_merge/resilient_patch.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
namespace ws = environment::workspace;

namespace {

auto logger() { return log::get("vornelith::migrate::seeding"); }

constexpr std::string_view kTempSuffix = ".__vornelith_tmp__";

std::string shown(const stdfs::path& p) { return utf8::to_valid(p.native()); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The temporary name beside `leaf`; a name near the limit is shortened so that the suffix fits.
std::string temp_name(std::string_view leaf) {
  if (leaf.size() + kTempSuffix.size() <= NAME_MAX) return std::string(leaf) + std::string(kTempSuffix);
  return std::string(leaf.substr(0, NAME_MAX - kTempSuffix.size())) + std::string(kTempSuffix);
}

// The outcome of one file write: 0 or the errno of the step that failed.
struct WriteResult {
  int err = 0;
  int chmod_err = 0;  // setting the exact mode failed (the file was still written)
};

// Writes `bytes` as the regular file `leaf` of the directory `dir`: a fresh temporary file (a new
// file's mode; exactly 0755 when asked), renamed over the leaf, which replaces a file or link
// there without following it. The temporary file never stays behind.
WriteResult write_file_at(int dir, std::string_view leaf, std::string_view bytes, bool executable) {
  WriteResult r;
  const std::string temp = temp_name(leaf);
  const std::string name(leaf);
  // Always a new file, so that it has a new file's mode: a stale temporary one is removed first.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fs::UniqueFd out(::openat(dir, temp.c_str(), flags, 0666));
  if (out.get() < 0 && errno == EEXIST && ::unlinkat(dir, temp.c_str(), 0) == 0)
    out = fs::UniqueFd(::openat(dir, temp.c_str(), flags, 0666));
  if (out.get() < 0) {
    r.err = errno;
    return r;
  }
  auto discard = [&](int err) {
    ::unlinkat(dir, temp.c_str(), 0);
    r.err = err;
    return r;
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (executable && ::fchmod(out.get(), 0755) != 0) r.chmod_err = errno;
  if (::close(out.release()) != 0) return discard(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return discard(errno);
  return r;
}

// Makes `leaf` of `dir` a symbolic link to `target`, replacing what is there in one step.
int write_link_at(int dir, std::string_view leaf, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return EINVAL;
  const std::string temp = temp_name(leaf);
  const std::string name(leaf);
  const std::string text(target);
  int rc = ::symlinkat(text.c_str(), dir, temp.c_str());
  if (rc != 0 && errno == EEXIST && ::unlinkat(dir, temp.c_str(), 0) == 0) rc = ::symlinkat(text.c_str(), dir, temp.c_str());
  if (rc != 0) return errno;
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return err;
  }
  return 0;
}

std::optional<std::string> read_link_at(int dir, const std::string& leaf, size_t size_hint, int& err) {
  std::string target(size_hint > 0 ? size_hint + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, leaf.c_str(), target.data(), target.size());
    if (n < 0) {
      err = errno;
      return std::nullopt;
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::optional<std::string> read_regular_at(int dir, const std::string& leaf, int& err) {
  fs::UniqueFd in(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) {
    err = errno;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() + 65536);
    ssize_t n = ::read(in.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// ----- seeding ---------------------------------------------------------------------------------

bool valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         utf8::is_valid(name);
}

std::string blob_bytes(git_repository* repo, const git_tree_entry* entry) {
  git_blob* raw = nullptr;
  environment::git2_check(git_blob_lookup(&raw, repo, git_tree_entry_id(entry)), "blob lookup");
  environment::BlobPtr blob(raw);
  return std::string(static_cast<const char*>(git_blob_rawcontent(raw)), static_cast<size_t>(git_blob_rawsize(raw)));
}

void extract_at(git_repository* repo, const git_tree* tree, int dir, const stdfs::path& dir_path) {
  const size_t count = git_tree_entrycount(tree);
  for (size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    const std::string_view name = git_tree_entry_name(entry);
    if (!valid_entry_name(name)) throw Error::internal("Invalid tree entry name");
    const std::string leaf(name);
    const stdfs::path target = dir_path / leaf;
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    switch (mode) {
      case GIT_FILEMODE_TREE: {
        if (::mkdirat(dir, leaf.c_str(), 0777) != 0 && errno != EEXIST)
          throw Error::io("create directory " + shown(target) + ": " + errno_text(errno));
        // Entered without following a link: a link already there is not a way out of the directory.
        fs::UniqueFd sub(::openat(dir, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) throw Error::io("open directory " + shown(target) + ": " + errno_text(errno));
        git_tree* raw = nullptr;
        environment::git2_check(git_tree_lookup(&raw, repo, git_tree_entry_id(entry)), "tree lookup");
        environment::TreePtr subtree(raw);
        extract_at(repo, raw, sub.get(), target);
        break;
      }
      case GIT_FILEMODE_BLOB:
      case GIT_FILEMODE_BLOB_EXECUTABLE: {
        std::string bytes = blob_bytes(repo, entry);
        WriteResult r = write_file_at(dir, leaf, bytes, mode == GIT_FILEMODE_BLOB_EXECUTABLE);
        if (r.err) throw Error::io("write " + shown(target) + ": " + errno_text(r.err));
        if (r.chmod_err) throw Error::io("set mode 0755 on " + shown(target) + ": " + errno_text(r.chmod_err));
        break;
      }
      case GIT_FILEMODE_LINK: {
        // Made as a link, so that the snapshot after the replay records it as one again.
        std::string link_target = blob_bytes(repo, entry);
        if (int err = write_link_at(dir, leaf, link_target))
          throw Error::io("create symbolic link " + shown(target) + ": " + errno_text(err));
        break;
      }
      default: {
        const char* label = mode == GIT_FILEMODE_COMMIT ? "submodule" : "unsupported";
        logger()->warn(
            "seed tree: skipping {} entry '{}' (filemode {:o}, type {}) - this entry will not appear in the "
            "materialized workspace",
            label, shown(target), static_cast<unsigned>(mode), git_object_type2string(git_tree_entry_type(entry)));
        break;
      }
    }
  }
}

// ----- replay ----------------------------------------------------------------------------------

// The path's components; refused (Error::internal) when it could name something outside the
// workspace or is not a plain relative path.
std::vector<std::string> operation_components(const std::string& path) {
  std::vector<std::string> out;
  std::string printable = utf8::to_valid(path);
  for (auto& c : printable)
    if (c == '\0') c = '?';
  if (path.empty() || path.front() == '/')
    throw Error::internal("apply_delta: operation path '" + printable + "' is not relative to the workspace directory");
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string c = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (c == "..")
      throw Error::internal("apply_delta: operation path '" + printable + "' leaves the workspace directory");
    if (c.empty() || c.find('\0') != std::string::npos)
      throw Error::internal("apply_delta: operation path '" + printable + "' has an empty component or a NUL byte");
    out.push_back(std::move(c));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// One operation's target: its parent directory beneath the workspace and the leaf name.
struct Target {
  const ruzorivuv::beneath::Root& root;
  const std::string& path;  // as the delta writes it, for messages
  std::vector<std::string> parts;
  std::string parent() const { return join(parts, parts.size() - 1); }
  const std::string& leaf() const { return parts.back(); }

  [[noreturn]] void fail_io(std::string_view step, int err) const {
    throw Error::io(fmt::format("apply_delta: {} '{}': {}", step, utf8::to_valid(path), errno_text(err)));
  }
  [[noreturn]] void fail_beneath(const ruzorivuv::beneath::Error& e) const {
    fail_io(e.step(), e.code().value());
  }

  fs::UniqueFd make_parent() const {
    try {
      return root.make_dirs(parent());
    } catch (const ruzorivuv::beneath::Error& e) {
      fail_beneath(e);
    }
  }
  std::optional<fs::UniqueFd> open_parent() const {
    try {
      return root.open_dir(parent());
    } catch (const ruzorivuv::beneath::Error& e) {
      fail_beneath(e);
    }
  }

  // Writes the new bytes; a leaf that is a symbolic link now stays one, pointing at the bytes.
  void write(std::string_view bytes, bool executable, bool keep_link) const {
    fs::UniqueFd dir = make_parent();
    if (keep_link && !bytes.empty() && bytes.find('\0') == std::string_view::npos) {
      if (int err = write_link_at(dir.get(), leaf(), bytes)) fail_io("write", err);
      return;
    }
    // The exact mode is best effort here: the content is what the checkpoint needs.
    WriteResult r = write_file_at(dir.get(), leaf(), bytes, executable);
    if (r.err) fail_io("write", r.err);
  }
};

// Rust's wording for the first invalid sequence, which the message below has always carried.
std::string utf8_error(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    utf8::Char c = utf8::char_at(bytes, i);
    if (c.code_point == 0xFFFD && !utf8::is_valid(bytes.substr(i, c.length))) {
      if (i + c.length == bytes.size() && c.length < 4 && static_cast<unsigned char>(bytes[i]) >= 0xC2)
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.length, i);
    }
    i += c.length;
  }
  return "invalid utf-8";
}

void apply_modify(const Target& t, const ws::ModifyOp& op) {
  // What is there now: nothing, a regular file or a link (its text, as the capture read it).
  std::optional<fs::UniqueFd> dir = t.open_parent();
  struct stat st {};
  bool exists = false;
  if (dir) {
    exists = ::fstatat(dir->get(), t.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT && errno != ENOTDIR) t.fail_io("read", errno);
  }
  const bool is_link = exists && S_ISLNK(st.st_mode);

  if (op.content) {
    t.write(op.content->bytes, op.executable, is_link);
    return;
  }
  if (!op.patch) throw Error::internal("Modify operation for '" + op.path + "' has neither patch nor content");
  std::string text;
  if (exists) {
    int err = 0;
    auto current = is_link ? read_link_at(dir->get(), t.leaf(), static_cast<size_t>(st.st_size), err)
                           : read_regular_at(dir->get(), t.leaf(), err);
    if (!current) t.fail_io("read", err);
    text = std::move(*current);
  }
  if (!utf8::is_valid(text))
    throw Error::internal("apply_delta: cannot apply text patch to '" + op.path +
                          "' - on-disk content is not valid UTF-8 (" + utf8_error(text) +
                          "). A previous capture step should have stored this file as binary `content` rather than "
                          "a `patch`.");
  auto result = semantic_merge::apply_patch_resilient(op.path, text, *op.patch, op.ast_ops ? &*op.ast_ops : nullptr);
  const std::string_view route = semantic_merge::resilient_path_name(result.path);
  if (!result.content)
    throw Error::internal("Modify operation for '" + op.path + "' could not be applied (" + std::string(route) +
                          "); no direct patch, ast_ops recovery, or reference-backed three-way merge succeeded");
  if (result.path == semantic_merge::ResilientPath::AstOpsRecovered)
    logger()->info("apply_delta: '{}' applied via {} fallback", op.path, route);
  t.write(*result.content, op.executable, is_link);
}

void apply_delete(const Target& t) {
  if (auto dir = t.open_parent()) {
    struct stat st {};
    if (::fstatat(dir->get(), t.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (::unlinkat(dir->get(), t.leaf().c_str(), 0) != 0) t.fail_io("remove", errno);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      t.fail_io("remove", errno);
    }
  }
  // The directories left empty, innermost first; the workspace itself is never one of them.
  for (size_t depth = t.parts.size() - 1; depth > 0; --depth) {
    std::optional<fs::UniqueFd> above;
    try {
      above = t.root.open_dir(join(t.parts, depth - 1));
    } catch (const ruzorivuv::beneath::Error&) {
      return;
    }
    if (!above || ::unlinkat(above->get(), t.parts[depth - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

}  // namespace

stdfs::path workspace_path(const stdfs::path& base, std::string_view session_id) {
  return base / "workspaces" / std::string(session_id);
}

void write_atomic(const stdfs::path& target, std::string_view bytes) {
  const stdfs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) throw Error::io("create directory " + shown(parent) + ": " + ec.message());
  }
  fs::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw Error::io("open directory " + shown(parent) + ": " + errno_text(errno));
  WriteResult r = write_file_at(dir.get(), target.filename().native(), bytes, false);
  if (r.err) throw Error::io("write " + shown(target) + ": " + errno_text(r.err));
}

void seed_from_oid(const stdfs::path& destination, const stdfs::path& repo_path, std::string_view commit_id) {
  environment::git2_init();
  git_repository* raw_repo = nullptr;
  environment::git2_check(environment::git_door::open_ext(&raw_repo, repo_path.c_str(),
                                                          GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
                          "open repository " + shown(repo_path));
  environment::RepoPtr repo(raw_repo);

  const std::string id(commit_id);
  git_oid oid;
  // Exactly 40 digits: libgit2 would pad a shorter text with zeros.
  if (id.size() < GIT_OID_HEXSZ) throw Error::git("invalid oid " + id + ": unable to parse OID - too short");
  if (int rc = git_oid_fromstrn(&oid, id.data(), id.size()); rc < 0)
    throw Error::git("invalid oid " + id + ": " + environment::git2_message(rc));
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, raw_repo, &oid); rc < 0)
    throw Error::git("find commit " + id + ": " + environment::git2_message(rc));
  environment::CommitPtr commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, raw_commit); rc < 0)
    throw Error::git("tree for " + id + ": " + environment::git2_message(rc));
  environment::TreePtr tree(raw_tree);
  extract_tree_to_directory(raw_repo, raw_tree, destination);
}

void extract_tree_to_directory(git_repository* repo, const git_tree* tree, const stdfs::path& destination) {
  fs::UniqueFd dir(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw Error::io("open directory " + shown(destination) + ": " + errno_text(errno));
  extract_at(repo, tree, dir.get(), destination);
}

void apply_delta(const stdfs::path& workspace, const ws::WorkspaceDelta& delta) {
  if (delta.operations.empty()) return;
  std::optional<ruzorivuv::beneath::Root> root;
  try {
    root.emplace(workspace);
  } catch (const ruzorivuv::beneath::Error& e) {
    throw Error::io("apply_delta: open " + shown(workspace) + ": " + e.code().message());
  }
  for (const auto& operation : delta.operations) {
    const std::string& path = operation.path();
    Target target{*root, path, operation_components(path)};
    if (const auto* add = std::get_if<ws::AddOp>(&operation.op)) {
      target.write(add->content.bytes, add->executable, false);
    } else if (const auto* modify = std::get_if<ws::ModifyOp>(&operation.op)) {
      apply_modify(target, *modify);
    } else {
      apply_delete(target);
    }
  }
}

}  // namespace vornelith::migrate
