#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "common/subprocess.hpp"

#include "environment/git_fixture.hpp"
#include "issues/endpoints.hpp"
#include "library_sources/cache.hpp"
#include "library_sources/registry.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::library_sources {
namespace {

namespace stdfs = std::filesystem;
using environment::testing::git;
using environment::testing::write_text;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

TEST(NormalizeRepoUrl, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"git+https://host/owner/repo.git", "https://host/owner/repo"},
      {"git@host:owner/repo.git", "https://host/owner/repo"},
      {"git://host/owner/repo", "https://host/owner/repo"},
      {"  http://host/o/r  ", "https://host/o/r"},
      {"git+http://host/o/r.git", "https://host/o/r"},
      {"ssh://git@host/owner/repo.git", std::nullopt},
      {"owner/repo", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"git+.git", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_repo_url(c.in), c.out);
  }
}

TEST(CacheNames, NoNameReachesTheRootOrAbove) {
  struct Case {
    std::string in, package, version;
  } cases[] = {
      {"@types/node", "types__node", "@types_node"},
      {"../x", "___x", "__x"},
      {"", "_", "_"},
      {".", "_", "_"},
      {"..", "_", "_"},
      {"a\\b", "a__b", "a_b"},
      {std::string("n\0ul", 4), "nul", "n_ul"},
      {"20.1.0", "20.1.0", "20.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(package_dir_name(c.in), c.package);
    EXPECT_EQ(version_dir_name(c.in), c.version);
  }
  const LibraryCache cache("/cache");
  EXPECT_EQ(cache.get_path("@types/node", "20.1.0"), stdfs::path("/cache/types__node/20.1.0"));
  EXPECT_EQ(cache.get_path("x", "1/2"), stdfs::path("/cache/x/1_2"));
}

TEST(DetectEcosystems, MarkersInTheFolderOnly) {
  testing::TempDir tmp;
  auto dir = [&](const std::string& name, std::vector<std::string> files) {
    for (const auto& f : files) write_text(tmp.path() / name / f, "");
    return detect_ecosystems(tmp.path() / name);
  };
  EXPECT_EQ(dir("nuget", {"App.csproj"}), std::vector<Ecosystem>{Ecosystem::NuGet});
  EXPECT_EQ(dir("two", {"Gemfile", "package.json"}), (std::vector<Ecosystem>{Ecosystem::Npm, Ecosystem::RubyGems}));
  EXPECT_EQ(dir("deep", {"sub/pom.xml", "x.CSPROJ"}), std::vector<Ecosystem>{});
  EXPECT_EQ(dir("all", {"setup.py", "build.gradle.kts", "a.gemspec", "requirements.txt"}),
            (std::vector<Ecosystem>{Ecosystem::PyPi, Ecosystem::Maven, Ecosystem::RubyGems}));
  EXPECT_TRUE(detect_ecosystems(tmp.path() / "missing").empty());
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
      : server_([this](const HttpExchange& x) { return answer(x); }),
        endpoints_([this] {
          issues::TrackerEndpoints e;
          for (std::string* s : {&e.npm_registry, &e.pypi, &e.maven_search, &e.nuget_api, &e.rubygems})
            *s = server_.url();
          return e;
        }()) {}
  HttpReply answer(const HttpExchange& x) {
    auto it = answers_.find(x.target);
    if (it == answers_.end()) return {404, {}, "{}"};
    return {200, {{"Content-Type", "application/json"}}, it->second};
  }
  std::map<std::string, std::string> answers_;
  LoopbackHttpServer server_;
  issues::ScopedTrackerEndpoints endpoints_;
  LibrarySourceManager manager_{LibrarySourceManager::Options{.cache_root = std::nullopt,
                                                              .clone_timeout = std::chrono::minutes(1),
                                                              .allow_plain_http_to_loopback = true}};
};

TEST_F(RegistryTest, EachRegistrysAnswerShape) {
  answers_["/left-pad"] = R"({"repository":"git+https://host/owner/left-pad.git"})";
  answers_["/obj"] = R"({"repository":{"type":"git","url":"git@host:o/obj.git"}})";
  answers_["/pypi/nourls/json"] = R"({"info":{"home_page":"https://github.com/a/b"}})";
  answers_["/pypi/requests/json"] =
      R"({"info":{"project_urls":{"Documentation":"https://github.com/x/docs","Source":"https://github.com/psf/requests"}}})";
  answers_["/solrsearch/select?q=a%3A%22lib%22&rows=1&wt=json"] =
      R"({"response":{"docs":[{"g":"io.github.acme","a":"lib"}]}})";
  answers_["/solrsearch/select?q=g%3A%22org.x%22%20AND%20a%3A%22core%22&rows=1&wt=json"] =
      R"({"response":{"docs":[{"g":"org.x","a":"core","scm":"https://gitlab.com/x/core.git"}]}})";
  answers_["/v3/registration5-gz-semver2/newtonsoft.json/index.json"] =
      R"({"items":[{"@id":")" + server_.url("/page2.json") + R"("}]})";
  answers_["/page2.json"] =
      R"({"items":[{"catalogEntry":{"projectUrl":"https://example.org"}},{"catalogEntry":{"repository":{"url":"https://github.com/JamesNK/Newtonsoft.Json.git"}}}]})";
  answers_["/api/v1/gems/rails.json"] = R"({"source_code_uri":"","homepage_uri":"https://github.com/rails/rails"})";

  const http::Client& c = manager_.client();
  EXPECT_EQ(resolve_npm(c, "left-pad"), "https://host/owner/left-pad");
  EXPECT_EQ(resolve_npm(c, "obj"), "https://host/o/obj");
  EXPECT_EQ(resolve_npm(c, "missing"), std::nullopt);
  EXPECT_EQ(resolve_pypi(c, "nourls"), std::nullopt);
  EXPECT_EQ(resolve_pypi(c, "requests"), "https://github.com/psf/requests");
  EXPECT_EQ(resolve_maven(c, "lib"), "https://github.com/acme/lib");
  EXPECT_EQ(resolve_maven(c, "org.x:core:1.0"), "https://gitlab.com/x/core");
  EXPECT_EQ(resolve_nuget(c, "Newtonsoft.Json"), "https://github.com/JamesNK/Newtonsoft.Json");
  EXPECT_EQ(resolve_rubygems(c, "rails"), "https://github.com/rails/rails");
  for (const auto& x : server_.exchanges()) EXPECT_EQ(x.header("User-Agent"), "vornelith");
}

TEST_F(RegistryTest, TheProjectsEcosystemsAreAskedFirst) {
  answers_["/api/v1/gems/dual.json"] = R"({"source_code_uri":"https://github.com/ruby/dual"})";
  answers_["/dual"] = R"({"repository":"https://github.com/js/dual"})";
  testing::TempDir tmp;
  write_text(tmp.path() / "Gemfile", "");
  EXPECT_EQ(manager_.find_repository("dual", tmp.path()), "https://github.com/ruby/dual");
  EXPECT_EQ(manager_.find_repository("dual", tmp.path() / "none"), "https://github.com/js/dual");
  EXPECT_EQ(manager_.find_repository("nothing", tmp.path()), std::nullopt);
}

void sparse_file(const stdfs::path& path, uint64_t size) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path).close();
  stdfs::resize_file(path, size);
}

