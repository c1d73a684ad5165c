// The clone of what a registry names, against a stand-in registry and git host over TLS on
// 127.0.0.2 (let through as the program's test switch would), with a user whose git configuration,
// ~/.netrc and environment hold credentials, rewrites, a filter and a proxy: the clone takes none
// of them and reaches no internal address, and the cache finds a checkout only by what made it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/subprocess.hpp"
#include "environment/git_fixture.hpp"
#include "issues/endpoints.hpp"
#include "library_sources/cache.hpp"
#include "sandbox/landlock.hpp"
#include "support/disk_usage.hpp"
#include "support/library_host.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::library_sources {
namespace {

namespace stdfs = std::filesystem;
using environment::testing::read_text;
using environment::testing::write_text;
using testing::du_bytes;
using testing::fixture_git;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kStandIn = "127.0.0.2";

long sandbox_abi() { return sandbox::landlock::query_kernel_abi(); }


class StandInTest : public environment::testing::GitTest {
 protected:
  StandInTest() { env_.set("SSL_CERT_FILE", authority_.ca_file().string()); }
  CloneOptions options() const {
    CloneOptions o;
    o.timeout = std::chrono::seconds(60);
    o.admitted = {boost::asio::ip::make_address(kStandIn)};
    return o;
  }
  CheckoutRecord what(const std::string& library, const std::string& version, const std::string& path) const {
    return CheckoutRecord{library, version, "Npm", host_.url(path), "", ""};
  }
  // The message of fetching `path`'s repository; "" when it was fetched.
  std::string fetch_failure(const std::string& path) {
    try {
      fetch_library_checkout(what("lib", "1.0", path), staging(), destination(), {"v1.0"}, options());
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  stdfs::path staging() const { return tmp_.path() / "cache" / ".staging"; }
  stdfs::path destination() const { return tmp_.path() / "cache" / "lib" / ("1.0@" + std::to_string(++fetches_)); }
  // A program that notes its name in calls.txt when anyone runs it.
  std::string recorder(const std::string& name) {
    const stdfs::path script = tmp_.path() / (name + ".sh");
    write_text(script, "#!/bin/sh\necho " + name + " >> " + calls().string() + "\nexit 1\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
  }
  stdfs::path calls() const { return tmp_.path() / "calls.txt"; }
  // git as the user runs it, with the user's configuration and home.
  ProcessResult users_git(const std::vector<std::string>& args) const {
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = tmp_.path();
    o.timeout = std::chrono::seconds(60);
    o.env["GIT_SSL_CAINFO"] = authority_.ca_file().string();
    return run_process(o);
  }

  testing::TestAuthority authority_;
  testing::ScopedEnv env_;
  testing::LibraryHost host_{authority_, tmp_.path() / "host", kStandIn};
  mutable int fetches_ = 0;
};

TEST_F(StandInTest, TagAfterOneFailedTryThenTheDefaultBranch) {
  const stdfs::path source = tmp_.path() / "source";
  stdfs::create_directories(source);
  fixture_git(source, {"init", "-q"});
  write_text(source / "f.txt", "at 1.2");
  fixture_git(source, {"add", "."});
  fixture_git(source, {"commit", "-qm", "one"});
  fixture_git(source, {"tag", "1.2"});
  write_text(source / "HEAD.txt", "head");
  fixture_git(source, {"add", "."});
  fixture_git(source, {"commit", "-qm", "two"});
  host_.serve("acme/lib", source);

  const stdfs::path at = destination();
  const CheckoutRecord tagged = fetch_library_checkout(what("lib", "1.2", "/acme/lib"), staging(), at,
                                                       {"v1.2", "1.2", "lib@1.2"}, options());
  EXPECT_EQ(tagged.ref, "1.2");
  EXPECT_EQ(tagged.ref_kind, kTagRef);
  EXPECT_EQ(read_text(at / "f.txt"), "at 1.2");
  EXPECT_FALSE(stdfs::exists(at / "HEAD.txt"));
  EXPECT_EQ(LibraryCache::record_at(at), tagged);

  const stdfs::path head = destination();
  const CheckoutRecord fallback = fetch_library_checkout(what("lib", "9.9", "/acme/lib"), staging(), head,
                                                         {"v9.9", "9.9", "lib@9.9"}, options());
  EXPECT_EQ(fallback.ref, "main");
  EXPECT_EQ(fallback.ref_kind, kDefaultBranchRef);
  EXPECT_TRUE(stdfs::exists(head / "HEAD.txt"));
  // Nothing is left of the clones' own places; nothing goes over what is there.
  EXPECT_TRUE(stdfs::is_empty(staging()));
  EXPECT_THROW(fetch_library_checkout(what("lib", "1.2", "/acme/lib"), staging(), at, {"1.2"}, options()),
               std::runtime_error);
  EXPECT_EQ(read_text(at / "f.txt"), "at 1.2");
}

TEST_F(StandInTest, AFailedOrKilledCloneLeavesNothing) {
  host_.publish("acme/lib", {{"f.txt", "x"}}, {"v1.0"});
  EXPECT_TRUE(fetch_failure("/nothing").starts_with("git clone failed: ")) << fetch_failure("/nothing");
  CloneOptions quick = options();
  quick.timeout = std::chrono::milliseconds(0);
  try {
    fetch_library_checkout(what("lib", "1.0", "/acme/lib"), staging(), destination(), {"v1.0"}, quick);
    ADD_FAILURE() << "cloned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "git clone failed: timed out");
  }
  EXPECT_TRUE(stdfs::is_empty(staging()));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "cache" / "lib"));
}

// A pack of a few KiB that checks out into more than the clone's bound of disk (one file of
// repeated text; four hundred files of one byte, which take a block each) or of files (one blob
// under many names) is refused and leaves nothing; a repository within both bounds is fetched
// under them.
TEST_F(StandInTest, ACloneIsBoundInDiskAndFiles) {
  host_.publish("acme/wide", {{"big.txt", std::string(size_t{4} << 20, 'x')}}, {"v1.0"});
  std::map<std::string, std::string> many, small_files;
  for (int i = 0; i < 1500; ++i) many[fmt::format("d{}/f{}.txt", i % 30, i)] = "same";
  for (int i = 0; i < 400; ++i) small_files[fmt::format("s{}/f{}", i % 4, i)] = std::string(1, static_cast<char>('a' + i % 26));
  host_.publish("acme/many", many, {"v1.0"});
  host_.publish("acme/small-files", small_files, {"v1.0"});
  host_.publish("acme/small", {{"f.txt", "x"}}, {"v1.0"});
  CloneOptions bounded = options();
  bounded.max_bytes = 1 << 20;
  bounded.max_entries = 1000;
  for (const char* path : {"/acme/wide", "/acme/many", "/acme/small-files"}) {
    SCOPED_TRACE(path);
    try {
      fetch_library_checkout(what("lib", "1.0", path), staging(), destination(), {"v1.0"}, bounded);
      ADD_FAILURE() << "cloned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "git clone failed: the repository takes more than 1 MiB of disk or 1000 files");
    }
    EXPECT_TRUE(stdfs::is_empty(staging()));
    EXPECT_FALSE(stdfs::exists(tmp_.path() / "cache" / "lib"));
  }
  const stdfs::path at = destination();
  fetch_library_checkout(what("lib", "1.0", "/acme/small"), staging(), at, {"v1.0"}, bounded);
  EXPECT_EQ(read_text(at / "f.txt"), "x");
  EXPECT_LE(dir_usage(at).bytes, bounded.max_bytes);
}

// The pack comes first and its tree is measured: a checkout past the bound is refused before git
// writes a file of it (the git on the search path fails any checkout it is asked for, loudly).
TEST_F(StandInTest, TheTreeIsMeasuredBeforeTheCheckoutIsWritten) {
  const std::optional<stdfs::path> real = find_program("git");
  ASSERT_TRUE(real);
  host_.publish("acme/wide", {{"big.txt", std::string(size_t{4} << 20, 'x')}}, {"v1.0"});
  const stdfs::path bin = tmp_.path() / "bin";
  stdfs::create_directories(bin);
  write_text(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" checkout \"*) echo CHECKOUT-RAN >&2; exit 1;; esac\nexec " +
                              real->string() + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  testing::ScopedEnv path;
  path.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  CloneOptions bounded = options();
  bounded.max_bytes = 1 << 20;
  std::string failure;
  try {
    fetch_library_checkout(what("lib", "1.0", "/acme/wide"), staging(), destination(), {"v1.0"}, bounded);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  EXPECT_TRUE(failure.starts_with("git clone failed: the repository takes more than 1 MiB")) << failure;
  // Within the bound the same git is asked for the checkout: the step is there.
  EXPECT_EQ(fetch_failure("/acme/wide"), "git clone failed: CHECKOUT-RAN");
}

// The tree's own attributes change no file the checkout writes: lines of "$Id$" marked "ident"
// and for CRLF line ends, which git would write ten times their length, come as their blob holds
// them, within the bound the tree was measured by.
TEST_F(StandInTest, TheCheckoutWritesEachFileAsItsBlobHoldsIt) {
  std::string ids;
  for (int i = 0; i < 40'000; ++i) ids += "$Id$\n";
  host_.publish("acme/attributes", {{".gitattributes", "* ident text eol=crlf\n"}, {"ids.txt", ids}}, {"v1.0"});
  CloneOptions bounded = options();
  bounded.max_bytes = 1 << 20;
  const stdfs::path at = destination();
  fetch_library_checkout(what("lib", "1.0", "/acme/attributes"), staging(), at, {"v1.0"}, bounded);
  EXPECT_EQ(read_text(at / "ids.txt"), ids);
  EXPECT_LE(dir_usage(at).bytes, bounded.max_bytes);
}

// Empty files under a deep directory take no block of their own, but an index of git's usual
// version holds each one's whole path (some 3.5 KiB): the checkout writes one whose entries take
// what the estimate counts, and stays within the bound it was measured by.
TEST_F(StandInTest, EmptyFilesUnderADeepDirectoryCheckOutWithinTheirEstimate) {
  std::string deep;
  for (int i = 0; i < 14; ++i) deep += fmt::format("d{:02}{}/", i, std::string(246, 'x'));
  std::map<std::string, std::string> files;
  for (int i = 0; i < 2000; ++i) files[fmt::format("{}f{:04}", deep, i)] = "";
  host_.publish("acme/deep", files, {"v1.0"});
  CloneOptions bounded = options();
  bounded.max_bytes = 4 << 20;
  const stdfs::path at = destination();
  fetch_library_checkout(what("lib", "1.0", "/acme/deep"), staging(), at, {"v1.0"}, bounded);
  EXPECT_TRUE(stdfs::exists(at / (deep + "f1999")));
  EXPECT_LE(dir_usage(at).bytes, bounded.max_bytes);
  // The estimate of 2000 empty files alone covers the index.
  std::string listing;
  for (int i = 0; i < 2000; ++i) listing += std::string("blob 0") + '\0';
  EXPECT_GE(estimate_checkout(listing, 4096).bytes, dir_usage(at / ".git" / "index").bytes);
}

// A clone is refused, saying why, when the disk of the cache has no more free than the floor
// left to everything else; nothing of it stays.
TEST_F(StandInTest, ACloneThatWouldTakeTheDisksFloorIsRefused) {
  host_.publish("acme/lib", {{"f.txt", "x"}}, {"v1.0"});
  CloneOptions floored = options();
  floored.free_floor = uint64_t{1} << 60;
  try {
    fetch_library_checkout(what("lib", "1.0", "/acme/lib"), staging(), destination(), {"v1.0"}, floored);
    ADD_FAILURE() << "cloned";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("Refused to clone " + host_.url("/acme/lib") +
                                 ": the disk of the library cache keeps 1073741824 GiB free for the sessions' stores, "
                                 "and it has "))
        << text;
  }
  EXPECT_TRUE(stdfs::is_empty(staging()));
  EXPECT_EQ(fetch_failure("/acme/lib"), "");
}

// Everything of the user's that would lend the clone a credential, another way out or a program:
// git's global configuration (a token in an insteadOf rewrite, an extra header, a credential
// helper, askpass, an ssh rewrite and command, git-lfs's filter), ~/.netrc, the askpass and ssh
// variables and a proxy. The user's own git shows each of them at work; the library clone sends the
// host none of them, fetches the public repository and not the private one.
TEST_F(StandInTest, TheUsersCredentialsRewritesAndProxyReachNothing) {
  const std::string token = "TOKEN-IN-URL", header = "EXTRA-HEADER-SECRET", password = "NETRC-SECRET";
  const std::string base = host_.url("/");
  host_.publish("acme/public", {{"index.js", "PUBLIC-CODE"}}, {"v1.0"});
  host_.publish("private/lib", {{"secret.js", "PRIVATE-CODE"}}, {"v1.0"});
  host_.require_login("/private/", "Basic " + base64_encode("x-access-token:" + token));
  const stdfs::path home = home_.home();
  fs::atomic_write(home / ".gitconfig",
                   "[url \"https://x-access-token:" + token + "@" + std::string(kStandIn) + ":" +
                       std::to_string(host_.port()) + "/\"]\n\tinsteadOf = " + base + "\n" +
                       "[url \"git@" + kStandIn + ":\"]\n\tinsteadOf = " + base + "ssh/\n" +
                       "[http]\n\textraHeader = X-Extra: " + header + "\n" +
                       "[credential]\n\thelper = !" + recorder("helper") + "\n" +
                       "[core]\n\taskPass = " + recorder("core-askpass") + "\n\tsshCommand = " + recorder("ssh") + "\n" +
                       "[filter \"lfs\"]\n\tprocess = " + recorder("lfs") + "\n\trequired = true\n",
                   0600);
  fs::atomic_write(home / ".netrc", std::string("machine ") + kStandIn + " login netrc-user password " + password + "\n",
                   0600);
  env_.set("GIT_ASKPASS", recorder("git-askpass"));
  env_.set("SSH_ASKPASS", recorder("ssh-askpass"));
  env_.set("GIT_SSH_COMMAND", recorder("git-ssh-command"));

  // The user's own git: the token opens the private repository, the extra header goes along, the
  // ssh rewrite runs ssh.
  ASSERT_TRUE(users_git({"clone", "-q", base + "private/lib", (tmp_.path() / "users").string()}).success());
  EXPECT_EQ(read_text(tmp_.path() / "users" / "secret.js"), "PRIVATE-CODE");
  EXPECT_EQ(host_.exchanges().back().header("X-Extra"), header);
  EXPECT_FALSE(users_git({"clone", "-q", base + "ssh/acme/public", (tmp_.path() / "ssh").string()}).success());
  ASSERT_TRUE(stdfs::exists(calls()));
  stdfs::remove(calls());
  const size_t users_requests = host_.exchanges().size();

  LoopbackHttpServer proxy([](const HttpExchange&) { return HttpReply{502, {}, ""}; });
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"}) env_.set(name, proxy.url());

  const stdfs::path at = destination();
  const CheckoutRecord record =
      fetch_library_checkout(what("lib", "1.0", "/acme/public"), staging(), at, {"v1.0"}, options());
  EXPECT_EQ(record.ref, "v1.0");
  EXPECT_EQ(read_text(at / "index.js"), "PUBLIC-CODE");
  const std::string refused = fetch_failure("/private/lib");
  EXPECT_TRUE(refused.starts_with("git clone failed: ")) << refused;
  EXPECT_FALSE(fetch_failure("/ssh/acme/public").empty());

  EXPECT_FALSE(stdfs::exists(calls())) << read_text(calls());
  EXPECT_TRUE(proxy.exchanges().empty());
  const auto exchanges = host_.exchanges();
  ASSERT_GT(exchanges.size(), users_requests);
  for (size_t i = users_requests; i < exchanges.size(); ++i) {
    const HttpExchange& x = exchanges[i];
    EXPECT_EQ(x.header("Authorization"), std::nullopt) << x.target;
    EXPECT_EQ(x.header("X-Extra"), std::nullopt) << x.target;
    for (const auto& [name, value] : x.headers)
      for (const std::string& secret : {token, header, password, base64_encode("netrc-user:" + password)})
        EXPECT_EQ(value.find(secret), std::string::npos) << name << ": " << value;
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(tmp_.path() / "cache"))
    if (entry.is_regular_file()) EXPECT_EQ(read_text(entry.path()).find("PRIVATE-CODE"), std::string::npos);
}

// Redirects are not followed (the user's git follows one), and an internal address named outright
// is refused before anything connects: the trap on 127.0.0.1 hears nothing from the clones.
TEST_F(StandInTest, NoRedirectIsFollowedAndNoInternalAddressIsReached) {
  LoopbackHttpServer trap([](const HttpExchange&) { return HttpReply{404, {}, ""}; }, authority_.issue({"127.0.0.1"}),
                          0, LoopbackHttpServer::Serving::Concurrently);
  host_.redirect("/moved/", trap.url("/latest/meta-data/lib"));
  EXPECT_FALSE(users_git({"clone", "-q", host_.url("/moved/lib"), (tmp_.path() / "users").string()}).success());
  ASSERT_FALSE(trap.exchanges().empty()) << "the user's git does follow the redirect";
  const size_t heard = trap.exchanges().size();

  EXPECT_TRUE(fetch_failure("/moved/lib").starts_with("git clone failed: ")) << fetch_failure("/moved/lib");
  for (const auto& [address, refused] : std::vector<std::pair<std::string, std::string>>{
           {trap.url("/acme/lib"), "127.0.0.1 is not a public address"},
           {"https://10.77.0.1/acme/lib", "10.77.0.1 is not a public address"},
           {"https://[::ffff:127.0.0.1]:" + std::to_string(trap.port()) + "/acme/lib",
            "::ffff:127.0.0.1 is not a public address"}}) {
    try {
      fetch_library_checkout(CheckoutRecord{"lib", "1.0", "Npm", address, "", ""}, staging(), destination(), {"v1.0"},
                             options());
      ADD_FAILURE() << address;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Refused to clone " + address + ": " + refused);
    }
  }
  EXPECT_EQ(trap.exchanges().size(), heard);
}

// A repository whose .lfsconfig names a loopback service, for a user with git-lfs's filter: the
// user's clone has git-lfs ask that service for the object, the library clone runs no filter.
TEST_F(StandInTest, GitLfsRunsForNoLibraryClone) {
  ASSERT_TRUE(find_program("git-lfs")) << "git-lfs is not installed: the filter the user's configuration names cannot be shown";
  LoopbackHttpServer lfs([](const HttpExchange&) { return HttpReply{404, {}, "{}"}; }, 0,
                         LoopbackHttpServer::Serving::Concurrently);
  const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') +
                              "\nsize 5\n";
  host_.publish("acme/lfs", {{".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"},
                             {".lfsconfig", "[lfs]\n\turl = " + lfs.url("/lfs") + "\n"},
                             {"data.bin", pointer}},
                {"v1.0"});
  fs::atomic_write(home_.home() / ".gitconfig",
                   "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                   "\tprocess = git-lfs filter-process\n\trequired = true\n",
                   0600);
  users_git({"clone", "-q", host_.url("/acme/lfs"), (tmp_.path() / "users").string()});
  ASSERT_FALSE(lfs.exchanges().empty()) << "the user's git-lfs asks the repository's service";
  const size_t heard = lfs.exchanges().size();

  const stdfs::path at = destination();
  fetch_library_checkout(what("lib", "1.0", "/acme/lfs"), staging(), at, {"v1.0"}, options());
  EXPECT_EQ(read_text(at / "data.bin"), pointer);
  EXPECT_EQ(lfs.exchanges().size(), heard);
}

// The clone's walls, seen from a git on the search path that first tries what a subverted git
// would: it writes its own temporary place alone, reads nothing of the user's home and connects
// to no port but the repository's.
TEST_F(StandInTest, TheCloneRunsWithinWallsOfItsOwn) {
  ASSERT_GT(sandbox_abi(), 0) << "this kernel has no Landlock: the clone's walls cannot be shown";
  const std::optional<stdfs::path> real = find_program("git");
  ASSERT_TRUE(real);
  LoopbackHttpServer trap([](const HttpExchange&) { return HttpReply{404, {}, ""}; });
  fs::atomic_write(home_.home() / ".netrc", "machine x login u password NETRC-SECRET\n", 0600);
  const stdfs::path outside = tmp_.path() / "outside";
  const stdfs::path bin = tmp_.path() / "bin";
  stdfs::create_directories(bin);
  write_text(bin / "git",
             "#!/bin/bash\n"
             "[ \"$1\" = --exec-path ] && exec " + real->string() + " --exec-path\n"
             "echo x > " + outside.string() + " 2>/dev/null && echo WROTE-OUTSIDE >&2 || echo OUTSIDE-REFUSED >&2\n"
             "cat " + (home_.home() / ".netrc").string() + " 2>/dev/null || echo NETRC-REFUSED >&2\n"
             "(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(trap.port()) + ") 2>/dev/null && echo CONNECTED >&2 "
             "|| echo CONNECT-REFUSED >&2\n"
             "echo x > \"$TMPDIR/own\" && echo OWN-WRITTEN >&2\n"
             "exit 1\n");
  ::chmod((bin / "git").c_str(), 0755);
  // The host's own git (http-backend) is not the subverted one: it never gets that far.
  std::string failure;
  {
    testing::ScopedEnv path;
    path.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
    failure = fetch_failure("/acme/lib");
  }
  for (const char* seen : {"OUTSIDE-REFUSED", "NETRC-REFUSED", "CONNECT-REFUSED", "OWN-WRITTEN"})
    EXPECT_NE(failure.find(seen), std::string::npos) << seen << " in: " << failure;
  EXPECT_FALSE(stdfs::exists(outside));
  EXPECT_EQ(failure.find("NETRC-SECRET"), std::string::npos) << failure;
  EXPECT_TRUE(trap.exchanges().empty());
}

// A host may have git print its messages without end: the failure keeps the first of them.
TEST_F(StandInTest, WhatGitPrintsIsKeptUpToItsBound) {
  const std::optional<stdfs::path> real = find_program("git");
  ASSERT_TRUE(real);
  const stdfs::path bin = tmp_.path() / "bin";
  stdfs::create_directories(bin);
  write_text(bin / "git", "#!/bin/sh\n[ \"$1\" = --exec-path ] && exec " + real->string() +
                              " --exec-path\nyes 'remote: more' | head -c 300000000 >&2\nexit 1\n");
  ::chmod((bin / "git").c_str(), 0755);
  testing::ScopedEnv path;
  path.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  const std::string failure = fetch_failure("/acme/lib");
  EXPECT_TRUE(failure.starts_with("git clone failed: remote: more")) << failure.substr(0, 200);
  EXPECT_LE(failure.size(), size_t{64} * 1024 + 100);
}

// The manager over the stand-in: registries and repositories both on it.
class ManagerTest : public StandInTest {
 protected:
  issues::ScopedTrackerEndpoints endpoints_{[this] {
    issues::TrackerEndpoints e;
    for (std::string* s : {&e.npm_registry, &e.pypi, &e.maven_search, &e.nuget_api, &e.rubygems}) *s = host_.url();
    return e;
  }()};
  LibrarySourceManager manager_{LibrarySourceManager::Options{.cache_root = tmp_.path() / "cache",
                                                              .clone_timeout = std::chrono::minutes(1),
                                                              .admitted_addresses = {kStandIn}}};
  // A project folder with these manifests.
  stdfs::path project(const std::string& name, const std::vector<std::string>& manifests) {
    const stdfs::path dir = tmp_.path() / "projects" / name;
    stdfs::create_directories(dir);
    for (const auto& m : manifests) write_text(dir / m, "");
    return dir;
  }
  size_t git_requests() const {
    size_t n = 0;
    for (const auto& x : host_.exchanges()) n += x.target.find("/info/refs") != std::string::npos;
    return n;
  }
};

TEST_F(ManagerTest, TwoNamesThatLookAlikeGetTwoPlaces) {
  host_.publish("one", {{"which.txt", "one"}}, {"v1.0"});
  host_.publish("two", {{"which.txt", "two"}}, {"v1.0"});
  host_.answer("/@scope/pkg", R"({"repository":")" + host_.url("/one.git") + R"("})");
  host_.answer("/scope__pkg", R"({"repository":")" + host_.url("/two.git") + R"("})");
  const stdfs::path folder = project("p", {"package.json"});
  const LibrarySource scoped = manager_.get_library_source("@scope/pkg", "1.0", folder);
  const LibrarySource plain = manager_.get_library_source("scope__pkg", "1.0", folder);
  EXPECT_NE(scoped.path.parent_path(), plain.path.parent_path());
  EXPECT_EQ(read_text(scoped.path / "which.txt"), "one");
  EXPECT_EQ(read_text(plain.path / "which.txt"), "two");
  EXPECT_EQ(scoped.record.ref, "v1.0");
  EXPECT_EQ(scoped.record.registry, "Npm");

  // The same project again: its checkout, without a registry or a clone.
  const size_t asked = host_.exchanges().size();
  EXPECT_EQ(manager_.get_library_source("@scope/pkg", "1.0", folder).path, scoped.path);
  EXPECT_EQ(host_.exchanges().size(), asked);
  // Another project asks its registry first, then finds the same checkout: no clone.
  const size_t clones = git_requests();
  EXPECT_EQ(manager_.get_library_source("@scope/pkg", "1.0", project("q", {})).path, scoped.path);
  EXPECT_GT(host_.exchanges().size(), asked);
  EXPECT_EQ(git_requests(), clones);
  manager_.wait_for_evictions();
}

// One name and version in two ecosystems: each project gets its own registry's repository, in a
// checkout of its own, and the checkout handed to the first stays as it was.
TEST_F(ManagerTest, TwoProjectsOfTwoEcosystemsGetTheirOwnRegistrysCheckout) {
  host_.publish("js/demo-lib", {{"which.txt", "npm's"}}, {"v1.0.0"});
  host_.publish("github.com/py/demo-lib", {{"which.txt", "PyPI's"}}, {"v1.0.0"});
  host_.answer("/demo-lib", R"({"repository":")" + host_.url("/js/demo-lib") + R"("})");
  host_.answer("/pypi/demo-lib/json", R"({"info":{"project_urls":{"Source":")" +
                                         host_.url("/github.com/py/demo-lib") + R"("}}})");
  const stdfs::path python = project("python", {"requirements.txt"});
  const stdfs::path js = project("js", {"package.json"});
  const LibrarySource first = manager_.get_library_source("demo-lib", "1.0.0", python);
  EXPECT_EQ(first.record.registry, "PyPi");
  EXPECT_EQ(read_text(first.path / "which.txt"), "PyPI's");
  struct stat before {};
  ASSERT_EQ(::stat((first.path / "which.txt").c_str(), &before), 0);

  const LibrarySource second = manager_.get_library_source("demo-lib", "1.0.0", js);
  EXPECT_EQ(second.record.registry, "Npm");
  EXPECT_NE(second.path, first.path);
  EXPECT_EQ(read_text(second.path / "which.txt"), "npm's");
  struct stat after {};
  ASSERT_EQ(::stat((first.path / "which.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(first.path / "which.txt"), "PyPI's");

  // A record is compared on every hit: one naming another address is no hit for the project whose
  // registry names this one, which takes a checkout of its own and leaves that one alone.
  CheckoutRecord changed = *LibraryCache::record_at(second.path);
  changed.address = host_.url("/elsewhere");
  fs::atomic_write(second.path / ".git" / kLibraryRecord, codec::to_json_text(changed), 0644);
  const LibrarySource third = manager_.get_library_source("demo-lib", "1.0.0", project("js2", {"package.json"}));
  EXPECT_NE(third.path, second.path);
  EXPECT_EQ(read_text(third.path / "which.txt"), "npm's");
  EXPECT_EQ(LibraryCache::record_at(second.path), changed);
  manager_.wait_for_evictions();
}

// Each answer says which registry named the repository and whether the project's files name that
// registry: the fixed order goes on past the project's own registries, where anyone may have
// published the name.
TEST_F(ManagerTest, TheAnswerSaysWhenTheRegistryIsNotTheProjects) {
  host_.publish("js/known", {{"which.txt", "npm's"}}, {"v1.0"});
  host_.publish("py/squatted", {{"which.txt", "PyPI's"}}, {"v1.0"});
  host_.answer("/known", R"({"repository":")" + host_.url("/js/known") + R"("})");
  host_.answer("/squatted", R"({"repository":"git::ssh://host/x"})");
  host_.answer("/pypi/squatted/json", R"({"info":{"project_urls":{"Source":")" + host_.url("/github.com/py/squatted") +
                                          R"("}}})");
  host_.publish("github.com/py/squatted", {{"which.txt", "PyPI's"}}, {"v1.0"});
  const stdfs::path js = project("js", {"package.json"});
  const stdfs::path bare = project("bare", {});
  struct Case {
    std::string library;
    stdfs::path project;
    std::string registry;
    std::vector<Ecosystem> theirs;
    std::string note;  // "" for none
  } cases[] = {
      {"known", js, "Npm", {Ecosystem::Npm}, ""},
      {"squatted", js, "PyPi", {Ecosystem::Npm},
       "PyPI is not the project's registry: its files name npm, where 'squatted' has no repository address; this is "
       "the repository PyPI names for 'squatted', which may not be the library the project uses."},
      {"known", bare, "Npm", {},
       "The project's files name no package registry: this is the repository npm names for 'known', which may not be "
       "the library the project uses."},
  };
  for (int round = 0; round < 2; ++round)  // the second time from the checkout handed before
    for (const Case& c : cases) {
      SCOPED_TRACE(c.library + " for " + c.project.filename().string());
      const LibrarySource source = manager_.get_library_source(c.library, "1.0", c.project);
      EXPECT_EQ(source.record.registry, c.registry);
      EXPECT_TRUE(source.record.address.starts_with(host_.url("/"))) << source.record.address;
      EXPECT_EQ(source.project_registries, c.theirs);
      EXPECT_EQ(foreign_registry_note(source).value_or(""), c.note);
    }
  manager_.wait_for_evictions();
}

