/*
 * Checks three connected things: the capture of a working directory as a delta against a branch
 * tip, the JSON text of that delta, and the directory walk that honours ignore files. The delta
 * tests share a fixture holding a source repository, a bare clone used as the reference and a
 * plain directory to edit; a test changes the directory, calls `capture()`, then looks at the
 * operations by path. A later commit in the source reaches the reference only when a test fetches
 * it into the bare repository. The JSON and glob tests are pure string checks, while the walk
 * tests write small trees into a temporary directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "environment/git_service.hpp"
#include "environment/ignore_walk.hpp"
#include "environment/workspace.hpp"
#include "git_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::git;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;
using namespace workspace;
namespace stdfs = std::filesystem;

// Adds the execute bits to the mode the file already has. Without `perm_options::add` the call
// would replace the whole mode, and the file would lose its read and write bits.
void set_exec(const stdfs::path& p) {
  stdfs::permissions(p, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::add);
}

// Keeps the order of the operations, so a caller matching with `ElementsAre` checks the sorting of
// the delta as well as its contents.
std::vector<std::string> paths_of(const WorkspaceDelta& d) {
  std::vector<std::string> out;
  for (const auto& op : d.operations) out.push_back(op.path());
  return out;
}

// Looking up an operation also asserts its kind: `std::get` throws when the path carries another
// kind of operation, and an unknown path throws below, so both fail the test. The result refers
// into `d`, which must therefore outlive it.
template <class T>
const T& op_at(const WorkspaceDelta& d, const std::string& path) {
  for (const auto& op : d.operations)
    if (op.path() == path) return std::get<T>(op.op);
  throw std::runtime_error("no operation for " + path);
}

class WorkspaceDeltaTest : public testing::GitTest {
 protected:
  // The reference: a bare repository whose main holds `files`; the working directory: a plain
  // directory (not a repository) with the same files, to be changed by each test.
  void SetUp() override {
    src_ = init_repo("src");
    write(src_, "a.txt", "alpha\n");
    write(src_, "dir/b.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    write(src_, "run.sh", "#!/bin/sh\n");
    // The bit has to be set before the commit so that git records the file as executable.
    // `AddsModifiesAndDeletes` later strips it from the working copy to show that a change of mode
    // alone is not reported.
    set_exec(src_ / "run.sh");
    // These two logs are committed while no ignore file exists.
    // `IgnoredButTrackedFilesAreComparedNotDeleted` adds rules that match them afterwards, one
    // through its directory and one by its name.
    write(src_, "logs/tracked.log", "tracked\n");
    write(src_, "z.log", "tracked too\n");
    // The target is relative, so the link text is the same in the source, in the commit and in the
    // working directory, and an untouched link compares equal.
    stdfs::create_symlink("a.txt", src_ / "link");
    commit_all(src_, "base");
    git(tmp_.path(), {"clone", "-q", "--bare", src_.string(), "bare.git"});
    bare_ = tmp_.path() / "bare.git";
    work_ = tmp_.path() / "work";
    // A clone reproduces the link and the execute bit as committed, which gives a starting tree
    // with no differences.
    git(tmp_.path(), {"clone", "-q", src_.string(), "work"});
    // With `.git` gone, nothing in the directory itself tells which files are tracked. That
    // knowledge has to come from the overlay built on the bare repository.
    stdfs::remove_all(work_ / ".git");
  }

  // Builds a new overlay at each call, so a fetch into the bare repository made beforehand is
  // seen. The final `true` asks for syntax operations beside the patches;
  // `SyntaxOperationsComeFromTheGivenProvider` shows the effect of `false`.
  WorkspaceDelta capture() {
    auto overlay = ChainTipOverlay::build(bare_, "main");
    return capture_delta_with_overlay_opts(work_, overlay, true);
  }

  stdfs::path src_, bare_, work_;
};

// Compares the whole text, so it also fixes that empty `operations` and `grammar_versions` are
// written out and not dropped.
TEST_F(WorkspaceDeltaTest, EqualTreeGivesNoOperations) {
  auto delta = capture();
  EXPECT_EQ(delta_to_json(delta), R"({"format_version":1,"operations":[],"grammar_versions":{}})");
}

TEST_F(WorkspaceDeltaTest, EmptyDirectoryDeletesEverything) {
  auto empty = tmp_.path() / "empty";
  stdfs::create_directories(empty);
  // A bare clone stores branches under `refs/heads` and has no `refs/remotes/origin/main`, so this
  // build succeeds only by falling back from `origin/main` to the local `main`.
  auto overlay = ChainTipOverlay::build(bare_, "origin/main");
  auto delta = capture_delta_with_overlay_opts(empty, overlay, false);
  EXPECT_THAT(paths_of(delta), ElementsAre("a.txt", "dir/b.txt", "link", "logs/tracked.log", "run.sh", "z.log"));
  for (const auto& op : delta.operations) EXPECT_TRUE(std::holds_alternative<DeleteOp>(op.op));
}

TEST_F(WorkspaceDeltaTest, AddsModifiesAndDeletes) {
  write(work_, "new.sh", "echo new\n");
  set_exec(work_ / "new.sh");
  write(work_, "sub/new.txt", "n\n");
  // A `.git` entry is left out at any depth tried here and in either form: a directory below
  // `sub`, and on the next line a plain file at the root, as linked worktrees have.
  write(work_, "sub/.git/inside", "never reported\n");
  write(work_, ".git", "gitdir: elsewhere\n");
  write(work_, "dir/b.txt", "1\n2\n3\n4\nFIVE\n6\n7\n8\n9\n10\n");
  stdfs::remove(work_ / "a.txt");
  stdfs::permissions(work_ / "run.sh", stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::remove);  // the mode alone: no operation

  auto delta = capture();
  EXPECT_THAT(paths_of(delta), ElementsAre("a.txt", "dir/b.txt", "new.sh", "sub/new.txt"));
  EXPECT_TRUE(std::holds_alternative<DeleteOp>(delta.operations[0].op));
  const auto& add = op_at<AddOp>(delta, "new.sh");
  EXPECT_EQ(add.content.bytes, "echo new\n");
  EXPECT_TRUE(add.executable);
  EXPECT_FALSE(op_at<AddOp>(delta, "sub/new.txt").executable);
  const auto& mod = op_at<ModifyOp>(delta, "dir/b.txt");
  EXPECT_EQ(mod.patch, "--- a/dir/b.txt\n+++ b/dir/b.txt\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+FIVE\n 6\n 7\n 8\n");
  EXPECT_EQ(mod.content, std::nullopt);
  EXPECT_EQ(mod.ast_ops, std::nullopt);
  EXPECT_EQ(mod.executable, false);
  EXPECT_TRUE(delta.grammar_versions.empty());
}

TEST_F(WorkspaceDeltaTest, BinaryDetectionLooksAtTheFirst8192Bytes) {
  std::string late(9000, 'x');
  // Offset 8800 lies beyond the 8192 bytes inspected, so this file counts as text despite its zero
  // byte.
  late[8800] = '\0';
  write(src_, "late.bin", late);
  write(src_, "early.bin", "text at first\n");
  commit_all(src_, "more");
  // Brings the new commit onto the reference's `main`. Without it both files would be unknown to
  // the overlay and come out as additions, and the `ModifyOp` lookups would throw.
  git(bare_, {"fetch", "-q", src_.string(), "main:main"});
  std::string late2 = late;
  late2[10] = 'y';
  write(work_, "late.bin", late2);
  // The length is given because a constructor taking just the pointer would stop at the zero byte:
  // 3 letters, the zero and 6 letters make 10. The committed version is text, so a zero byte on
  // the new side alone is enough to send whole content in place of a patch.
  write(work_, "early.bin", std::string("now\0binary", 10));

  auto delta = capture();
  const auto& early = op_at<ModifyOp>(delta, "early.bin");
  EXPECT_EQ(early.patch, std::nullopt);
  EXPECT_EQ(early.content->bytes, std::string("now\0binary", 10));
  const auto& late_op = op_at<ModifyOp>(delta, "late.bin");
  EXPECT_EQ(late_op.content, std::nullopt);
  ASSERT_TRUE(late_op.patch);
  // Each side is a single line, and a unified diff leaves out a count of 1, hence `-1 +1`. The
  // match stops there because the rest repeats the 9000-byte lines.
  EXPECT_THAT(*late_op.patch, StartsWith("--- a/late.bin\n+++ b/late.bin\n@@ -1 +1 @@\n"));
}

TEST_F(WorkspaceDeltaTest, NoNewlineMarker) {
  // The old text has one line and the new one two, giving `-1 +1,2`. The marker belongs to the
  // line just before it, here `beta`, which has no line end.
  write(work_, "a.txt", "alpha\nbeta");
  auto delta = capture();
  EXPECT_EQ(op_at<ModifyOp>(delta, "a.txt").patch,
            "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1,2 @@\n alpha\n+beta\n\\ No newline at end of file\n");
}

TEST_F(WorkspaceDeltaTest, SymlinksAreCapturedByTheirLinkText) {
  stdfs::create_directories(tmp_.path() / "outside");
  write(tmp_.path() / "outside", "big.txt", "outside content\n");
  // If the walk followed this link, `dirlink/big.txt` would appear among the paths. The link must
  // instead show up as one entry of its own.
  stdfs::create_symlink(tmp_.path() / "outside", work_ / "dirlink");
  stdfs::create_symlink("missing-target", work_ / "dangling");
  auto delta = capture();
  // The unchanged link ("link" -> a.txt) gives nothing; new links are their target text.
  EXPECT_THAT(paths_of(delta), ElementsAre("dangling", "dirlink"));
  EXPECT_EQ(op_at<AddOp>(delta, "dangling").content.bytes, "missing-target");
  // On Linux a link's own mode shows all execute bits, yet the operation must not be marked
  // executable.
  EXPECT_FALSE(op_at<AddOp>(delta, "dangling").executable);
  EXPECT_EQ(op_at<AddOp>(delta, "dirlink").content.bytes, (tmp_.path() / "outside").string());

  stdfs::remove(work_ / "link");
  stdfs::create_symlink("dir/b.txt", work_ / "link");
  auto changed = capture();
  // Link text carries no line end, so the marker follows both the old target and the new one.
  EXPECT_EQ(op_at<ModifyOp>(changed, "link").patch,
            "--- a/link\n+++ b/link\n@@ -1 +1 @@\n-a.txt\n\\ No newline at end of file\n+dir/b.txt\n\\ No newline at end of file\n");
}

TEST_F(WorkspaceDeltaTest, IgnoredButTrackedFilesAreComparedNotDeleted) {
  // `logs/` excludes the whole directory, but the tracked file inside must still be found there.
  // Skipping the directory outright would make `logs/tracked.log` look deleted.
  write(work_, ".gitignore", "*.log\nlogs/\n");
  write(work_, "untracked.log", "ignored and untracked\n");
  write(work_, "logs/untracked.log", "ignored and untracked\n");
  auto delta = capture();
  // Four logs match the rules and none is reported: the two tracked ones are unchanged, the two
  // others are both ignored and unknown to the reference. The ignore file itself is new and not
  // ignored.
  EXPECT_THAT(paths_of(delta), ElementsAre(".gitignore"));

  write(work_, "z.log", "changed\n");
  stdfs::remove(work_ / "logs/tracked.log");
  auto changed = capture();
  // Sorted by path, which the checks by index below rely on: position 1 is the removed log and
  // position 2 the edited one.
  EXPECT_THAT(paths_of(changed), ElementsAre(".gitignore", "logs/tracked.log", "z.log"));
  EXPECT_TRUE(std::holds_alternative<DeleteOp>(changed.operations[1].op));
  EXPECT_TRUE(std::holds_alternative<ModifyOp>(changed.operations[2].op));
}

TEST_F(WorkspaceDeltaTest, SyntaxOperationsComeFromTheGivenProvider) {
  struct FakeSyntax : SyntaxOps {
    std::optional<std::string> detect_language(std::string_view path) const override {
      if (path.ends_with(".txt")) return "text";
      return std::nullopt;
    }
    std::optional<std::vector<semantic_diff::AstEditOp>> try_ast_ops(std::string_view, std::string_view,
                                                                     std::string_view) const override {
      // The contents are not looked at, so the one operation found in the delta can only have come
      // from this provider.
      semantic_diff::AstEditOp op;
      op.kind = semantic_diff::AstEditOpKind::Update;
      return std::vector<semantic_diff::AstEditOp>{op};
    }
    std::optional<std::string> grammar_version(std::string_view) const override { return "1.2.3"; }
  } fake;
  write(work_, "a.txt", "ALPHA\n");
  auto overlay = ChainTipOverlay::build(bare_, "main");
  auto delta = capture_delta_with_overlay_opts(work_, overlay, true, fake);
  EXPECT_EQ(op_at<ModifyOp>(delta, "a.txt").ast_ops->size(), 1u);
  // The map is keyed by the detected language, not by path, and the version is the provider's
  // answer.
  EXPECT_EQ(delta.grammar_versions, (std::map<std::string, std::string>{{"text", "1.2.3"}}));
  // The same provider is passed again with the flag off: neither its operations nor its grammar
  // version may then enter the delta.
  auto without = capture_delta_with_overlay_opts(work_, overlay, false, fake);
  EXPECT_EQ(op_at<ModifyOp>(without, "a.txt").ast_ops, std::nullopt);
  EXPECT_TRUE(without.grammar_versions.empty());
}

TEST_F(WorkspaceDeltaTest, ARustChangeRecordsItsSyntaxOperationsAndGrammarVersion) {
  write(src_, "src/lib.rs", "fn a() {\n    let x = 1;\n}\n");
  commit_all(src_, "rust");
  git(bare_, {"fetch", "-q", src_.string(), "main:main"});
  write(work_, "src/lib.rs", "fn a() {\n    let y = 1;\n}\n");
  write(work_, "a.txt", "ALPHA\n");  // no language: a patch only

  auto delta = capture();
  const auto& rust = op_at<ModifyOp>(delta, "src/lib.rs");
  ASSERT_TRUE(rust.ast_ops.has_value());
  ASSERT_EQ(rust.ast_ops->size(), 1u);
  // Ranges are byte offsets with an exclusive end. The first line takes 9 bytes with its line end,
  // then 4 spaces and `let ` take 8 more, so the name starts at 17 and ends before 18.
  EXPECT_EQ(codec::to_json_text(rust.ast_ops->front()),
            R"({"kind":"update","node_type":"identifier","old_range":[17,18],"new_range":[17,18],)"
            R"("description":"identifier 'x' renamed to 'y'","old_text":"x","new_text":"y","anchor":null})");
  EXPECT_EQ(op_at<ModifyOp>(delta, "a.txt").ast_ops, std::nullopt);
  EXPECT_EQ(delta.grammar_versions, (std::map<std::string, std::string>{{"rust", "0.24"}}));
}

TEST_F(WorkspaceDeltaTest, OverlayAndReferenceReads) {
  // Taken before the next commit, this id names the original tree and is used further down to read
  // at a fixed commit.
  auto main_tip = git(bare_, {"rev-parse", "main"});
  // A remote-tracking main that differs from the local one wins.
  write(src_, "a.txt", "remote version\n");
  auto remote_tip = commit_all(src_, "remote");
  // The refspec writes the remote-tracking ref alone and leaves the local `main` on `main_tip`, so
  // the two names now point at different commits.
  git(bare_, {"fetch", "-q", src_.string(), "main:refs/remotes/origin/main"});

  EXPECT_EQ(get_reference_file(bare_, "main", "a.txt"), "remote version\n");
  EXPECT_EQ(get_reference_file(bare_, "origin/main", "a.txt"), "remote version\n");
  EXPECT_EQ(get_reference_file(bare_, "main", "missing.txt"), std::nullopt);
  // A directory at the path is an error here, while a missing path gives an empty result. The
  // overlay's `read` below treats both cases as absent.
  EXPECT_THAT([&] { get_reference_file(bare_, "main", "dir"); }, ThrowsMessage<Error>(StartsWith("Git2 error: ")));
  EXPECT_THAT([&] { get_reference_file(bare_, "nope", "a.txt"); },
              ThrowsMessage<Error>(StartsWith("Git error: Branch 'nope' not found: ")));
  EXPECT_THAT([&] { ChainTipOverlay::build(bare_, "origin/nope"); },
              ThrowsMessage<Error>(StartsWith("Git error: Branch 'origin/nope' not found: ")));
  EXPECT_THAT([&] { ChainTipOverlay::build(tmp_.path() / "no-repo", "main"); },
              ThrowsMessage<Error>(StartsWith("Git2 error: ")));

  EXPECT_TRUE(branch_exists_in_bare_repo(bare_, "main"));
  // False although `refs/remotes/origin/main` exists by now: this query does not resolve
  // remote-tracking names the way the overlay build does. A path without a repository also gives
  // false and does not throw.
  EXPECT_FALSE(branch_exists_in_bare_repo(bare_, "origin/main"));
  EXPECT_FALSE(branch_exists_in_bare_repo(tmp_.path() / "no-repo", "main"));

  git_oid oid;
  ASSERT_EQ(git_oid_fromstr(&oid, main_tip.c_str()), 0);
  auto at_commit = ChainTipOverlay::build_at_commit(bare_, oid);
  // Still the first version, since an overlay built at a commit does not depend on where the
  // branches point.
  EXPECT_EQ(at_commit.read("a.txt"), "alpha\n");
  EXPECT_EQ(at_commit.read("a.txt"), "alpha\n");  // from the cache
  EXPECT_EQ(at_commit.read("link"), "a.txt");
  EXPECT_EQ(at_commit.read("dir"), std::nullopt);
  EXPECT_EQ(at_commit.read("missing"), std::nullopt);
  EXPECT_TRUE(at_commit.has_files_under("dir"));
  // `di` is a prefix of `dir/b.txt` as a string but not a directory in it, so the test must match
  // whole path components.
  EXPECT_FALSE(at_commit.has_files_under("di"));
  (void)remote_tip;
}

// ----- the JSON form ---------------------------------------------------------------------------

TEST(WorkspaceDeltaJsonTest, RoundTripAndDefaults) {
  WorkspaceDelta d;
  d.format_version = 1;
  // The length 2 keeps the leading zero byte. Bytes 00 01 split into the six-bit groups 0, 0 and
  // 4, which encode as `AAE` plus one padding sign.
  d.operations.push_back({AddOp{"a", {std::string("\0\1", 2)}, true}});
  d.operations.push_back({ModifyOp{"b", std::string("--- a/b\n"), std::nullopt, std::nullopt, false}});
  d.operations.push_back({DeleteOp{"c"}});
  auto text = delta_to_json(d);
  // An absent `content` or `ast_ops` is left out of the text rather than written as null, while
  // `executable` is written even when false.
  EXPECT_EQ(text,
            R"({"format_version":1,"operations":[{"op":"Add","path":"a","content":"AAE=","executable":true},)"
            R"({"op":"Modify","path":"b","patch":"--- a/b\n","executable":false},{"op":"Delete","path":"c"}],)"
            R"("grammar_versions":{}})");
  auto back = parse_delta(text);
  EXPECT_EQ(delta_to_json(back), text);

  // Covers what the reader tolerates: `op` after `path`, a null `patch` read as absent, an unknown
  // field skipped, and missing `format_version`, `grammar_versions` and `executable` taking their
  // defaults of 0, empty and false.
  auto old = parse_delta(R"({"operations":[{"path":"x","op":"Add","content":""},)"
                         R"({"op":"Modify","path":"y","patch":null,"content":"eQ==","unknown":1}]})");
  EXPECT_EQ(old.format_version, 0u);
  EXPECT_TRUE(old.grammar_versions.empty());
  EXPECT_FALSE(std::get<AddOp>(old.operations[0].op).executable);
  const auto& m = std::get<ModifyOp>(old.operations[1].op);
  EXPECT_EQ(m.patch, std::nullopt);
  EXPECT_EQ(m.content->bytes, "y");
  EXPECT_FALSE(m.executable);
}

TEST(WorkspaceDeltaJsonTest, StrictReader) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The base64 cases cover missing padding, padding in the middle, and bits left over after the
  // last byte: in `AB==` the `B` is 1, yet its low four bits must be zero. `executable` may be
  // missing but not null. The entry with two `kind` fields also lacks `node_type`, so it shows
  // that a duplicate is reported before missing fields are looked for.
  const Case cases[] = {
      {R"({"operations":[{"op":"Delete","path":"a","path":"b"}]})", "duplicate field `path`"},
      {R"({"operations":[{"op":"Add","path":"a","content":"AAE"}]})", "invalid base64"},
      {R"({"operations":[{"op":"Add","path":"a","content":"AA=E"}]})", "invalid base64"},
      {R"({"operations":[{"op":"Rename","path":"a"}]})", "unknown variant `Rename`, expected one of `Add`, `Modify`, `Delete`"},
      {R"({"operations":[{"op":"Add","path":"a"}]})", "missing field `content`"},
      {R"({"operations":[{"path":"a"}]})", "missing field `op`"},
      {R"({"operations":[{"op":"Delete"}]})", "missing field `path`"},
      {R"({"format_version":1})", "missing field `operations`"},
      {R"({"operations":[],"operations":[]})", "duplicate field `operations`"},
      {R"({"operations":[{"op":"Add","path":"a","content":"AB=="}]})", "invalid base64"},  // stray low bits
      {R"({"operations":[{"op":"Add","path":"a","content":"","executable":null}]})", "invalid type: null"},
      {R"({"operations":[{"op":"Modify","path":"a","patch":"","executable":null}]})", "invalid type: null"},
      {R"({"operations":[{"op":"add","path":"a","content":""}]})", "unknown variant `add`"},
      {R"({"operations":[{"op":"Modify","path":"a","ast_ops":[{"kind":"rename","node_type":"x","description":""}]}]})",
       "unknown variant `rename`, expected one of `insert`, `delete`, `update`, `move`"},
      {R"({"operations":[{"op":"Modify","path":"a","ast_ops":[{"kind":"move","description":""}]}]})",
       "missing field `node_type`"},
      {R"({"operations":[{"op":"Modify","path":"a","ast_ops":[{"kind":"move","node_type":"x"}]}]})",
       "missing field `description`"},
      {R"({"operations":[{"op":"Modify","path":"a","ast_ops":[{"kind":"move","kind":"move"}]}]})",
       "duplicate field `kind`"},
      {R"({"operations":[{"op":"Modify","path":"a","ast_ops":[{"kind":"move","node_type":"x","description":"",)"
       R"("anchor":{"position":"after"}}]}]})",
       "missing field `anchor_kind`"},
      {R"({"operations":[]} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    try {
      parse_delta(c.json);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::Internal) << c.json;
      EXPECT_THAT(e.message(), StartsWith("Failed to deserialize delta: ")) << c.json;
      EXPECT_THAT(e.message(), HasSubstr(c.error)) << c.json;
      EXPECT_THAT(e.message(), HasSubstr(" at line 1 column ")) << c.json;
    }
  }
}

// The syntax-tree operations beside a patch read as edit records, from objects or from arrays of
// the eight values, null standing for absent.
TEST(WorkspaceDeltaJsonTest, EditOperationsReadAsRecords) {
  // The array form is positional: kind, node type, old range, new range, description, old text,
  // new text, anchor. The second record thus reads as an update from `x` to `y` without an anchor,
  // and in the third the anchor is itself an array of position, kind and text.
  auto delta = parse_delta(
      R"({"operations":[{"op":"Modify","path":"src/a.rs","patch":"p","ast_ops":[)"
      R"({"kind":"insert","node_type":"function_item","old_range":null,"new_range":[4,9],"description":"d",)"
      R"("new_text":"fn b() {}","anchor":{"position":"after","anchor_kind":"function_item","anchor_text":"fn a() {}"},)"
      R"("extra":1},)"
      R"(["update","identifier",[1,2],[1,2],"r","x","y",null],)"
      R"(["move","block",null,null,"m",null,null,["first-child","block","{}"]]]},)"
      R"({"op":"Modify","path":"b","content":"eQ==","ast_ops":null}]})");
  using semantic_diff::AstEditOpKind;
  const auto& ops = *std::get<ModifyOp>(delta.operations[0].op).ast_ops;
  // Stops the test on a wrong count, because the lines below index up to element 2.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, AstEditOpKind::Insert);
  EXPECT_EQ(ops[0].old_range, std::nullopt);
  EXPECT_EQ(ops[0].new_range, (semantic_diff::ByteRange{4, 9}));
  EXPECT_EQ(ops[0].old_text, std::nullopt);
  EXPECT_EQ(ops[0].new_text, "fn b() {}");
  EXPECT_EQ(ops[0].anchor, (semantic_diff::AstNodeAnchor{"after", "function_item", "fn a() {}"}));
  EXPECT_EQ(ops[1].kind, AstEditOpKind::Update);
  EXPECT_EQ(ops[1].old_text, "x");
  EXPECT_EQ(ops[1].new_text, "y");
  EXPECT_EQ(ops[2].kind, AstEditOpKind::Move);
  EXPECT_EQ(ops[2].anchor->position, "first-child");
  EXPECT_EQ(std::get<ModifyOp>(delta.operations[1].op).ast_ops, std::nullopt);
  // Written back in the object form, the same records again.
  EXPECT_EQ(std::get<ModifyOp>(parse_delta(delta_to_json(delta)).operations[0].op).ast_ops, ops);
}

// ----- the ignore-aware walk -------------------------------------------------------------------

class IgnoreWalkTest : public ::testing::Test {
 protected:
  // Collects paths relative to `root`. Being a set, it checks which entries are visited but not
  // their order, and the expected sets below show that directories are walked without being
  // reported themselves.
  std::set<std::string> walk(const stdfs::path& root, IgnoreWalkHooks hooks = {}) {
    std::set<std::string> out;
    walk_ignoring(root, hooks, [&](const WalkEntry& e) { out.insert(e.rel); });
    return out;
  }
  vornelith::testing::TempDir tmp_;
};

TEST_F(IgnoreWalkTest, RulesOfIgnoreFiles) {
  auto root = tmp_.path() / "root";
  const char* files[] = {"a.log", "keep.log", "build/x.o", "sub/build/y", "notbuild/build", "rooted.txt",
                         "sub/rooted.txt", "docs/a/b/c.tmp", "docs/c.tmp", "other/c.tmp", "#hash", "trailing.txt",
                         "sub/local.txt", "local.txt", "sub/x.log", "secret.txt", ".hidden", ".git/config", "notbuild/.git",
                         "name[1].txt", "q1.txt", "q10.txt", "deep/n/est/x.cfg", "x.cfg"};
  for (const char* f : files) tmp_.write("root/" + std::string(f), "x");
  // The last matching rule wins, so `!keep.log` undoes `*.log` for that file. `build/` matches
  // directories alone and spares the file `notbuild/build`, `/rooted.txt` is bound to the root and
  // spares `sub/rooted.txt`, `**` may stand for no directory so `docs/c.tmp` is ignored too, and
  // the spaces after `trailing.txt` are not part of the pattern.
  tmp_.write("root/.gitignore",
             "# comment\n*.log\n!keep.log\nbuild/\n/rooted.txt\ndocs/**/*.tmp\n\\#hash\ntrailing.txt   \n"
             "!secret.txt\nname\\[1\\].txt\nq?.txt\n**/n/**/*.cfg\n");
  // A deeper file overrides the one above it, but just for its own subtree: `sub/x.log` comes back
  // while the root's `a.log` stays ignored, and the root's `local.txt` is unaffected.
  tmp_.write("root/sub/.gitignore", "local.txt\n!*.log\n");
  // `.ignore` takes precedence over `.gitignore` in the same directory, so `secret.txt` stays
  // ignored despite the `!secret.txt` rule there.
  tmp_.write("root/.ignore", "secret.txt\n");
  // A link to a directory is not a directory for the rules or the walk: `build/` does not match
  // its target through it, and it is reported as one entry without being entered.
  stdfs::create_symlink(root / "build", root / "linkdir");

  EXPECT_THAT(walk(root), UnorderedElementsAre(".gitignore", ".ignore", "sub/.gitignore", "keep.log", "notbuild/build",
                                               "sub/rooted.txt", "other/c.tmp", "local.txt", "sub/x.log", ".hidden",
                                               "linkdir", "q10.txt", "x.cfg"));

  // Ignored entries the hook keeps are visited; inside an ignored directory only those.
  IgnoreWalkHooks hooks;
  // To reach `build/x.o` the hook must accept the directory as well as the file, since a refused
  // directory is not entered. `rel` is the path from the walked root, so `sub/build` does not
  // equal `build` and stays skipped.
  hooks.keep_ignored = [](std::string_view rel, bool is_dir) {
    return rel == "a.log" || (is_dir && rel == "build") || rel == "build/x.o";
  };
  auto kept = walk(root, hooks);
  EXPECT_TRUE(kept.count("a.log"));
  EXPECT_TRUE(kept.count("build/x.o"));
  EXPECT_FALSE(kept.count("sub/build/y"));
}