TEST(LibraryCacheEviction, TwoGiBStayAndOneByteMoreEvictsTheOldestOnly) {
  testing::TempDir tmp;
  const LibraryCache cache(tmp.path() / "cache");
  const uint64_t quarter = uint64_t{1} << 29;
  const auto now = stdfs::file_time_type::clock::now();
  const char* dirs[] = {"old/1", "mid/1", "mid/2", "new/1"};
  for (int i = 0; i < 4; ++i) {
    sparse_file(cache.root() / dirs[i] / "blob", quarter);
    stdfs::last_write_time(cache.root() / dirs[i], now - std::chrono::hours(10 - i));
  }
  ASSERT_EQ(dir_size(cache.root()), kCacheLimitBytes);
  cache.evict_lru();
  EXPECT_TRUE(stdfs::exists(cache.root() / "old/1"));

  sparse_file(cache.root() / "new/1/one", 1);
  stdfs::last_write_time(cache.root() / "new/1", now);
  cache.evict_lru();
  EXPECT_FALSE(stdfs::exists(cache.root() / "old"));
  EXPECT_TRUE(stdfs::exists(cache.root() / "mid/1"));
  EXPECT_TRUE(stdfs::exists(cache.root() / "new/1"));

  // The checkout just fetched is spared even when it is the oldest.
  sparse_file(cache.root() / "mid/1/big", quarter);
  stdfs::last_write_time(cache.root() / "mid/1", now - std::chrono::hours(20));
  cache.evict_lru(cache.root() / "mid/1");
  EXPECT_TRUE(stdfs::exists(cache.root() / "mid/1"));
  EXPECT_FALSE(stdfs::exists(cache.root() / "mid/2"));
}

