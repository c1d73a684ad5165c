/*
 * Builds small git repositories for tests and reads them back as plain maps from path to content.
 * A flat file map becomes nested nodes, then tree objects, then a commit, while the readers walk a
 * tree or a directory the other way into the same kind of map, so that a test can compare the two
 * directly. Most libgit2 calls go through one check that throws on failure. The git program can
 * also be run, with its result handed back unjudged.
 */
#include "store_fixture.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vornelith::testing {

namespace {

// Only negative codes are failures in libgit2; zero and positive values pass. The message is read
// at once, before another libgit2 call can replace it.
void ok(int rc, const char* what) {
  if (rc < 0) {
    const git_error* e = git_error_last();
    throw std::runtime_error(std::string(what) + ": " + (e && e->message ? e->message : "?"));
  }
}

struct Node {
  std::map<std::string, std::string> blobs;
  std::map<std::string, Node> dirs;
};

// Works depth first, because a parent's entry needs the id of a sub-tree that is already written.
// If a name is both a file and a directory, as with "a" and "a/b", the directory is inserted last
// and replaces the file. A node with nothing in it writes the empty tree.
git_oid write_node(git_repository* repo, const Node& n) {
  git_treebuilder* b = nullptr;
  ok(git_treebuilder_new(&b, repo, nullptr), "treebuilder");
  environment::TreeBuilderPtr owned(b);
  for (const auto& [name, content] : n.blobs) {
    git_oid id;
    ok(git_blob_create_from_buffer(&id, repo, content.data(), content.size()), "blob");
    ok(git_treebuilder_insert(nullptr, b, name.c_str(), &id, GIT_FILEMODE_BLOB), "insert blob");
  }
  for (const auto& [name, sub] : n.dirs) {
    git_oid id = write_node(repo, sub);
    ok(git_treebuilder_insert(nullptr, b, name.c_str(), &id, GIT_FILEMODE_TREE), "insert tree");
  }
  git_oid id;
  ok(git_treebuilder_write(&id, b), "write tree");
  return id;
}

}  // namespace

// Initialising a path that already holds a repository opens it and keeps its contents;
// SessionStoreTest relies on this to reopen its store.
RepoPtr init_repo(const std::filesystem::path& path, bool bare) {
  environment::git2_init();
  git_repository* r = nullptr;
  ok(git_repository_init(&r, path.c_str(), bare ? 1 : 0), "init");
  return RepoPtr(r);
}

git_oid make_tree(git_repository* repo, const std::map<std::string, std::string>& files) {
  Node root;
  for (const auto& [path, content] : files) {
    Node* n = &root;
    std::string rest = path;
    size_t slash;
    // Each pass peels off one directory: "src/a.txt" steps into dirs["src"], leaving "a.txt" as
    // the blob's name. Files sharing a prefix land in the same node.
    while ((slash = rest.find('/')) != std::string::npos) {
      n = &n->dirs[rest.substr(0, slash)];
      rest = rest.substr(slash + 1);
    }
    n->blobs[rest] = content;
  }
  return write_node(repo, root);
}

namespace {

// When a ref is given, libgit2 moves it only if the first parent is its current tip, and otherwise
// the call throws. Without one, the commit is written but nothing points at it.
git_oid commit_with(git_repository* repo, int64_t time, const std::map<std::string, std::string>& files,
                    const std::vector<git_oid>& parents, const std::optional<std::string>& ref,
                    const std::string& message) {
  git_oid tree_id = make_tree(repo, files);
  git_tree* tree = nullptr;
  ok(git_tree_lookup(&tree, repo, &tree_id), "tree lookup");
  environment::TreePtr t(tree);
  // Two lists run in step: one keeps the parents alive until the commit is written, the other is
  // the array of raw pointers that libgit2 takes.
  std::vector<environment::CommitPtr> owned;
  std::vector<const git_commit*> ptrs;
  for (const auto& p : parents) {
    git_commit* c = nullptr;
    ok(git_commit_lookup(&c, repo, &p), "parent lookup");
    owned.emplace_back(c);
    ptrs.push_back(c);
  }
  git_signature* sig = nullptr;
  ok(git_signature_new(&sig, "Test", "test@example.invalid", time, 0), "signature");
  environment::SignaturePtr s(sig);
  git_oid id;
  ok(git_commit_create(&id, repo, ref ? ref->c_str() : nullptr, sig, sig, nullptr, message.c_str(), tree,
                       ptrs.size(), ptrs.data()),
     "commit");
  return id;
}

}  // namespace

