#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "environment/git_fixture.hpp"
#include "issues/endpoints.hpp"
#include "library_sources/cache.hpp"
#include "library_sources/registry.hpp"
#include "support/disk_usage.hpp"
#include "support/library_host.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::library_sources {
namespace {

namespace stdfs = std::filesystem;
using boost::asio::ip::make_address;
using environment::testing::write_text;
using testing::du_bytes;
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

// No two names share a place, and none reaches the root, above it or a hidden name.
TEST(CacheNames, EveryNameHasAPlaceOfItsOwn) {
  const std::string long_a(300, 'a'), long_b = std::string(299, 'a') + "b";
  const std::vector<std::string> names = {"@types/node", "types__node", "types/node", "@scope/pkg", "scope__pkg",
                                          "a/b", "a__b", "a\\b", "../x", "___x", "", ".", "..", "%", "%25", ".x",
                                          "%2Ex", std::string("n\0ul", 4), "nul", "x~y", long_a, long_b, "20.1.0"};
  std::set<std::string> places;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string place = place_name(name);
    EXPECT_TRUE(places.insert(place).second) << place;
    EXPECT_FALSE(place.empty() || place == "." || place == ".." || place.starts_with("."));
    EXPECT_EQ(place.find_first_of(std::string("/\\\0", 3)), std::string::npos) << place;
    EXPECT_LE(place.size(), 230u);
  }
  EXPECT_EQ(place_name("20.1.0"), "20.1.0");
  EXPECT_EQ(place_name("@types/node"), "%40types%2Fnode");
  const LibraryCache cache("/cache");
  EXPECT_EQ(cache.package_dir("@types/node"), stdfs::path("/cache/%40types%2Fnode"));
  const stdfs::path fresh = cache.new_checkout_path("x", "1/2");
  EXPECT_EQ(fresh.parent_path(), stdfs::path("/cache/x"));
  EXPECT_TRUE(fresh.filename().string().starts_with("1%2F2@")) << fresh;
  EXPECT_NE(cache.new_checkout_path("x", "1/2"), fresh);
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

// Where a clone may connect: https alone, and only to public addresses (the admitted stand-in
// excepted), however the registry spells them; a name is pinned to what it resolved to.
TEST(PlanClone, OnlyPublicHttpsAddressesArePlanned) {
  const std::map<std::string, std::vector<std::string>> dns = {
      {"public.test", {"93.184.216.34", "10.0.0.7"}},
      {"inside.test", {"10.77.0.1"}},
      {"metadata.test", {"169.254.169.254"}},
      {"six.test", {"2606:4700::1111"}},
  };
  HostResolver resolver = [&](const std::string& host, const std::string&) {
    std::vector<boost::asio::ip::address> out;
    if (auto it = dns.find(host); it != dns.end())
      for (const auto& a : it->second) out.push_back(make_address(a));
    return out;
  };
  const std::vector<boost::asio::ip::address> admitted = {make_address("127.0.0.2")};
  struct Refused {
    std::string address, why;
  } refused[] = {
      {"http://public.test/o/r", "not an https address"},
      {"ssh://git@public.test/o/r", "not an https address"},
      {"file:///etc", "not an https address"},
      {"--upload-pack=touch x", "not an https address"},
      {"https://127.0.0.1/o/r", "127.0.0.1 is not a public address"},
      {"https://2130706433/o/r", "127.0.0.1 is not a public address"},
      {"https://0x7f.1:8443/o/r", "127.0.0.1 is not a public address"},
      {"https://[::1]/o/r", "::1 is not a public address"},
      {"https://[::ffff:127.0.0.1]/o/r", "::ffff:127.0.0.1 is not a public address"},
      {"https://10.77.0.1/o/r", "10.77.0.1 is not a public address"},
      {"https://169.254.169.254/latest/meta-data", "169.254.169.254 is not a public address"},
      {"https://inside.test/o/r", "inside.test resolves to 10.77.0.1, not a public address"},
      {"https://metadata.test/o/r", "metadata.test resolves to 169.254.169.254, not a public address"},
      {"https://nowhere.test/o/r", "nowhere.test resolves to no address"},
      {"https://ex\xc3\xa4mple.test/o/r", "ex\xc3\xa4mple.test is no plain host name"},
      {"https://public.test./o/r", "public.test. is no plain host name"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.address);
    try {
      plan_clone(c.address, admitted, resolver);
      ADD_FAILURE() << "planned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Refused to clone " + c.address + ": " + c.why);
    }
  }
  const ClonePlan named = plan_clone("https://public.test/o/r", admitted, resolver);
  EXPECT_TRUE(named.by_name);
  EXPECT_EQ(named.pinned_resolution(), "public.test:443:93.184.216.34");
  EXPECT_EQ(plan_clone("https://six.test:8443/o/r", admitted, resolver).pinned_resolution(),
            "six.test:8443:[2606:4700::1111]");
  const ClonePlan stand_in = plan_clone("https://127.0.0.2:4443/o/r", admitted, resolver);
  EXPECT_FALSE(stand_in.by_name);
  EXPECT_EQ(stand_in.url, "https://127.0.0.2:4443/o/r");
  EXPECT_EQ(stand_in.port, 4443);
}