class LibraryFetchTest : public environment::testing::GitTest {
 protected:
  // A repository with tags "1.2" and "lib@2.0" and a default branch holding "HEAD.txt".
  stdfs::path origin() {
    const stdfs::path dir = tmp_.path() / "origin";
    environment::testing::init_repo(dir);
    write_text(dir / "f.txt", "at 1.2");
    git(dir, {"add", "."});
    git(dir, {"commit", "-qm", "one"});
    git(dir, {"tag", "1.2"});
    write_text(dir / "HEAD.txt", "head");
    git(dir, {"add", "."});
    git(dir, {"commit", "-qm", "two"});
    return dir;
  }
  testing::TempDir tmp_;
};

TEST_F(LibraryFetchTest, TagAfterOneFailedTryThenTheDefaultBranch) {
  const std::string address = "file://" + origin().string();
  const LibraryCache cache(tmp_.path() / "cache");
  const stdfs::path at = cache.get_path("lib", "1.2");
  stdfs::create_directories(at.parent_path());
  EXPECT_EQ(fetch_library_checkout(address, at, "lib", {"v1.2", "1.2", "lib@1.2"}), at);
  EXPECT_EQ(environment::testing::read_text(at / "f.txt"), "at 1.2");
  EXPECT_FALSE(stdfs::exists(at / "HEAD.txt"));
  EXPECT_TRUE(cache.is_cached("lib", "1.2"));
  // Nothing is left beside the checkout.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(at.parent_path()), stdfs::directory_iterator()), 1);

  const stdfs::path head = cache.get_path("lib", "9.9");
  fetch_library_checkout(address, head, "lib", {"v9.9", "9.9", "lib@9.9"});
  EXPECT_TRUE(stdfs::exists(head / "HEAD.txt"));
}

TEST_F(LibraryFetchTest, AFailedOrKilledCloneIsNoHit) {
  const LibraryCache cache(tmp_.path() / "cache");
  const stdfs::path at = cache.get_path("lib", "1.0");
  stdfs::create_directories(at.parent_path());
  try {
    fetch_library_checkout("file://" + (tmp_.path() / "nothing").string(), at, "lib", {"v1"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("git clone failed: ", 0), 0u) << e.what();
  }
  // An address that looks like an option stays an address.
  EXPECT_THROW(fetch_library_checkout("--upload-pack=touch " + (tmp_.path() / "pwned").string(), at, "lib", {}),
               std::runtime_error);
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "pwned"));
  EXPECT_THROW(fetch_library_checkout("file://" + origin().string(), at, "lib", {"1.2"}, std::chrono::milliseconds(0)),
               std::runtime_error);
  EXPECT_FALSE(cache.is_cached("lib", "1.0"));
  EXPECT_TRUE(stdfs::is_empty(at.parent_path()));
}

