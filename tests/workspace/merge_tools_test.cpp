// The merge-tool runner against fake tools on PATH: what it hands back, what it refuses, and
// that its working directory never stays behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "workspace/merge_tools.hpp"
#include "environment/git_write_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::workspace::merge_tools {
namespace {

using environment::testing::read_text;
using environment::testing::write_script;

class MergeToolRunnerTest : public ::testing::Test {
 protected:
  MergeToolRunnerTest() { env_.set("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"); }
  // kdiff3's command line: base ours theirs -o merged.
  void kdiff3(const std::string& body) { write_script(dir_.path() / "bin/kdiff3", body); }
  std::string run(const std::string& tool, const std::string& seed) {
    return run_merge_tool_against_blobs(root(), "sid1", "src_a.txt", tool, "B\n", "O\n", "T\n", seed);
  }
  std::string error_code_and_text(const std::string& tool, const std::string& seed) {
    try {
      run(tool, seed);
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.message();
    }
    return "(no error)";
  }
  std::filesystem::path root() const { return dir_.path() / "vornelith-base-update-merge"; }
  vornelith::testing::TempDir dir_;
  vornelith::testing::ScopedEnv env_;
};

TEST_F(MergeToolRunnerTest, SavedBytesAreTheResultWhateverTheExitStatus) {
  kdiff3("cat \"$1\" \"$2\" \"$3\" > \"$5\"; [ \"$4\" = -o ] || exit 9; printf '%s' \"$5\" > '" +
         (dir_.path() / "merged-path").string() + "'; exit 1\n");
  EXPECT_EQ(run("kdiff3", "seed with markers\n"), "B\nO\nT\n");
  EXPECT_EQ(read_text(dir_.path() / "merged-path"), (root() / "sid1" / "src_a.txt.MERGED").string());
  EXPECT_FALSE(std::filesystem::exists(root() / "sid1"));
}

TEST_F(MergeToolRunnerTest, AnUnchangedFileIsRefusedAndTheDirectoryGoes) {
  const std::string unchanged =
      "invalid_operation: Merge tool closed without saving any changes. Edit the file and save in the tool, or pick "
      "Ours / Theirs to resolve.";
  kdiff3("exit 0\n");
  EXPECT_EQ(error_code_and_text("kdiff3", "seed\n"), unchanged);
  EXPECT_FALSE(std::filesystem::exists(root() / "sid1"));
  kdiff3(": > \"$5\"\n");  // saves an empty file over an empty seed
  EXPECT_EQ(error_code_and_text("kdiff3", ""), unchanged);
  EXPECT_FALSE(std::filesystem::exists(root() / "sid1"));
}

TEST_F(MergeToolRunnerTest, RefusalsAndStartFailures) {
  EXPECT_EQ(error_code_and_text("my-own-tool", "s"),
            "invalid_operation: Unknown merge tool id: my-own-tool. Reconfigure it in Settings.");
  EXPECT_THAT(error_code_and_text("meld", "s"), ::testing::StartsWith("invalid_operation: Failed to launch merge tool meld: "));
  EXPECT_FALSE(std::filesystem::exists(root() / "sid1"));
  // Names that would make the removed directory something other than the run's own.
  for (const std::string sub : {"", ".", "..", "a/b"}) {
    EXPECT_THROW(run_merge_tool_against_blobs(root(), sub, "stem", "kdiff3", "", "", "", "s"), Error) << sub;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root()));
}

}  // namespace
}  // namespace vornelith::workspace::merge_tools
