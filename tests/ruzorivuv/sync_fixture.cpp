#include "sync_fixture.hpp"

#include "environment/store_objects.hpp"

#include <sstream>
#include <stdexcept>

namespace vornelith::testing {

namespace {

void ok(int rc, const char* what) {
  if (rc < 0) {
    const git_error* e = git_error_last();
    throw std::runtime_error(std::string(what) + ": " + (e && e->message ? e->message : "?"));
  }
}

}  // namespace

bool holds(const std::filesystem::path& objects, const std::string& hex) {
  git_odb* raw = nullptr;
  EXPECT_EQ(git_odb_new(&raw), 0);
  environment::Git2Ptr<git_odb, git_odb_free> odb(raw);
  git_odb_backend* pack = nullptr;
  git_odb_backend* loose = nullptr;
  EXPECT_EQ(git_odb_backend_pack(&pack, objects.c_str()), 0);
  EXPECT_EQ(git_odb_add_backend(odb.get(), pack, 2), 0);
  EXPECT_EQ(git_odb_backend_loose(&loose, objects.c_str(), -1, 0, 0, 0), 0);
  EXPECT_EQ(git_odb_add_backend(odb.get(), loose, 1), 0);
  git_oid id{};
  EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
  return git_odb_exists(odb.get(), &id) != 0;
}

std::vector<std::string> objects_between(const std::filesystem::path& repo, const git_oid& tip,
                                         const std::optional<git_oid>& but) {
  std::vector<std::string> args = {"--git-dir", repo.string(), "rev-list", "--objects", environment::oid_to_hex(tip)};
  if (but) args.push_back("^" + environment::oid_to_hex(*but));
  auto r = git(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line.substr(0, 40));
  return out;
}

void SyncTest::SetUp() {
  store_home = home.home() / ".vornelith";
  bare = store_home / "repos/acme/widget";
  origin = home.home() / "origin.git";
  repo = init_repo(bare, true);
  // The session's own objects have their directory from its creation on, as in the program.
  environment::store_objects::ensure_session(std::filesystem::canonical(bare), sid);
  repo = init_repo(bare, true);
  origin_repo = init_repo(origin, true);
  git_remote* remote = nullptr;
  ok(git_remote_create(&remote, repo.get(), "origin", origin.c_str()), "remote");
  git_remote_free(remote);
}

git_oid SyncTest::checkpoint(const std::map<std::string, std::string>& files, const std::vector<git_oid>& parents,
                             git_repository* in, const std::string& title) {
  return make_commit(in ? in : repo.get(), files, parents, std::nullopt, title + "\n\nVornelith-Kind: auto\n");
}

std::string SyncTest::line_ref(const std::string& line_id) const {
  return "refs/vornelith/sessions/" + sid + "/lines/" + line_id;
}

void SyncTest::attach_worktree(const std::string& line, const std::string& session) {
  auto tip = store_ref(line);
  ASSERT_TRUE(tip);
  auto path = store_home / "w" / (session.empty() ? sid : session);
  std::filesystem::create_directories(path.parent_path());
  auto r = git({"-C", bare.string(), "worktree", "add", "--detach", path.string(), environment::oid_to_hex(*tip)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto wt = open(path);
  git_reference* head = nullptr;
  ok(git_reference_symbolic_create(&head, wt.get(), "HEAD", line.c_str(), 1, "test attach"), "attach HEAD");
  git_reference_free(head);
}

std::string SyncTest::worktree_head(const std::string& session) const {
  auto wt = open(store_home / "w" / (session.empty() ? sid : session));
  git_reference* head = nullptr;
  ok(git_reference_lookup(&head, wt.get(), "HEAD"), "HEAD");
  std::string target = git_reference_symbolic_target(head) ? git_reference_symbolic_target(head) : "(detached)";
  git_reference_free(head);
  return target;
}

RepoPtr SyncTest::open(const std::filesystem::path& path) const {
  git_repository* r = nullptr;
  ok(git_repository_open(&r, path.c_str()), "open");
  return RepoPtr(r);
}

std::optional<git_oid> SyncTest::store_ref(const std::string& name) const { return ref_target(open(bare).get(), name); }
std::optional<git_oid> SyncTest::origin_ref(const std::string& name) const {
  return ref_target(open(origin).get(), name);
}

void SyncTest::set_origin_ref(const std::string& name, const git_oid& id) const {
  set_ref(open(origin).get(), name, id);
}

void SyncTest::copy_to_origin(const git_oid& id) const {
  auto hex = environment::oid_to_hex(id);
  auto r = git({"-C", bare.string(), "push", "-q", origin.string(), hex + ":refs/copy/" + hex});
  if (r.exit_code != 0) throw std::runtime_error("copy to origin: " + r.err);
  git({"-C", origin.string(), "update-ref", "-d", "refs/copy/" + hex});
}

std::map<std::string, git_oid> SyncTest::refs_under(const std::filesystem::path& path, const std::string& prefix) const {
  std::map<std::string, git_oid> out;
  auto r = open(path);
  git_reference_iterator* it = nullptr;
  ok(git_reference_iterator_glob_new(&it, r.get(), (prefix + "*").c_str()), "glob");
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it) == 0) {
    if (const git_oid* t = git_reference_target(ref)) out[git_reference_name(ref)] = *t;
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  return out;
}

}  // namespace vornelith::testing
