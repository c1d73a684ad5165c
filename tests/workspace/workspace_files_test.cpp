#include <gtest/gtest.h>
#include <unistd.h>

#include "../ruzorivuv/session_worktree_fixture.hpp"
#include "common/error.hpp"
#include "common/hash.hpp"
#include "workspace/workspace_files.hpp"

namespace vornelith::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return std::string(e.code_name()) + ": " + e.message();
  }
  return "ok";
}

class WorkspaceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside = tmp.path() / "outside";
    root = tmp.path() / "parent" / "w";
    write_file(outside / "secret.txt", "secret\n");
    write_file(root / "src" / "a.txt", "hello\n");
    write_file(root / "docs" / "b.md", "doc\n");
  }
  testing::HermeticHome home;
  testing::TempDir tmp;
  stdfs::path root, outside;
};

TEST_F(WorkspaceFilesTest, PathValidation) {
  stdfs::create_directory_symlink(outside, root / "out");
  stdfs::create_symlink(root / "src" / "a.txt", root / "inside-link");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/passwd", "invalid_operation: Absolute paths not allowed"},
      {"src/../src/a.txt", "invalid_operation: Path traversal rejected"},
      {"..", "invalid_operation: Path traversal rejected"},
      {"./src//a.txt", "ok"},
      {"missing/file.txt", "ok"},
      {"out/secret.txt", "invalid_operation: Path traversal rejected"},
      {"inside-link", "ok"},
  };
  for (const auto& [rel, expected] : cases) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(refusal([&, rel = rel] { validate_workspace_path(root, rel); }), expected);
  }
  EXPECT_EQ(validate_workspace_path(root, "./src//a.txt"), root / "./src//a.txt");
  EXPECT_EQ(refusal([&] { workspace_file_info(root, "out/secret.txt"); }),
            "invalid_operation: Path traversal rejected");
  EXPECT_EQ(refusal([&] { workspace_file_content(root, "out/secret.txt", false); }),
            "invalid_operation: Path traversal rejected");
  EXPECT_EQ(workspace_file_content(root, "inside-link", false), "hello\n");
}

// The file is checked as it is opened: a link swapped in after the path was validated still
// cannot lead outside the root.
TEST_F(WorkspaceFilesTest, LinkSwappedInAfterValidationIsRefused) {
  stdfs::path joined = validate_workspace_path(root, "src/a.txt");
  stdfs::remove(joined);
  stdfs::create_symlink(outside / "secret.txt", joined);
  EXPECT_EQ(refusal([&] { open_workspace_file_beneath(root, joined); }), "invalid_operation: Path traversal rejected");
  // A directory link swapped in higher up the path is caught the same way.
  stdfs::rename(root / "docs", root / "docs-real");
  stdfs::create_directory_symlink(outside, root / "docs");
  write_file(outside / "b.md", "not yours\n");
  EXPECT_EQ(refusal([&] { open_workspace_file_beneath(root, root / "docs" / "b.md"); }),
            "invalid_operation: Path traversal rejected");
}

TEST_F(WorkspaceFilesTest, InfoContentAndBinaryRule) {
  write_file(root / "nul5", std::string("abcd\0fghij", 10));
  std::string late(8192, 'x');
  late += '\0';
  write_file(root / "late-nul", late);
  write_file(root / "empty", "");
  write_file(root / "latin1", "caf\xE9");
  EXPECT_EQ(workspace_file_info(root, "nul5"), (WorkspaceFileInfo{10, true}));
  EXPECT_EQ(workspace_file_info(root, "late-nul"), (WorkspaceFileInfo{8193, false}));
  EXPECT_EQ(workspace_file_info(root, "empty"), (WorkspaceFileInfo{0, false}));
  EXPECT_EQ(workspace_file_info(root, "nope"), (WorkspaceFileInfo{0, false}));
  EXPECT_EQ(codec::encode(WorkspaceFileInfo{10, true}).dump(), R"({"size":10,"is_binary":true})");
  EXPECT_EQ(refusal([&] { workspace_file_info(root, "src"); }).substr(0, 4), "io: ");
  EXPECT_EQ(workspace_file_content(root, "empty", false), "");
  EXPECT_EQ(workspace_file_content(root, "empty", true), "");
  EXPECT_EQ(workspace_file_content(root, "latin1", true), base64_encode("caf\xE9"));
  EXPECT_EQ(refusal([&] { workspace_file_content(root, "latin1", false); }).substr(0, 4), "io: ");
  EXPECT_EQ(refusal([&] { workspace_file_content(root, "nope.txt", false); }), "not_found: File not found: nope.txt");
}

TEST_F(WorkspaceFilesTest, ListingHonoursIgnoreFilesButNotTheGlobalOne) {
  write_file(root / ".env", "X=1\n");
  write_file(root / ".gitignore", "*.log\n");
  write_file(root / "build.log", "log\n");
  write_file(root / ".ignore", "tmp/\n");
  write_file(root / "tmp" / "t.txt", "t\n");
  write_file(root / ".git", "gitdir: /somewhere/worktrees/w\n");
  write_file(root / ".vorn" / "project.yaml", "x: 1\n");
  write_file(tmp.path() / "parent" / ".ignore", "*.bak\n");
  write_file(root / "old.bak", "bak\n");
  write_file(root / "global.skip", "g\n");
  write_file(home.home() / ".config" / "git" / "ignore", "*.skip\n");
  stdfs::create_symlink(root / "docs", root / "dir-link");
  stdfs::create_symlink(root / "gone", root / "dangling");
  stdfs::create_symlink(root / "src" / "a.txt", root / "file-link");
  EXPECT_EQ(list_workspace_files(root),
            (std::vector<std::string>{".env", ".git", ".gitignore", ".ignore", ".vorn/project.yaml", "docs/b.md",
                                      "file-link", "global.skip", "src/a.txt"}));
}

}  // namespace
}  // namespace vornelith::workspace