// git asks nobody for credentials on a library's behalf: neither the user's credential helper nor
// an askpass program of any of its three kinds, even from an address that demands a login.
TEST_F(LibraryFetchTest, NoCredentialHelperNorAskpassIsAsked) {
  const stdfs::path calls = tmp_.path() / "calls.txt";
  auto recorder = [&](const std::string& name) {
    const stdfs::path script = tmp_.path() / (name + ".sh");
    write_text(script, "#!/bin/sh\necho " + name + " >> " + calls.string() + "\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
  };
  git(tmp_.path(), {"config", "--global", "credential.helper", "!" + recorder("helper")});
  git(tmp_.path(), {"config", "--global", "core.askPass", recorder("core-askpass")});
  testing::ScopedEnv env;
  env.set("GIT_ASKPASS", recorder("git-askpass"));
  env.set("SSH_ASKPASS", recorder("ssh-askpass"));
  LoopbackHttpServer login([](const HttpExchange&) {
    return HttpReply{401, {{"WWW-Authenticate", "Basic realm=\"libs\""}}, "login"};
  });
  const std::string address = login.url("/acme/lib");

  // The fixture does reach them when git is left to itself.
  ProcessOptions plain;
  plain.argv = {"git", "clone", "--depth", "1", "--", address, (tmp_.path() / "plain").string()};
  plain.timeout = std::chrono::seconds(30);
  EXPECT_FALSE(run_process(plain).success());
  ASSERT_TRUE(stdfs::exists(calls));
  stdfs::remove(calls);

  const stdfs::path at = tmp_.path() / "cache" / "lib" / "1.0";
  stdfs::create_directories(at.parent_path());
  try {
    fetch_library_checkout(address, at, "lib", {"v1.0"}, std::chrono::seconds(30));
    ADD_FAILURE() << "cloned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("git clone failed: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(stdfs::exists(calls)) << environment::testing::read_text(calls);
  EXPECT_GE(login.exchanges().size(), 2u);
}

// Two names that share their directory names ("a/b" and "a__b"): each finds its own checkout,
// fetched anew over the other's.
class LibraryNamesTest : public LibraryFetchTest {
 protected:
  LibraryNamesTest()
      : registry_([this](const HttpExchange& x) {
          std::lock_guard lock(mutex_);
          auto it = answers_.find(x.target);
          if (it == answers_.end()) return HttpReply{404, {}, "{}"};
          return HttpReply{200, {{"Content-Type", "application/json"}}, it->second};
        }),
        endpoints_([this] {
          issues::TrackerEndpoints e;
          for (std::string* s : {&e.npm_registry, &e.pypi, &e.maven_search, &e.nuget_api, &e.rubygems})
            *s = registry_.url();
          return e;
        }()) {}
  // A repository holding "which.txt" with `content`, reached at https://libs.example.test/<name>.
  void publish(const std::string& npm_name, const std::string& repo, const std::string& content) {
    const stdfs::path dir = tmp_.path() / repo;
    environment::testing::init_repo(dir);
    write_text(dir / "which.txt", content);
    git(dir, {"add", "."});
    git(dir, {"commit", "-qm", content});
    const std::string url = "https://libs.example.test/" + repo;
    git(tmp_.path(), {"config", "--global", "url." + dir.string() + ".insteadOf", url});
    std::lock_guard lock(mutex_);
    answers_["/" + npm_name] = R"({"repository":")" + url + R"(.git"})";
  }
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  LoopbackHttpServer registry_;
  issues::ScopedTrackerEndpoints endpoints_;
};

TEST_F(LibraryNamesTest, ANameFindsOnlyItsOwnCheckout) {
  publish("a/b", "one", "one");
  publish("a__b", "two", "two");
  LibrarySourceManager manager(LibrarySourceManager::Options{.cache_root = tmp_.path() / "cache",
                                                            .clone_timeout = std::chrono::minutes(1),
                                                            .allow_plain_http_to_loopback = true});
  const stdfs::path project = tmp_.path() / "elsewhere";
  const stdfs::path slashed = manager.get_library_source("a/b", "1.0", project);
  EXPECT_EQ(environment::testing::read_text(slashed / "which.txt"), "one");
  const stdfs::path plain = manager.get_library_source("a__b", "1.0", project);
  EXPECT_EQ(plain, slashed);
  EXPECT_EQ(environment::testing::read_text(plain / "which.txt"), "two");
  EXPECT_TRUE(manager.cache().is_cached("a__b", "1.0"));
  EXPECT_FALSE(manager.cache().is_cached("a/b", "1.0"));
  const size_t asked = registry_.exchanges().size();
  manager.get_library_source("a__b", "1.0", project);
  EXPECT_EQ(registry_.exchanges().size(), asked);  // a hit
  EXPECT_EQ(environment::testing::read_text(manager.get_library_source("a/b", "1.0", project) / "which.txt"), "one");
  // A checkout without a record (or with another name's) is no hit.
  stdfs::remove(slashed / ".git" / kLibraryRecord);
  EXPECT_FALSE(manager.cache().is_cached("a/b", "1.0"));
  manager.wait_for_evictions();
}

}  // namespace
}  // namespace vornelith::library_sources