TEST_F(IgnoreWalkTest, ParentIgnoreFilesUpToTheRepositoryRoot) {
  // No repository encloses this directory yet, and the rule from the parent still applies to a
  // walk that starts one level below it.
  tmp_.write("outer/.gitignore", "*.log\n");
  tmp_.write("outer/work/a.log", "x");
  tmp_.write("outer/work/a.txt", "x");
  EXPECT_THAT(walk(tmp_.path() / "outer/work"), UnorderedElementsAre("a.txt"));

  // A repository of its own below the ignore file: the outer rules do not reach into it.
  tmp_.write("outer/work/.git/HEAD", "ref: refs/heads/main\n");
  EXPECT_THAT(walk(tmp_.path() / "outer/work"), UnorderedElementsAre("a.txt", "a.log"));

  // The enclosing repository's own .gitignore still applies to a directory inside it.
  tmp_.write("repo/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.write("repo/.gitignore", "*.log\n");
  tmp_.write("repo/inner/b.log", "x");
  tmp_.write("repo/inner/b.txt", "x");
  EXPECT_THAT(walk(tmp_.path() / "repo/inner"), UnorderedElementsAre("b.txt"));
}

// What a session's agent can leave in a walked tree: an ignore file that is a FIFO (the walk
// would wait on it for good) or a link to rules elsewhere, a directory nested past libgit2's
// depth. The walk reads ignore files that are regular files only, never waiting, and names the
// too-deep directory.
TEST_F(IgnoreWalkTest, AFifoOrALinkInPlaceOfAnIgnoreFileIsNoRulesAndATooDeepDirectoryIsNamed) {
  auto root = tmp_.path() / "root";
  tmp_.write("root/a.log", "x");
  tmp_.write("root/sub/b.log", "x");
  tmp_.write("rules/.gitignore", "*.log\n");
  ASSERT_EQ(::mkfifo((root / ".gitignore").c_str(), 0600), 0);
  stdfs::create_symlink(tmp_.path() / "rules/.gitignore", root / "sub/.gitignore");
  EXPECT_THAT(walk(root), UnorderedElementsAre(".gitignore", "a.log", "sub/.gitignore", "sub/b.log"));

  std::string deep = "root/d";
  // Starting from one `d`, the loop adds as many levels as the limit allows, so the path ends
  // exactly one level too deep; a limit of 3 would give `d/d/d/d`.
  for (size_t i = 1; i <= kMaxDirectoryDepth; ++i) deep += "/d";
  tmp_.write(deep + "/f.txt", "x");
  try {
    walk(root);
    ADD_FAILURE() << "a directory nested too deep was walked";
  } catch (const Error& e) {
    // `substr(5)` drops `root/`, because the message names the directory relative to the walked
    // root.
    EXPECT_EQ(e.message(), nested_too_deep_text(deep.substr(5)));
  }
}

TEST(GlobMatchTest, Wildmatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},       {"*.txt", "d/a.txt", false},     {"**/a.txt", "a.txt", true},
      {"**/a.txt", "x/y/a.txt", true}, {"a/**", "a/b/c", true},          {"a/**", "a", false},
      {"a/**/b", "a/b", true},         {"a/**/b", "a/x/y/b", true},      {"a/*/b", "a/x/y/b", false},
      {"[a-c]x", "bx", true},          {"[!a-c]x", "bx", false},         {"[[:digit:]]", "7", true},
      {"\\*", "*", true},              {"\\*", "a", false},              {"?", "/", false},
      {"a**b", "axxb", true},          {"a**b", "ax/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace vornelith::environment
