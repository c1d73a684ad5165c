#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "support/temp_dir.hpp"

namespace vornelith {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicWriteTest, ReplacesContentAndSymlinkWithPrivateFile) {
  testing::TempDir dir;
  auto outside = dir.write("outside.txt", "keep");
  auto target = dir / "config.yaml";
  std::filesystem::create_symlink(outside, target);
  fs::atomic_write(target, "new");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(fs::read_file(target), "new");
  EXPECT_EQ(fs::read_file(outside), "keep");
  EXPECT_EQ(mode_of(target), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(AtomicWriteTest, FailureLeavesTargetIntact) {
  testing::TempDir dir;
  auto target = dir.write("sub/file", "old");
  ::chmod((dir / "sub").c_str(), 0500);
  if (::geteuid() != 0) {
    EXPECT_THROW(fs::atomic_write(target, "new"), fs::FsError);
    EXPECT_EQ(fs::read_file(target), "old");
  }
  ::chmod((dir / "sub").c_str(), 0700);
  EXPECT_THROW(fs::atomic_write(dir / "missing-dir/file", "x"), fs::FsError);
}

// The kernel's name of where a path leads is realpath's: links on the way and at the end, "..",
// doubled separators, a relative path; nothing for a path that leads nowhere.
// A FIFO or a device where a file was read holds nothing: refused at once, naming it.
TEST(ReadFileTest, ReadsARegularFileAndRefusesAFifoOrADevice) {
  testing::TempDir d;
  const auto file = d.write("file.txt", "text\n");
  EXPECT_EQ(fs::read_file(file), "text\n");
  const auto fifo = d / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& special : {fifo, std::filesystem::path("/dev/null")}) {
    try {
      fs::read_file(special);
      ADD_FAILURE() << special << " was read";
    } catch (const fs::FsError& e) {
      EXPECT_NE(std::string(e.what()).find(special.string()), std::string::npos) << e.what();
    }
  }
}

TEST(ResolvedPathTest, NamesWhatRealpathNames) {
  namespace stdfs = std::filesystem;
  testing::TempDir dir;
  dir.write("real/sub/file", "x");
  stdfs::create_symlink(dir / "real", dir / "link");
  stdfs::create_symlink("sub/file", dir / "real/to-file");
  stdfs::create_symlink(dir / "link/sub", dir / "chain");
  stdfs::create_symlink(dir / "missing", dir / "dangling");
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(dir / "real");
  struct Restore {
    stdfs::path to;
    ~Restore() { stdfs::current_path(to); }
  } restore{cwd};
  for (const stdfs::path& p : {dir / "real", dir / "link/sub/file", dir / "link/to-file", dir / "chain/../sub/./file",
                               stdfs::path(dir.path().string() + "//link//sub/"), stdfs::path("sub/../to-file"),
                               stdfs::path("."), dir / "link/sub/file/", dir / "dangling", dir / "nothing/here"}) {
    SCOPED_TRACE(p.string());
    char* expected = ::realpath(p.c_str(), nullptr);
    const auto resolved = fs::resolved_path(p);
    if (!expected) {
      EXPECT_EQ(resolved, std::nullopt);
      continue;
    }
    EXPECT_EQ(resolved, std::optional<stdfs::path>(expected));
    std::free(expected);
  }
}

TEST(PathsTest, DataAndConfigDirsFollowXdg) {
  testing::HermeticHome home;
  EXPECT_EQ(paths::data_dir(), home.home() / ".local/share" / paths::kAppIdentifier);
  EXPECT_EQ(paths::config_dir(), home.home() / ".config/vornelith");
  fs::create_private_dirs(paths::data_dir());
  EXPECT_EQ(mode_of(paths::data_dir()), 0700u);
}

TEST(SecretsTest, ProtectsRevealsAndReadsLegacyPlainValues) {
  testing::TempDir dir;
  secrets::Vault vault(dir / "data/secret.key");
  auto stored = vault.protect("ghp_token123");
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(stored.find("ghp_token123"), std::string::npos);
  EXPECT_NE(vault.protect("ghp_token123"), stored);  // fresh nonce each time
  EXPECT_EQ(vault.reveal(stored), "ghp_token123");
  EXPECT_EQ(vault.reveal("legacy-plain"), "legacy-plain");
  EXPECT_EQ(mode_of(dir / "data/secret.key"), 0600u);

  // A second vault on the same key file reads the value; a tampered one fails without echoing it.
  secrets::Vault again(dir / "data/secret.key");
  EXPECT_EQ(again.reveal(stored), "ghp_token123");
  std::string tampered = stored;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  try {
    again.reveal(tampered);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("ghp_"), std::string::npos);
  }
  secrets::Vault other(dir / "other/secret.key");
  EXPECT_THROW(other.reveal(stored), std::runtime_error);
}

}  // namespace
}  // namespace vornelith
