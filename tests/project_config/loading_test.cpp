/*
 * Checks how a project's configuration is found, parsed and refused, and which development and
 * production branches follow from it. Repo builds a real git repository whose two sources are set
 * independently: a file in the worktree and a document committed on the configuration branch.
 * Tests change one source, call the loader, and compare the document or the error text. The
 * recurring rule is precedence: a worktree file decides, even when it is broken, and the branch is
 * consulted when there is no such file. Tables of cases carry lambdas or branch lists that are run
 * later, in a loop.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/subprocess.hpp"
#include "project_config/loading.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::project_config {
namespace {

namespace fs = std::filesystem;
using vornelith::testing::TempDir;

// A real repository made with the git program; identity and configuration kept out of the host's.
class Repo {
 public:
  Repo() {
    // The first branch is called "base" so that a fresh repository holds none of the names that
    // branch detection looks for, such as main or develop.
    git({"init", "-q", "-b", "base"});
    // An empty commit gives HEAD a target, which `worktree add`, `branch` and `update-ref ...
    // HEAD` need in the tests below.
    git({"commit", "-q", "--allow-empty", "-m", "start"});
  }
  const fs::path& path() const { return dir_.path(); }

  // A failing command records a non-fatal test failure and still returns its output, so the caller
  // goes on. Trailing newlines are cut because callers paste the returned object ids into the
  // input of the next command.
  std::string git(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    ProcessOptions o;
    o.argv = {"git", "-C", path().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"GIT_CONFIG_NOSYSTEM", "1"},        {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_AUTHOR_NAME", "Test"},         {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
             {"GIT_COMMITTER_NAME", "Test"},      {"GIT_COMMITTER_EMAIL", "test@example.invalid"}};
    o.stdin_data = std::move(input);
    ProcessResult r = run_process(o);
    EXPECT_TRUE(r.success()) << "git " << args.at(0) << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Commits `content` as .vorn/project.yaml on the configuration branch, which has no worktree.
  void put_on_config_branch(const std::string& content, const char* mode = "100644") const {
    // The commit is assembled from the inside out with plumbing commands: blob, tree for .vorn,
    // root tree, commit. Neither the index nor the worktree is touched, so no .vorn/project.yaml
    // appears on disk to hide the branch's copy.
    std::string blob = git({"hash-object", "-w", "--stdin"}, content);
    std::string inner = git({"mktree"}, std::string(mode) + " blob " + blob + "\tproject.yaml\n");
    std::string outer = git({"mktree"}, "040000 tree " + inner + "\t.vorn\n");
    // Without -p this is a root commit, and update-ref below moves the branch with no check of its
    // old value. A second call therefore replaces the document instead of adding to a history.
    std::string commit = git({"commit-tree", outer, "-m", "Update project config"});
    git({"update-ref", "refs/heads/vornelith/config", commit});
  }

  fs::path write_worktree_file(const std::string& content) const { return dir_.write(".vorn/project.yaml", content); }

 private:
  TempDir dir_;
};

// Returns the displayed text of the configuration error that loading `dir` must raise. If loading
// succeeds, the failure is recorded here and the empty result also fails the caller's comparison.
// Exceptions of other types pass through to the test.
std::string config_error(const fs::path& dir) {
  try {
    load_project_config(dir);
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "config");
    return e.display();
  }
  ADD_FAILURE() << "loaded";
  return "";
}

// The steps build on each other in one repository: no source, then the branch alone, then a file
// beside the branch, then the branch again after the file is removed.
TEST(LoadProjectConfigTest, WorktreeFileThenBranchThenNothing) {
  TempDir not_a_repo;
  EXPECT_FALSE(load_project_config(not_a_repo.path()));

  Repo repo;
  EXPECT_FALSE(load_project_config(repo.path()));
  EXPECT_EQ(load_project_config_or_default(repo.path()), ProjectConfig::default_document());
  EXPECT_EQ(load_project_config_or_default(repo.path()).copy_patterns.at(0).pattern, ".env");

  repo.put_on_config_branch("web_app: true\n");
  auto from_branch = load_project_config(repo.path());
  ASSERT_TRUE(from_branch);
  EXPECT_TRUE(from_branch->web_app);

  // A session worktree shares the repository's configuration branch.
  fs::path session = repo.path() / "session";
  // The new worktree starts from the empty commit and so has no .vorn of its own. A web_app of
  // true there can come from nothing but the shared branch.
  repo.git({"worktree", "add", "-q", session.string(), "-b", "s1"});
  ASSERT_TRUE(load_project_config(session));
  EXPECT_TRUE(load_project_config(session)->web_app);

  // "{}" is a complete document. The false web_app and the empty pattern list show that neither
  // the branch's values nor the default's ".env" are merged into it.
  repo.write_worktree_file("{}\n");
  auto from_file = load_project_config(repo.path());
  ASSERT_TRUE(from_file);
  EXPECT_FALSE(from_file->web_app);
  EXPECT_TRUE(from_file->copy_patterns.empty());
  EXPECT_EQ(load_project_config_or_default(repo.path()), *from_file);

  // Bad bytes: an error from the worktree, nothing from the branch.
  const std::string bad = "commands: [\n";
  repo.write_worktree_file(bad);
  EXPECT_EQ(config_error(repo.path()).rfind("Configuration error: Failed to parse project config: ", 0), 0u);
  // With the file gone the loader falls through to the branch, where the same bad bytes must now
  // give an empty result instead of an error.
  fs::remove(repo.path() / ".vorn/project.yaml");
  for (const std::string& unreadable : {bad, std::string("issue_tracker: {}\n"), std::string("\xff\xfe"),
                                        std::string("git: {development_branch: -x}\n")}) {
    repo.put_on_config_branch(unreadable);
    EXPECT_FALSE(load_project_config(repo.path())) << unreadable;
  }
  // Only a file on the branch counts, and only up to the size limit.
  repo.put_on_config_branch("web_app: true\n", "120000");
  // Mode 120000 makes the tree entry a symbolic link. Its blob still holds a valid document, so
  // the kind of entry is what rules it out.
  EXPECT_FALSE(load_project_config(repo.path()));
  // The padding sits in a YAML comment, so the document would parse if it were read. It is 4 +
  // kMaxDocumentBytes + 1 bytes long, five over the limit.
  repo.put_on_config_branch("{}\n#" + std::string(kMaxDocumentBytes, 'x') + "\n");
  EXPECT_FALSE(load_project_config(repo.path()));
}

TEST(LoadProjectConfigTest, WorktreeFailuresAreErrorsAndTheBranchIsNotRead) {
  Repo repo;
  // A valid document waits on the branch, so a loader that fell back to it after a worktree
  // failure would succeed and fail the case.
  repo.put_on_config_branch("web_app: true\n");
  TempDir elsewhere;
  fs::path outside = elsewhere.write("project.yaml", "web_app: true\n");
  const fs::path file = repo.path() / ".vorn/project.yaml";

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  const std::string read = "Configuration error: Failed to read project config: ";
  const std::string parse = "Configuration error: Failed to parse project config: ";
  // Messages are compared whole, positions included. In the missing path case, column 33 is the
  // inner "{" of "[{}]": "git: {release: {" takes 16 columns, "version_files: " runs to 31 and "["
  // is 32. The lambdas capture by reference and run in the loop below, while the repository and
  // both paths still exist.
  const std::vector<Case> cases = {
      {"empty file", [&] { repo.write_worktree_file(""); }, parse + "EOF while parsing a value"},
      {"comments only", [&] { repo.write_worktree_file("# nothing\n"); }, parse + "EOF while parsing a value"},
      {"repeated key", [&] { repo.write_worktree_file("git: {}\ngit: {}\n"); },
       parse + "duplicate field `git` at line 2 column 1"},
      {"missing path", [&] { repo.write_worktree_file("git: {release: {version_files: [{}]}}\n"); },
       parse + "git.release.version_files[0]: missing field `path` at line 1 column 33"},
      {"directory", [&] { fs::create_directories(file); }, read + "Is a directory (os error 21)"},
      {"fifo", [&] { fs::create_directories(file.parent_path()); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       read + ".vorn/project.yaml is not a regular file"},
      {"device", [&] { fs::create_directories(file.parent_path()); fs::create_symlink("/dev/zero", file); },
       read + ".vorn/project.yaml is not a regular file"},
      {"symlink out of the repository",
       [&] { fs::create_directories(file.parent_path()); fs::create_symlink(outside, file); },
       read + ".vorn/project.yaml leads outside the repository"},
      {"directory symlinked out of the repository", [&] { fs::create_directory_symlink(elsewhere.path(), repo.path() / ".vorn"); },
       read + ".vorn/project.yaml leads outside the repository"},
      {"too large", [&] { repo.write_worktree_file("{}\n#" + std::string(kMaxDocumentBytes, 'x') + "\n"); },
       read + ".vorn/project.yaml is larger than 1048576 bytes"},
      {"not UTF-8", [&] { repo.write_worktree_file("web_app: true\n# \xff\n"); },
       read + "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without .vorn. remove_all deletes a symbolic link itself and does not
    // follow it, so the directory outside the repository keeps its file.
    fs::remove_all(repo.path() / ".vorn");
    c.make();
    EXPECT_EQ(config_error(repo.path()), c.message);
    // The default stands in for an absent document, not for a broken one, so this variant must
    // pass on the same error.
    try {
      load_project_config_or_default(repo.path());
      ADD_FAILURE() << "the default replaced an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), c.message);
    }
  }
}

TEST(LoadProjectConfigTest, AcceptedFileShapes) {
  Repo repo;
  repo.put_on_config_branch("web_app: false\n");
  struct Case {
    const char* name;
    std::function<void()> make;
    // This doubles as the expected web_app, because the branch's document says false and the files
    // say true. The lone marker is compared as a whole document instead.
    bool from_file;  // else the branch's document
  };
  // The limit is inclusive. "web_app: true\n#" is 15 bytes, the padding is kMaxDocumentBytes - 16
  // and the last newline is one more, which gives exactly kMaxDocumentBytes.
  const std::vector<Case> cases = {
      {"lone marker", [&] { repo.write_worktree_file("---\n"); }, true},
      {"exactly the size limit",
       [&] { repo.write_worktree_file("web_app: true\n#" + std::string(kMaxDocumentBytes - 16, 'x') + "\n"); }, true},
      {"symlink inside the repository",
       [&] {
         // Writing and then removing the file leaves an empty .vorn directory for the link. The
         // link's target is relative to that directory, so "../docs/p.yaml" leads to docs/p.yaml
         // in the repository.
         repo.write_worktree_file("");
         fs::remove(repo.path() / ".vorn/project.yaml");
         fs::path real = repo.path() / "docs/p.yaml";
         fs::create_directories(real.parent_path());
         std::ofstream(real) << "web_app: true\n";
         fs::create_symlink("../docs/p.yaml", repo.path() / ".vorn/project.yaml");
       },
       true},
      {"dangling symlink counts as no file",
       [&] {
         fs::create_directories(repo.path() / ".vorn");
         fs::create_symlink("missing.yaml", repo.path() / ".vorn/project.yaml");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo.path() / ".vorn");
    c.make();
    auto config = load_project_config(repo.path());
    ASSERT_TRUE(config);
    if (std::string(c.name) == "lone marker") EXPECT_EQ(*config, ProjectConfig{});
    else EXPECT_EQ(config->web_app, c.from_file);
  }
}

TEST(ReadFileFromRefTest, ResolvesRefsAndPaths) {
  Repo repo;
  repo.put_on_config_branch("a: 1\n");
  EXPECT_EQ(read_file_from_ref(repo.path(), "refs/heads/vornelith/config", ".vorn/project.yaml"), "a: 1\n");
  EXPECT_EQ(read_file_from_ref(repo.path(), "vornelith/config", ".vorn/project.yaml"), "a: 1\n");
  EXPECT_FALSE(read_file_from_ref(repo.path(), "refs/heads/nope", ".vorn/project.yaml"));
  EXPECT_FALSE(read_file_from_ref(repo.path(), "refs/heads/vornelith/config", ".vorn/other.yaml"));
  // The path names a tree rather than a file, which gives an empty result just like a missing ref,
  // path or directory.
  EXPECT_FALSE(read_file_from_ref(repo.path(), "refs/heads/vornelith/config", ".vorn"));
  EXPECT_FALSE(read_file_from_ref(repo.path() / "missing", "refs/heads/vornelith/config", ".vorn/project.yaml"));
  // The last argument is a size limit: "a: 1\n" has five bytes and the limit is four. Here the
  // excess throws, whereas load_project_config treated an oversized branch document as absent.
  EXPECT_THROW(read_file_from_ref(repo.path(), "refs/heads/vornelith/config", ".vorn/project.yaml", 4), Error);
}

TEST(ResolveBranchesTest, ConfiguredThenDetected) {
  struct Case {
    const char* name;
    std::vector<std::string> branches;  // local names, or "origin/x" and "upstream/x" remote-tracking refs
    std::optional<std::string> document;
    std::string development;
    std::optional<std::string> production;
    std::vector<std::string> managed;
  };
  // Detection prefers develop to dev, production to prod, and prod to master. A lone main becomes
  // the development branch and leaves production empty, but a configured development branch of
  // main keeps the detected production main, and the managed list then names it once.
  const std::vector<Case> cases = {
      {"no branch known", {}, std::nullopt, "main", std::nullopt, {"main"}},
      {"main only", {"main"}, std::nullopt, "main", std::nullopt, {"main"}},
      {"master only", {"master"}, std::nullopt, "master", std::nullopt, {"master"}},
      {"develop and main", {"main", "develop"}, std::nullopt, "develop", "main", {"develop", "main"}},
      {"dev, prod and master", {"dev", "prod", "master"}, std::nullopt, "dev", "prod", {"dev", "prod"}},
      {"first candidate wins", {"develop", "dev", "production", "prod"}, std::nullopt, "develop", "production",
       {"develop", "production"}},
      {"origin's branches count", {"origin/develop", "origin/production"}, std::nullopt, "develop", "production",
       {"develop", "production"}},
      {"other remotes do not", {"upstream/develop", "main"}, std::nullopt, "main", std::nullopt, {"main"}},
      {"both configured, no detection", {"develop", "main"},
       "git: {development_branch: trunk, production_branch: stable}\n", "trunk", "stable", {"trunk", "stable"}},
      {"development configured, production detected", {"develop", "main"}, "git: {development_branch: next}\n",
       "next", "main", {"next", "main"}},
      {"configured development equals detected production", {"develop", "main"},
       "git: {base_branch: main}\n", "main", "main", {"main"}},
      {"production configured, development detected", {"dev"}, "git: {production_branch: live}\n", "dev", "live",
       {"dev", "live"}},
      {"git section without branches", {"develop", "master"}, "git: {integration_mode: merge}\n", "develop", "master",
       {"develop", "master"}},
      {"no git section", {"main"}, "web_app: true\n", "main", std::nullopt, {"main"}},
      {"unreadable document counts as none", {"develop", "main"},
       "git: {development_branch: trunk, production_branch: stable}\ngit: {}\n", "develop", "main",
       {"develop", "main"}},
      {"refused branch name counts as none", {"main"}, "git: {development_branch: --x, production_branch: y}\n",
       "main", std::nullopt, {"main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repository per case keeps the branches of one row from being detected in the next.
    Repo repo;
    for (const std::string& b : c.branches) {
      // Writing the ref directly imitates a fetched branch without any remote being configured.
      if (b.starts_with("origin/") || b.starts_with("upstream/")) repo.git({"update-ref", "refs/remotes/" + b, "HEAD"});
      else repo.git({"branch", b});
    }
    if (c.document) repo.write_worktree_file(*c.document);
    DevProdBranches got = resolve_dev_prod_branches(repo.path());
    EXPECT_EQ(got.development, c.development);
    EXPECT_EQ(got.production, c.production);
    EXPECT_EQ(managed_base_branches(repo.path()), c.managed);
  }

  TempDir not_a_repo;
  EXPECT_EQ(resolve_dev_prod_branches(not_a_repo.path()), (DevProdBranches{"main", std::nullopt}));
  not_a_repo.write(".vorn/project.yaml", "git: {development_branch: a, production_branch: b}\n");
  // A configured pair works outside a repository too, since the file is read from the directory.
  // With development alone, as below, there are no refs from which to detect production.
  EXPECT_EQ(managed_base_branches(not_a_repo.path()), (std::vector<std::string>{"a", "b"}));
  not_a_repo.write(".vorn/project.yaml", "git: {development_branch: a}\n");
  EXPECT_EQ(resolve_dev_prod_branches(not_a_repo.path()), (DevProdBranches{"a", std::nullopt}));
}

}  // namespace
}  // namespace vornelith::project_config