git_oid make_commit(git_repository* repo, const std::map<std::string, std::string>& files,
                    const std::vector<git_oid>& parents, const std::optional<std::string>& ref,
                    const std::string& message) {
  // The fixed time makes ids repeatable: the same files, parents and message give the same commit
  // id. Tests that need two distinct commits must vary one of these or pass a time.
  return commit_with(repo, 1700000000, files, parents, ref, message);
}

git_oid make_commit_at(git_repository* repo, int64_t time, const std::map<std::string, std::string>& files,
                       const std::vector<git_oid>& parents, const std::string& message) {
  return commit_with(repo, time, files, parents, std::nullopt, message);
}

git_oid raw_tree(git_repository* repo, const std::vector<RawEntry>& entries) {
  std::string bytes;
  for (const auto& e : entries) {
    // Git's own tree format: mode, space, name, a zero byte, then the id as raw bytes, not hex.
    // Entries keep the caller's order, with no sorting.
    bytes += e.mode + " " + e.name;
    // Pushed as a single character, since appending the literal "\0" as a C string would add
    // nothing.
    bytes.push_back('\0');
    bytes.append(reinterpret_cast<const char*>(e.id.id), GIT_OID_RAWSZ);
  }
  git_odb* odb = nullptr;
  EXPECT_EQ(git_repository_odb(&odb, repo), 0);
  git_oid id;
  EXPECT_EQ(git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_TREE), 0);
  git_odb_free(odb);
  return id;
}

git_oid blob(git_repository* repo, const std::string& content) {
  git_oid id;
  EXPECT_EQ(git_blob_create_from_buffer(&id, repo, content.data(), content.size()), 0);
  return id;
}

void set_ref(git_repository* repo, const std::string& name, const git_oid& id) {
  git_reference* r = nullptr;
  ok(git_reference_create(&r, repo, name.c_str(), &id, 1, "test"), "set ref");
  git_reference_free(r);
}

std::map<std::string, std::string> tree_files(git_repository* repo, const git_tree* tree) {
  std::map<std::string, std::string> out;
  size_t n = git_tree_entrycount(tree);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    std::string name = git_tree_entry_name(e);
    if (git_tree_entry_type(e) == GIT_OBJECT_TREE) {
      // Passing the id picks the overload that looks up the sub-tree and recurses. Its paths come
      // back relative and get this entry's name in front. An empty sub-tree leaves no trace in the
      // map.
      for (auto& [p, c] : tree_files(repo, *git_tree_entry_id(e))) out[name + "/" + p] = c;
    } else if (git_tree_entry_type(e) == GIT_OBJECT_BLOB) {
      git_blob* b = nullptr;
      ok(git_blob_lookup(&b, repo, git_tree_entry_id(e)), "blob lookup");
      environment::BlobPtr blob(b);
      // Built with an explicit size, so content with zero bytes survives whole.
      out[name] = std::string(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b));
    }
  }
  return out;
}

std::map<std::string, std::string> tree_files(git_repository* repo, const git_oid& tree) {
  git_tree* t = nullptr;
  ok(git_tree_lookup(&t, repo, &tree), "tree lookup");
  environment::TreePtr owned(t);
  return tree_files(repo, t);
}

std::map<std::string, std::string> dir_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so the second test is what drops a link to a file.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    out[e.path().lexically_relative(dir).string()] = ss.str();
  }
  return out;
}

std::optional<git_oid> ref_target(git_repository* repo, const std::string& name) {
  git_oid id;
  // Symbolic refs are followed to the final id. Any failure, not only a missing ref, gives an
  // empty result.
  if (git_reference_name_to_id(&id, repo, name.c_str()) != 0) return std::nullopt;
  return id;
}

ProcessResult git(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                  const std::optional<std::filesystem::path>& cwd) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  // Set after the caller's environment is copied, so it wins over a value given there. Git then
  // fails instead of waiting for someone to type credentials.
  o.env["GIT_TERMINAL_PROMPT"] = "0";
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(60);
  return run_process(o);
}

}  // namespace vornelith::testing