// The registries through the manager's client: each answer's shape, and no request of theirs
// reaches an internal address, whatever an answer or a redirect names.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { env_.set("SSL_CERT_FILE", authority_.ca_file().string()); }
  testing::TempDir tmp_;
  testing::TestAuthority authority_;
  testing::ScopedEnv env_;
  testing::LibraryHost registry_{authority_, tmp_.path() / "registry", "127.0.0.2"};
  issues::ScopedTrackerEndpoints endpoints_{[this] {
    issues::TrackerEndpoints e;
    for (std::string* s : {&e.npm_registry, &e.pypi, &e.maven_search, &e.nuget_api, &e.rubygems}) *s = registry_.url();
    return e;
  }()};
  LibrarySourceManager manager_{LibrarySourceManager::Options{.cache_root = tmp_.path() / "cache",
                                                              .admitted_addresses = {"127.0.0.2"}}};
};

TEST_F(RegistryTest, EachRegistrysAnswerShape) {
  registry_.answer("/left-pad", R"({"repository":"git+https://host/owner/left-pad.git"})");
  registry_.answer("/obj", R"({"repository":{"type":"git","url":"git@host:o/obj.git"}})");
  registry_.answer("/pypi/nourls/json", R"({"info":{"home_page":"https://github.com/a/b"}})");
  registry_.answer("/pypi/requests/json",
                   R"({"info":{"project_urls":{"Documentation":"https://github.com/x/docs","Source":"https://github.com/psf/requests"}}})");
  registry_.answer("/solrsearch/select?q=a%3A%22lib%22&rows=1&wt=json",
                   R"({"response":{"docs":[{"g":"io.github.acme","a":"lib"}]}})");
  registry_.answer("/solrsearch/select?q=g%3A%22org.x%22%20AND%20a%3A%22core%22&rows=1&wt=json",
                   R"({"response":{"docs":[{"g":"org.x","a":"core","scm":"https://gitlab.com/x/core.git"}]}})");
  registry_.answer("/v3/registration5-gz-semver2/newtonsoft.json/index.json",
                   R"({"items":[{"@id":")" + registry_.url("/page2.json") + R"("}]})");
  registry_.answer("/page2.json",
                   R"({"items":[{"catalogEntry":{"projectUrl":"https://example.org"}},{"catalogEntry":{"repository":{"url":"https://github.com/JamesNK/Newtonsoft.Json.git"}}}]})");
  registry_.answer("/api/v1/gems/rails.json", R"({"source_code_uri":"","homepage_uri":"https://github.com/rails/rails"})");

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
  for (const auto& x : registry_.exchanges()) {
    EXPECT_EQ(x.header("User-Agent"), "vornelith");
    EXPECT_EQ(x.header("Authorization"), std::nullopt);
  }
}

TEST_F(RegistryTest, NoRegistryRequestReachesAnInternalAddress) {
  LoopbackHttpServer trap([](const HttpExchange&) { return HttpReply{200, {}, R"({"repository":"https://x/y"})"}; },
                          authority_.issue({"127.0.0.1"}), 0, LoopbackHttpServer::Serving::Concurrently);
  registry_.redirect("/moved", trap.url("/moved"));
  registry_.answer("/v3/registration5-gz-semver2/paged/index.json", R"({"items":[{"@id":")" + trap.url("/page") + R"("}]})");
  const http::Client& c = manager_.client();
  EXPECT_EQ(resolve_npm(c, "moved"), std::nullopt);
  EXPECT_EQ(resolve_nuget(c, "paged"), std::nullopt);
  try {
    c.send(http::Request{.url = trap.url("/direct")});
    ADD_FAILURE() << "sent";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Connect);
  }
  EXPECT_TRUE(trap.exchanges().empty()) << trap.exchanges().front().target;
  EXPECT_EQ(registry_.exchanges().size(), 2u);
}

TEST_F(RegistryTest, TheProjectsEcosystemsAreAskedFirst) {
  registry_.answer("/api/v1/gems/dual.json", R"({"source_code_uri":"https://github.com/ruby/dual"})");
  registry_.answer("/dual", R"({"repository":"https://github.com/js/dual"})");
  write_text(tmp_.path() / "project" / "Gemfile", "");
  using R = LibrarySourceManager::Resolved;
  EXPECT_EQ(manager_.find_repository("dual", tmp_.path() / "project"), (R{Ecosystem::RubyGems, "https://github.com/ruby/dual"}));
  EXPECT_EQ(manager_.find_repository("dual", tmp_.path() / "none"), (R{Ecosystem::Npm, "https://github.com/js/dual"}));
  EXPECT_EQ(manager_.find_repository("nothing", tmp_.path() / "project"), std::nullopt);
}

// `size` bytes written out, so that the disk holds them.
void data_file(const stdfs::path& path, uint64_t size) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A checkout as the fetch leaves one: its record, `size` bytes, the requester whose calls made it,
// handed out `age` ago.
stdfs::path fake_checkout(const LibraryCache& cache, const std::string& library, const std::string& version,
                          uint64_t size, std::chrono::hours age, const Requester& by = {}, bool recorded = true) {
  const stdfs::path dir = cache.new_checkout_path(library, version);
  data_file(dir / "blob", size);
  stdfs::create_directories(dir / ".git");
  const CheckoutRecord record{library, version, "Npm", "https://host/" + library, "v" + version, std::string(kTagRef)};
  fs::atomic_write(dir / ".git" / kLibraryRecord, recorded ? codec::to_json_text(record) : library, 0644);
  if (!by.project.empty()) fs::atomic_write(dir / ".git" / kLibraryRequester, codec::to_json_text(by), 0644);
  stdfs::last_write_time(dir, stdfs::file_time_type::clock::now() - age);
  return dir;
}

// Small files take whole blocks, directories take theirs, a file of two names is there once and
// a link is not followed: the cache counts what du counts, far more than the files' lengths.
TEST(DirUsage, CountsWhatTheDiskHolds) {
  testing::TempDir tmp;
  const stdfs::path dir = tmp.path() / "checkout";
  for (int i = 0; i < 300; ++i) data_file(dir / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), 1);
  data_file(dir / "big", 100'000);
  stdfs::create_hard_link(dir / "big", dir / "big-again");
  data_file(dir / "empty", 0);
  data_file(tmp.path() / "outside" / "huge", 8 << 20);
  stdfs::create_directory_symlink(tmp.path() / "outside", dir / "link");
  const DirUsage usage = dir_usage(dir);
  EXPECT_EQ(usage.bytes, du_bytes(dir));
  EXPECT_GE(usage.bytes, 300u * 512 + 100'000);
  EXPECT_LT(usage.bytes, uint64_t{8} << 20);  // the link's target is not counted
  EXPECT_EQ(usage.entries, 3u + 300u + 4u);
  EXPECT_EQ(dir_size(dir), usage.bytes);
  // The walk stops once past a bound.
  EXPECT_LE(dir_usage(dir, UINT64_MAX, 10).entries, 11u);
  EXPECT_EQ(dir_usage(tmp.path() / "missing").bytes, 0u);
}

TEST(LibraryCacheEviction, TheLimitIsOfBlocksAndTheLeastRecentlyHandedOutGoFirstWhateverTheirAge) {
  testing::TempDir tmp;
  const LibraryCache cache(tmp.path() / "cache");
  using std::chrono::hours;
  const uint64_t size = 64 << 10;
  const stdfs::path old = fake_checkout(cache, "old", "1", size, hours(100));
  const stdfs::path mid1 = fake_checkout(cache, "mid", "1", size, hours(90));
  const stdfs::path mid2 = fake_checkout(cache, "mid", "2", size, hours(80));
  const stdfs::path newest = fake_checkout(cache, "new", "1", size, hours(70));
  // Exactly the limit: left alone.
  const uint64_t limit = du_bytes(cache.root());
  EXPECT_EQ(cache.evict_lru(std::nullopt, {limit, limit}), limit);
  EXPECT_TRUE(stdfs::exists(old));

  // A file of one byte takes a block more: the oldest goes, and its library's place with it.
  data_file(newest / "one", 1);
  stdfs::last_write_time(newest, stdfs::file_time_type::clock::now() - hours(70));
  EXPECT_LE(cache.evict_lru(std::nullopt, {limit, limit}), limit);
  EXPECT_FALSE(stdfs::exists(cache.package_dir("old")));
  EXPECT_TRUE(stdfs::exists(mid1) && stdfs::exists(mid2) && stdfs::exists(newest));
  EXPECT_LE(du_bytes(cache.root()), limit);

  // One handed out a moment ago is now the most recent; the spared one stays even when oldest;
  // with no room at all, the checkout handed out a moment ago goes too.
  LibraryCache::mark_handed(mid1);
  cache.evict_lru(newest, {du_bytes(cache.root()) - 1, 0});
  EXPECT_FALSE(stdfs::exists(mid2));
  EXPECT_TRUE(stdfs::exists(mid1) && stdfs::exists(newest));
  const uint64_t left = cache.evict_lru(newest, {0, 0});
  EXPECT_FALSE(stdfs::exists(mid1));
  EXPECT_TRUE(stdfs::exists(newest));
  EXPECT_EQ(left, du_bytes(cache.root()));
}

// The checkouts of a project past its share go first, oldest first, until it is within it; only
// then the oldest of any, another project's too.
TEST(LibraryCacheEviction, AProjectPastItsShareLosesItsOwnOldestFirst) {
  testing::TempDir tmp;
  const LibraryCache cache(tmp.path() / "cache");
  using std::chrono::hours;
  const uint64_t size = 256 << 10;
  const Requester victim{"victim", "v"}, attacker{"attacker", "x1"}, attacker2{"attacker", "x2"};
  const stdfs::path mine = fake_checkout(cache, "victim-lib", "1", size, hours(200), victim);
  const stdfs::path a1 = fake_checkout(cache, "a1", "1", size, hours(100), attacker);
  const stdfs::path a2 = fake_checkout(cache, "a2", "1", size, hours(90), attacker2);
  const stdfs::path a3 = fake_checkout(cache, "a3", "1", size, hours(80), attacker);
  const stdfs::path unowned = fake_checkout(cache, "unowned", "1", size, hours(150));
  const uint64_t one = dir_size(a1);
  const uint64_t share = one + one / 2;

  cache.evict_lru(a3, {du_bytes(cache.root()) - 1, share});
  EXPECT_FALSE(stdfs::exists(a1));
  EXPECT_TRUE(stdfs::exists(mine) && stdfs::exists(unowned) && stdfs::exists(a2) && stdfs::exists(a3));
  // The spared checkout counts for its project: the attacker's two are still past the share.
  cache.evict_lru(a3, {du_bytes(cache.root()) - 1, share});
  EXPECT_FALSE(stdfs::exists(a2));
  EXPECT_TRUE(stdfs::exists(mine) && stdfs::exists(unowned));
  // Everyone within the share: the oldest goes, whoever made it.
  cache.evict_lru(a3, {du_bytes(cache.root()) - 1, share});
  EXPECT_FALSE(stdfs::exists(mine));
  EXPECT_TRUE(stdfs::exists(unowned) && stdfs::exists(a3));
  EXPECT_EQ(cache_limits(uint64_t{2} << 30, uint64_t{1} << 30).share, uint64_t{1} << 30);
  EXPECT_EQ(cache_limits(uint64_t{2} << 30, uint64_t{3} << 29).share, uint64_t{3} << 29);
}

// An eviction lists its candidates, then removes them one by one: a checkout handed out in
// between (marked while its hold is taken) or busy (no hold given: a call of its library and
// version runs) stays; the rest go.
TEST(LibraryCacheEviction, ACheckoutHandedOutOrBusyMeanwhileStays) {
  testing::TempDir tmp;
  const LibraryCache cache(tmp.path() / "cache");
  using std::chrono::hours;
  const stdfs::path handed = fake_checkout(cache, "a", "1", 100, hours(100));
  const stdfs::path busy = fake_checkout(cache, "b", "1", 100, hours(90));
  const stdfs::path idle = fake_checkout(cache, "c", "1", 100, hours(80));
  const stdfs::path unrecorded = fake_checkout(cache, "d", "1", 100, hours(70), {}, false);
  std::vector<stdfs::path> asked;
  cache.evict_lru(std::nullopt, {0, 0}, [&](const stdfs::path& checkout) -> std::shared_ptr<void> {
    asked.push_back(checkout);
    if (checkout == busy || checkout == unrecorded) return nullptr;
    if (checkout == handed) LibraryCache::mark_handed(checkout);
    return std::make_shared<int>(0);
  });
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_TRUE(stdfs::exists(handed));
  EXPECT_TRUE(stdfs::exists(busy));
  EXPECT_TRUE(stdfs::exists(unrecorded));
  EXPECT_FALSE(stdfs::exists(idle));
}

// Checkouts no hit can find (made before records named the registry) and clones a stopped program
// left behind (no clone runs while the cache is evicted) are removed at once, whatever their age
// and the cache's size.
TEST(LibraryCacheEviction, UnrecordedCheckoutsAndLeftOverClonesGoAtOnce) {
  testing::TempDir tmp;
  const LibraryCache cache(tmp.path() / "cache");
  using std::chrono::hours;
  const stdfs::path kept = fake_checkout(cache, "lib", "1.0", 10, hours(100));
  const stdfs::path legacy = cache.root() / "legacy" / "1.0";
  data_file(legacy / "index.js", 10);
  stdfs::create_directories(legacy / ".git");
  fs::atomic_write(legacy / ".git" / kLibraryRecord, "legacy", 0644);
  const stdfs::path recent = fake_checkout(cache, "recent", "1.0", 10, hours(0), {}, false);
  const stdfs::path old_clone = cache.staging_dir() / "clone-abc";
  data_file(old_clone / "checkout" / "x", 10);
  stdfs::last_write_time(old_clone, stdfs::file_time_type::clock::now() - hours(30));
  const stdfs::path new_clone = cache.staging_dir() / "clone-def";
  data_file(new_clone / "checkout" / "x", 10);
  cache.evict_lru();
  EXPECT_TRUE(stdfs::exists(kept));
  EXPECT_FALSE(stdfs::exists(cache.root() / "legacy"));
  EXPECT_FALSE(stdfs::exists(recent));
  EXPECT_FALSE(stdfs::exists(old_clone));
  EXPECT_FALSE(stdfs::exists(new_clone));
}

}  // namespace
}  // namespace vornelith::library_sources
