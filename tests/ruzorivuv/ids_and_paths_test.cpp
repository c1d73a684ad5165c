// Short session ids, the device id, the store home and bare repository paths, shim placement and
// the migration index.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "common/hash.hpp"
#include "common/ids.hpp"
#include "db/database.hpp"
#include "common/session_ids.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/migration_index.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::ruzorivuv {
namespace {

namespace stdfs = std::filesystem;
using namespace repo_path;

uint64_t digest_prefix(std::string_view text) {
  auto d = sha256(text);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return v;
}

TEST(ShortSessionIds, ExamplesComeOutExactly) {
  EXPECT_EQ(short_sid_from_uuid("123e4567-e89b-12d3-a456-426614174000"), "14fj5czm9p4pk");
  EXPECT_EQ(short_sid_from_uuid("123E4567-E89B-12D3-A456-426614174000"), "14fj5czm9p4pk");
  EXPECT_EQ(short_sid_from_uuid("123e4567-e89b-12d3-ffff-000000000000"), "14fj5czm9p4pk");
  EXPECT_EQ(short_sid_from_uuid("abc"), "00000000002nw");
  EXPECT_EQ(short_sid_from_uuid("not-a-uuid"), "2315358xtwtpq");
  EXPECT_EQ(short_sid_from_uuid(""), encode_crockford13(digest_prefix("")));
  EXPECT_EQ(short_sid_from_uuid("abc\xc3\xa9" "def"), encode_crockford13(digest_prefix("abc\xc3\xa9" "def")));
  EXPECT_EQ(encode_crockford13(0), "0000000000000");
  EXPECT_EQ(encode_crockford13(UINT64_MAX), "fzzzzzzzzzzzz");

  EXPECT_EQ(deterministic_cli_session_uuid("claude-code", "123e4567-e89b-12d3-a456-426614174000"),
            "6a5cb483-1a8c-42f9-8c28-4a5160258d1a");
  EXPECT_EQ(deterministic_cli_session_uuid("codex", "123e4567-e89b-12d3-a456-426614174000"),
            "1e0a54f4-1176-4254-856e-b32ecccfa035");
  for (const char* other : {"opencode", "gemini-cli", "Codex"}) {
    EXPECT_EQ(deterministic_cli_session_uuid(other, "x"), std::nullopt) << other;
  }
}

TEST(ShortSessionIds, ShapeAndDerivation) {
  EXPECT_TRUE(is_short_sid("0123456789abc"));
  for (const char* bad : {"0123456789ab", "0123456789abcd", "0123456789abA", "0123456789abi", "0123456789abl",
                          "0123456789abo", "0123456789abu"}) {
    EXPECT_FALSE(is_short_sid(bad)) << bad;
  }
  std::string a = new_short_sid(), b = new_short_sid();
  EXPECT_TRUE(is_short_sid(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(short_sid_for_session_id("0123456789abc"), "0123456789abc");
  EXPECT_EQ(short_sid_for_session_id("123e4567-e89b-12d3-a456-426614174000"), "14fj5czm9p4pk");
}

TEST(DeviceId, CreatedOnceThenStableAndFailuresGiveNone) {
  testing::TempDir dir;
  auto database = db::Database::open(dir / "vornelith.db");
  database.migrate();
  auto first = device::local_device_id_from_db(&database);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_uuid(*first));
  EXPECT_EQ(device::local_device_id_from_db(&database), first);
  // It survives the program: a fresh handle on the same file gives the same id.
  auto reopened = db::Database::open(dir / "vornelith.db");
  EXPECT_EQ(device::local_device_id_from_db(&reopened), first);

  testing::LogCapture logs;
  EXPECT_EQ(device::local_device_id_from_db(nullptr), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(device::local_device_id([]() -> std::string { throw Error::database("disk I/O error"); }), std::nullopt);
  EXPECT_TRUE(logs.contains("ruzorivuv device id: lookup failed: Database error: disk I/O error"));
}

TEST(StoreHome, FromTheEnvironmentOrTheHomeDirectory) {
  testing::HermeticHome home;
  testing::ScopedEnv env;
  env.set("VORNELITH_HOME", "relative/home");
  EXPECT_EQ(vornelith_home(), stdfs::path("relative/home"));
  env.set("VORNELITH_HOME", "");
  EXPECT_EQ(vornelith_home(), home.home() / ".vornelith");
  env.set("VORNELITH_HOME", std::nullopt);
  EXPECT_EQ(vornelith_home(), home.home() / ".vornelith");
}

TEST(BareRepoPaths, CloneUrlsParse) {
  struct Case {
    const char* url;
    std::optional<OwnerRepo> pair;
  } cases[] = {
      {"git@github.com:acme/widget.git", OwnerRepo{"acme", "widget"}},
      {"https://github.com/acme/widget", OwnerRepo{"acme", "widget"}},
      {"https://github.com/acme/widget.git/", OwnerRepo{"acme", "widget"}},
      {"http://host:8080/acme/widget", OwnerRepo{"acme", "widget"}},
      {"ssh://git@host/acme/widget.git", OwnerRepo{"acme", "widget"}},
      {"  https://host/acme/widget.git\n", OwnerRepo{"acme", "widget"}},
      {"https://gitlab.com/group/sub/widget.git", OwnerRepo{"group/sub", "widget"}},
      {"https://host/acme/widget.git.git", OwnerRepo{"acme", "widget"}},
      {"https://host/widget", std::nullopt},
      {"file:///srv/acme/widget.git", std::nullopt},
      {"GIT@host:acme/widget", std::nullopt},
      {"git@host", std::nullopt},
      {"git", std::nullopt},
      {"https://host/../widget", std::nullopt},
      {"https://host/acme/..", std::nullopt},
      {"git@host:a//widget", std::nullopt},
      {"git@host:./widget", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_org_repo(c.url), c.pair) << c.url;
}

TEST(BareRepoPaths, ReuseDirectoriesThatDifferOnlyInCase) {
  testing::TempDir root;
  EXPECT_EQ(bare_repo_path_from_url(root.path(), "git@h:Acme/Widget.git"), root / "repos/Acme/Widget");
  stdfs::create_directories(root / "repos/acme/widget");
  EXPECT_EQ(bare_repo_path(root.path(), "Acme", "Widget"), root / "repos/acme/widget");
  EXPECT_EQ(bare_repo_path(root.path(), "ACME", "Other"), root / "repos/acme/Other");
  stdfs::create_directories(root / "repos/Acme/Widget");
  EXPECT_EQ(bare_repo_path(root.path(), "Acme", "Widget"), root / "repos/Acme/Widget");
  EXPECT_EQ(bare_repo_path_from_url(root.path(), "https://host/widget"), std::nullopt);

  // Only directories count, symbolic links are not followed, and letter case is full Unicode.
  stdfs::create_directories(root / "d");
  root.write("d/file", "");
  stdfs::create_symlink(root / "repos", root / "d/link");
  stdfs::create_directories(root / "d/\xc3\x84rger");  // "Ärger"
  EXPECT_EQ(find_ci_dirname(root / "d", "FILE"), std::nullopt);
  EXPECT_EQ(find_ci_dirname(root / "d", "LINK"), std::nullopt);
  EXPECT_EQ(find_ci_dirname(root / "d", "\xc3\xa4RGER"), "\xc3\x84rger");
  EXPECT_EQ(find_ci_dirname(root / "missing", "x"), std::nullopt);
}

class ShimPlacement : public ::testing::Test {
 protected:
  stdfs::path make_dir(const std::string& name) {
    stdfs::path d = tmp / name;
    stdfs::create_directories(d);
    return d;
  }
  void write_exec(const stdfs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
    stdfs::permissions(p, stdfs::perms(0755));
  }
  std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::HermeticHome home;
  testing::TempDir tmp;
  stdfs::path shims = home.home() / ".vornelith/shims";
};

TEST_F(ShimPlacement, AGitBesideTheProgramIsUsedOnlyWhenItIsTheShim) {
  // The shim installed as git beside itself (a copy or a link): that directory is the answer.
  auto copy = make_dir("copy");
  write_exec(copy / "vornelith-git-shim", "#!shim v1");
  write_exec(copy / "git", "#!shim v1");
  EXPECT_EQ(git_shim_dir_from_binary_dir(copy), copy);
  auto linked = make_dir("linked");
  write_exec(linked / "vornelith_git_shim", "#!shim v1");
  stdfs::create_symlink("vornelith_git_shim", linked / "git");
  EXPECT_EQ(git_shim_dir_from_binary_dir(linked), linked);
  EXPECT_FALSE(stdfs::exists(shims));

  // Installed next to the system's git (say in /usr/bin): the real git must not be handed to
  // agents, so the shim is copied into the store home.
  auto usr_bin = make_dir("usr-bin");
  write_exec(usr_bin / "git", "#!real git");
  write_exec(usr_bin / "vornelith-git-shim", "#!shim v1");
  EXPECT_EQ(git_shim_dir_from_binary_dir(usr_bin), shims);
  EXPECT_EQ(read(shims / "git"), "#!shim v1");
  EXPECT_EQ(stdfs::status(shims / "git").permissions() & stdfs::perms(0755), stdfs::perms(0755));
  EXPECT_EQ(read(usr_bin / "git"), "#!real git");
  // The store's own shims directory is taken as it is.
  EXPECT_EQ(git_shim_dir_from_binary_dir(shims), shims);

  // A git without the shim program beside it cannot be told apart from the real one.
  auto only_git = make_dir("only-git");
  write_exec(only_git / "git", "#!something");
  EXPECT_EQ(git_shim_dir_from_binary_dir(only_git), std::nullopt);
  EXPECT_EQ(git_shim_dir_from_binary_dir(make_dir("empty")), std::nullopt);

  testing::ScopedEnv env;
  env.set("VORNELITH_GIT_SHIM_DIR", copy.string());
  EXPECT_EQ(git_shim_dir(), copy);
}

TEST_F(ShimPlacement, TheCopyIsRefreshedOnlyWhenTheShimChanged) {
  auto dir = make_dir("bin");
  write_exec(dir / "vornelith-git-shim", "#!shim v1");
  ASSERT_EQ(git_shim_dir_from_binary_dir(dir), shims);
  // Same size, newer target: left alone.
  write_exec(shims / "git", "#!shim XX");
  auto later = stdfs::last_write_time(dir / "vornelith-git-shim") + std::chrono::seconds(10);
  stdfs::last_write_time(shims / "git", later);
  EXPECT_EQ(git_shim_dir_from_binary_dir(dir), shims);
  EXPECT_EQ(read(shims / "git"), "#!shim XX");
  // A shim of another size: copied again.
  write_exec(dir / "vornelith-git-shim", "#!shim version 2");
  EXPECT_EQ(git_shim_dir_from_binary_dir(dir), shims);
  EXPECT_EQ(read(shims / "git"), "#!shim version 2");
}

TEST(MigrationIndexTest, CountsOnlyWellFormedMetaRefs) {
  testing::TempDir d;
  testing::LogCapture logs;
  EXPECT_TRUE(MigrationIndex::load(d / "missing").sids().empty());
  EXPECT_TRUE(logs.lines().empty());

  auto repo = testing::init_repo(d / "bare", true);
  git_oid c = testing::make_commit(repo.get(), {{"meta.json", "{}"}});
  for (const char* ref : {"refs/vornelith/sessions/0123456789abc/meta", "refs/vornelith/sessions/0123456789ab/meta",
                          "refs/vornelith/sessions/zzzzzzzzzzzzz/meta/extra",
                          "refs/vornelith/sessions/1111111111111/line", "refs/vornelith/sessions/ABCDEFGHIJKLM/meta"}) {
    git_reference* r = nullptr;
    ASSERT_EQ(git_reference_create(&r, repo.get(), ref, &c, 1, "t"), 0) << ref;
    git_reference_free(r);
  }
  auto index = MigrationIndex::load(d / "bare");
  EXPECT_EQ(index.sids(), (std::set<std::string>{"0123456789abc", "ABCDEFGHIJKLM"}));
  EXPECT_TRUE(index.contains("0123456789abc"));
  // One session's record looked up alone says what the index says of it.
  for (const char* sid : {"0123456789abc", "ABCDEFGHIJKLM", "zzzzzzzzzzzzz", "1111111111111", "2222222222222"})
    EXPECT_EQ(MigrationIndex::holds(repo.get(), sid), index.contains(sid)) << sid;
}

}  // namespace
}  // namespace vornelith::ruzorivuv