// A stand-in of clones that check out to far more than their packs, under small bounds: the cache
// never holds more than its limit and one clone's bound once a call is answered, the victim
// project's checkout stays while the attacker's oldest go, and clones from two sessions at once
// keep to it too.
TEST_F(StandInTest, TheCacheHoldsItsLimitAndOneCloneAtMostAndEachProjectItsShare) {
  issues::ScopedTrackerEndpoints endpoints{[this] {
    issues::TrackerEndpoints e;
    for (std::string* s : {&e.npm_registry, &e.pypi, &e.maven_search, &e.nuget_api, &e.rubygems}) *s = host_.url();
    return e;
  }()};
  const uint64_t limit = 3 << 20, bound = 1536 << 10;
  LibrarySourceManager manager{LibrarySourceManager::Options{.cache_root = tmp_.path() / "cache",
                                                             .clone_timeout = std::chrono::minutes(1),
                                                             .cache_limit = limit,
                                                             .clone_bound = bound,
                                                             .free_floor = 0,
                                                             .admitted_addresses = {kStandIn}}};
  // One blob of 1 MiB of repeated text: a pack of a few KiB.
  const stdfs::path source = tmp_.path() / "source";
  stdfs::create_directories(source);
  fixture_git(source, {"init", "-q"});
  write_text(source / "data.txt", std::string(size_t{1} << 20, 'z'));
  fixture_git(source, {"add", "."});
  fixture_git(source, {"commit", "-qm", "big"});
  fixture_git(source, {"tag", "v1.0"});
  for (int i = 1; i <= 6; ++i) {
    host_.serve("big/" + std::to_string(i), source);
    host_.answer("/big-" + std::to_string(i), R"({"repository":")" + host_.url("/big/" + std::to_string(i)) + R"("})");
  }
  host_.publish("victim/lib", {{"index.js", "the victim's"}}, {"v1.0"});
  host_.answer("/victim-lib", R"({"repository":")" + host_.url("/victim/lib") + R"("})");
  const stdfs::path victim_dir = tmp_.path() / "victim", attacker_dir = tmp_.path() / "attacker";
  const LibrarySource victim = manager.get_library_source("victim-lib", "1.0", victim_dir, {"victim", "v"});
  std::vector<stdfs::path> attacks;
  auto within = [&] {
    manager.wait_for_evictions();
    EXPECT_LE(du_bytes(tmp_.path() / "cache"), limit + bound);
    EXPECT_EQ(read_text(victim.path / "index.js"), "the victim's");
  };
  for (int i = 1; i <= 4; ++i) {
    attacks.push_back(manager.get_library_source("big-" + std::to_string(i), "1.0", attacker_dir, {"attacker", "x1"}).path);
    within();
  }
  std::vector<std::thread> two;
  std::vector<stdfs::path> at_once(2);
  for (int i = 0; i < 2; ++i)
    two.emplace_back([&, i] {
      at_once[i] = manager.get_library_source("big-" + std::to_string(5 + i), "1.0", attacker_dir,
                                              {"attacker", "x" + std::to_string(1 + i)})
                       .path;
    });
  for (std::thread& t : two) t.join();
  within();
  // The attacker's first four went, oldest first; its last two and the victim's stay.
  for (const stdfs::path& gone : attacks) EXPECT_FALSE(stdfs::exists(gone)) << gone;
  for (const stdfs::path& kept : at_once) EXPECT_TRUE(stdfs::exists(kept / "data.txt")) << kept;
  EXPECT_EQ(manager.get_library_source("victim-lib", "1.0", victim_dir, {"victim", "v"}).path, victim.path);
  // Recorded by their digests alone: the agents that read the cache learn no other project's or session's name.
  EXPECT_EQ(LibraryCache::requester_at(victim.path), (Requester{sha256_hex("victim"), sha256_hex("v")}));
  EXPECT_EQ(read_text(victim.path / ".git" / kLibraryRequester).find("victim"), std::string::npos);
}

}  // namespace
}  // namespace vornelith::library_sources
