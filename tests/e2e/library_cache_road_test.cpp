// The library cache of the started program under an attacker's clones, in a network of the test's
// own (tests/e2e/own_network.hpp): a stand-in registry and git host on 127.0.0.2, as the library
// road has them, naming repositories whose packs of about a MiB check out to 1 GiB each (of
// one letter: every block written) and one
// of 400,000 files of one byte (a few MiB of text, 1.6 GiB of blocks). The program runs with the
// cache's test settings: a limit of 2304 MiB, a clone's bound of 1152 MiB. Two sandboxed sessions
// of one project clone them one after another and at once while another project's checkout is in
// the cache: once each call is answered the cache's blocks on disk (du) are within the limit and
// one clone's bound, the other project's checkout stays and the attacker's oldest go, and the
// clone of the small files is refused before its files are written. On a small disk of the
// cache's own, a clone that would leave less free than the floor is refused saying so, and a small
// one is fetched and read by its agent.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "e2e/library_calls.hpp"
#include "e2e/own_network.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "library_sources/cache.hpp"
#include "support/disk_usage.hpp"
#include "support/library_host.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kStandIn = "127.0.0.2";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kLimit = 2304 * kMiB;
constexpr uint64_t kCloneBound = 1152 * kMiB;

// A repository whose one commit, tagged v1.0, holds a file of `size` bytes of one letter: git
// keeps it deflated (1 GiB in about a MiB) and a checkout writes every block of it (a file of
// zeros git would write with holes). The file is written once for git to read, then removed.
void letters_repository(const stdfs::path& dir, uint64_t size) {
  stdfs::create_directories(dir);
  fixture_git(dir, {"init", "-q"});
  {
    std::ofstream out(dir / "data.bin", std::ios::binary);
    const std::string chunk(kMiB, 'z');
    for (uint64_t written = 0; written < size; written += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  fixture_git(dir, {"add", "data.bin"});
  fixture_git(dir, {"commit", "-qm", "letters"});
  fixture_git(dir, {"tag", "v1.0"});
  stdfs::remove(dir / "data.bin");
}

// A bare repository whose commit, tagged v1.0, holds `files` files of one byte, a thousand a
// directory: all one blob.
void small_files_repository(const stdfs::path& dir, size_t files) {
  stdfs::create_directories(dir);
  fixture_git(dir, {"init", "-q", "--bare"});
  std::string stream = "blob\nmark :1\ndata 1\nx\ncommit refs/heads/main\ncommitter Fixture <fixture@example.test> 0 "
                       "+0000\ndata 5\nmany\n";
  for (size_t i = 0; i < files; ++i) stream += fmt::format("M 100644 :1 d{:03}/f{:06}\n", i / 1000, i);
  stream += "reset refs/tags/v1.0\nfrom refs/heads/main\n\n";
  ProcessOptions o;
  o.argv = {"git", "fast-import", "--quiet"};
  o.cwd = dir;
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  o.stdin_data = std::move(stream);
  o.timeout = std::chrono::minutes(5);
  const ProcessResult r = run_process(o);
  ASSERT_TRUE(r.success()) << r.err;
}

class LibraryCacheRoad : public SandboxedProgramTest {
 protected:
  LibraryCacheRoad() : SandboxedProgramTest("the library clone's walls") {}

  // The stand-in under the registries' names, trusted and let through as the library road has it;
  // the cache's test settings.
  void use_stand_in(const TestAuthority& authority, uint64_t limit, uint64_t bound, uint64_t floor) {
    device.lay_system_file("/etc/hosts", "127.0.0.1 localhost\n" + std::string(kStandIn) +
                                             " registry.npmjs.org pypi.org libs.example.test\n");
    device.set_env("SSL_CERT_FILE", authority.ca_file().string());
    device.set_env(library_sources::kAdmittedAddressVariable, kStandIn);
    device.set_env(library_sources::kCacheLimitVariable, std::to_string(limit));
    device.set_env(library_sources::kCloneBoundVariable, std::to_string(bound));
    device.set_env(library_sources::kFreeFloorVariable, std::to_string(floor));
  }
  // `name` answered by npm with the stand-in's repository `repository`.
  static void on_npm(LibraryHost& host, const std::string& name, const std::string& repository) {
    host.answer("/" + name, R"({"repository":"https://libs.example.test/)" + repository + R"("})");
  }
  stdfs::path cache() const { return device.data_dir() / "library-sources"; }
};

TEST_P(LibraryCacheRoad, AnAttackersClonesKeepTheCacheWithinItsLimitAndAnotherProjectsCheckoutStays) {
  if (!in_own_network()) return run_in_own_network();
  TestAuthority authority;
  LibraryHost host(authority, dir / "host", kStandIn, {"registry.npmjs.org", "pypi.org", "libs.example.test"}, 443);
  letters_repository(dir / "gib", uint64_t{1} << 30);
  for (int i = 1; i <= 5; ++i) {
    host.serve("big/" + std::to_string(i), dir / "gib");
    on_npm(host, "big-" + std::to_string(i), "big/" + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(small_files_repository(dir / "small-files", 400'000));
  host.serve("small-files", dir / "small-files");
  on_npm(host, "small-files", "small-files");
  host.publish("victim/lib", {{"index.js", "the victim's"}}, {"v1.0"});
  on_npm(host, "victim-lib", "victim/lib");
  use_stand_in(authority, kLimit, kCloneBound, 64 * kMiB);
  Origin second = make_origin(dir.path() / "second");
  second.host = "git2.e2e.test";
  device.add_git_config(second.rewrite());
  start();

  // The other project's checkout, made first: the least recently handed out of all.
  stdfs::create_directories(dir / "agent");
  Project attacker = set_up_project(device, origin, dir / "agent" / "agent.sh");
  auto& remote = device.remote();
  Json cloned = remote.call("clone_repository", {{"clone_url", second.url()}, {"owner", "team"},
                                                 {"repo_name", "victim"}, {"token_id", Json()}});
  ASSERT_TRUE(cloned.contains("id")) << cloned.dump();
  const stdfs::path victim_root = cloned.value("path", "");
  Agent user_side = device.agent();
  const Json arguments = {{"directory", victim_root.string()}, {"library", "victim-lib"}, {"version", "1.0"}};
  const Json victim = Json::parse(user_side.tool_text("get_library_source", arguments), nullptr, false);
  const stdfs::path victim_path = victim.value("path", "");
  ASSERT_TRUE(stdfs::exists(victim_path / "index.js")) << victim.dump();

  const Session x1 = create_session(device, attacker, true), x2 = create_session(device, attacker, true);
  ASSERT_FALSE(x1.worktree.empty() || x2.worktree.empty()) << device.log();
  LibraryAgent one(device, x1.id, x1.worktree, dir / "agent" / "x1.sh");
  LibraryAgent two(device, x2.id, x2.worktree, dir / "agent" / "x2.sh");
  ASSERT_TRUE(one && two) << device.log();

  // The attacker's checkouts in the order made; after each answer the cache is within its limit
  // and one clone's bound, the other project's checkout is there, and of the attacker's only the
  // newest are.
  std::vector<stdfs::path> made;
  auto holds = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_LE(du_bytes(cache()), kLimit + kCloneBound);
    ASSERT_TRUE(stdfs::exists(victim_path / "index.js")) << "the other project's checkout went";
    EXPECT_EQ(fs::read_file(victim_path / "index.js"), "the victim's");
    bool newer_gone = false;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      const bool there = stdfs::exists(*it);
      EXPECT_FALSE(there && newer_gone) << *it << " is there while a newer one went";
      newer_gone = newer_gone || !there;
    }
  };
  auto fetched = [&](const ToolAnswer& answer) {
    EXPECT_FALSE(answer.failed) << answer.text;
    const stdfs::path path = answer.fields.value("path", "");
    EXPECT_EQ(stdfs::file_size(path / "data.bin"), uint64_t{1} << 30);
    made.push_back(path);
  };
  for (size_t i = 1; i <= 3; ++i) {
    one.ask(i, "big-" + std::to_string(i), "1.0");
    fetched(one.answer(i));
    holds("after big-" + std::to_string(i));
  }

  // Two sessions at once: their clones take turns.
  one.ask(4, "big-4", "1.0");
  two.ask(5, "big-5", "1.0");
  const ToolAnswer fourth = one.answer(4), fifth = two.answer(5);
  for (const ToolAnswer* answer : {&fourth, &fifth}) EXPECT_FALSE(answer->failed) << answer->text;
  const stdfs::path at_once[] = {fourth.fields.value("path", ""), fifth.fields.value("path", "")};
  holds("after two at once");

  // 400,000 files of one byte: by their blocks past the clone's bound, refused from the tree.
  two.ask(6, "small-files", "1.0");
  const ToolAnswer small_files = two.answer(6);
  EXPECT_TRUE(small_files.failed);
  EXPECT_EQ(small_files.text,
            "Failed to fetch library source: git clone failed: the repository takes more than 1152 MiB of disk or "
            "500000 files");
  holds("after the small files");
  for (const stdfs::path& path : made) EXPECT_FALSE(stdfs::exists(path)) << path;
  for (const stdfs::path& path : at_once) EXPECT_TRUE(stdfs::exists(path / "data.bin")) << path;

  // The other project is handed its checkout again, as it was.
  const Json again = Json::parse(user_side.tool_text("get_library_source", arguments), nullptr, false);
  EXPECT_EQ(again.value("path", ""), victim_path.string());
  device.stop();
}

// The cache on a disk of 64 MiB, 40 of which stay free: a checkout of 32 MiB is refused saying
// why, one of a few bytes is fetched and its agent reads it.
TEST_P(LibraryCacheRoad, AClonePastTheDisksFloorIsRefused) {
  if (!in_own_network()) return run_in_own_network();
  TestAuthority authority;
  LibraryHost host(authority, dir / "host", kStandIn, {"registry.npmjs.org", "pypi.org", "libs.example.test"}, 443);
  letters_repository(dir / "mid", 32 * kMiB);
  host.serve("acme/mid", dir / "mid");
  on_npm(host, "mid-lib", "acme/mid");
  host.publish("acme/tiny", {{"which.txt", "tiny"}}, {"v1.0"});
  on_npm(host, "tiny-lib", "acme/tiny");
  use_stand_in(authority, library_sources::kCacheLimitBytes, library_sources::kMaxCloneBytes, 40 * kMiB);
  device.small_library_disk = 64 * kMiB;
  start();
  stdfs::create_directories(dir / "agent");
  Project project = set_up_project(device, origin, dir / "agent" / "agent.sh");
  const Session session = create_session(device, project, true);
  ASSERT_FALSE(session.worktree.empty()) << device.log();
  const std::string own = session.worktree.string();
  const stdfs::path script = dir / "agent" / "agent.sh";
  fs::atomic_write(script,
                   agent_script(device.tool_port(), call_lines(1, "mid-lib", "1.0", own) +
                                                        call_lines(2, "tiny-lib", "1.0", own, "which.txt")),
                   0700);
  auto screen = run_sandboxed_agent(device.remote(), session.id, script, own, "AGENT-DONE");
  ASSERT_TRUE(screen) << device.log();
  const ToolAnswer mid = answer_of(*screen, 1);
  EXPECT_TRUE(mid.failed);
  EXPECT_TRUE(mid.text.starts_with("Failed to fetch library source: Refused to clone https://libs.example.test/acme/mid: "
                                   "the disk of the library cache keeps 40 MiB free for the sessions' stores, and this "
                                   "checkout of about 32 MiB would leave "))
      << mid.text;
  const ToolAnswer tiny = answer_of(*screen, 2);
  EXPECT_FALSE(tiny.failed) << tiny.text;
  EXPECT_EQ(between(*screen, "READ", 2), "tiny");
  EXPECT_LT(du_bytes(cache()), 24 * kMiB);
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, LibraryCacheRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
