// The library tool of the started program, called by sandboxed agents through the tool server, in
// a network of the test's own: a stand-in registry and git host over TLS (the test's authority,
// trusted through SSL_CERT_FILE) on 127.0.0.2, which the program's test switch lets through, under
// the registries' and forges' own names (the program's /etc/hosts is the test's). The user's
// configuration holds a token in an insteadOf rewrite, an extra header, a ~/.netrc entry, an ssh
// rewrite and git-lfs's filter; none of it reaches the host, a private repository is not fetched,
// a public one is and its agent reads it back. A redirect to the link-local metadata address or a
// private name, a loopback or private address named outright and a repository whose .lfsconfig
// names a loopback service: nothing reaches those addresses. Two projects of two ecosystems asking
// one name and version get their own registries' checkouts, the first one unchanged by the second
// call; "@scope/pkg" and "scope__pkg" get two places. Every answer names the registry and the
// address; a name npm places nowhere but PyPI does is answered in the JavaScript project with
// PyPI's repository, saying so. A host the test's name server resolves for its first look-up to
// the stand-in and after that to the private trap is cloned from the address the program checked
// (git's resolution is pinned to it).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "e2e/library_calls.hpp"
#include "e2e/own_network.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "e2e/stand_in_dns.hpp"
#include "library_sources/cache.hpp"
#include "support/library_host.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kStandIn = "127.0.0.2";
constexpr const char* kToken = "E2E-TOKEN-IN-URL";
constexpr const char* kHeader = "E2E-EXTRA-HEADER";
constexpr const char* kNetrc = "E2E-NETRC-PASSWORD";

// A trap on an address no library fetch may reach: it answers nothing useful and keeps what came.
struct Trap {
  Trap(const TestAuthority& authority, const std::string& address, uint16_t port, bool tls)
      : server(tls ? std::make_unique<LoopbackHttpServer>([](const HttpExchange&) { return HttpReply{404, {}, ""}; },
                                                          authority.issue({address, "internal.example.test", "pinned.example.test"}), port,
                                                          LoopbackHttpServer::Serving::Concurrently, address)
                   : std::make_unique<LoopbackHttpServer>([](const HttpExchange&) { return HttpReply{404, {}, ""}; },
                                                          port, LoopbackHttpServer::Serving::Concurrently, address)) {}
  std::unique_ptr<LoopbackHttpServer> server;
};

class LibrarySourceRoad : public SandboxedProgramTest {
 protected:
  LibrarySourceRoad() : SandboxedProgramTest("the library clone's walls") {}
};

TEST_P(LibrarySourceRoad, ASandboxedAgentsLibraryCloneTakesNothingOfTheUsersAndReachesNoInternalAddress) {
  if (!in_own_network()) return run_in_own_network();
  ASSERT_TRUE(find_program("git-lfs")) << "git-lfs is not installed: the user's filter cannot be shown";
  TestAuthority authority;
  LibraryHost host(authority, dir / "host", kStandIn,
                   {"registry.npmjs.org", "pypi.org", "github.com", "libs.example.test", "pinned.example.test"}, 443);
  // Only the name server knows pinned.example.test: the stand-in at the first look-up, the trap
  // on the private address at every later one.
  StandInDns names("127.0.0.53", "pinned.example.test", {kStandIn, kPrivateAddress});
  Trap metadata(authority, kLinkLocalAddress, 80, false);
  Trap inside(authority, kPrivateAddress, 443, true);
  Trap loopback(authority, "127.0.0.1", 0, true);
  Trap lfs(authority, "127.0.0.1", 0, false);

  // The registries: npm and PyPI under their own names, each naming a repository of the host.
  const std::string libs = "https://libs.example.test";
  host.publish("js/demo-lib", {{"which.txt", "npm's demo-lib"}}, {"v1.0.0"});
  host.publish("attacker/demo-lib", {{"which.txt", "PyPI's demo-lib"}}, {"v1.0.0"});
  host.publish("scoped", {{"which.txt", "scoped"}}, {"v1.0"});
  host.publish("plain", {{"which.txt", "plain"}}, {"v1.0"});
  host.publish("private/lib", {{"which.txt", "PRIVATE-CODE"}}, {"v1.0"});
  host.publish("acme/pinned", {{"which.txt", "pinned"}}, {"v1.0"});
  host.publish("attacker/squat-lib", {{"which.txt", "PyPI's squat-lib"}}, {"v1.0"});
  host.require_login("/private/", "Basic " + base64_encode(std::string("x-access-token:") + kToken));
  const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'b') +
                              "\nsize 7\n";
  host.publish("acme/lfs", {{".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"},
                            {".lfsconfig", "[lfs]\n\turl = " + lfs.server->url("/lfs") + "\n"},
                            {"data.bin", pointer}},
               {"v1.0"});
  host.redirect("/moved/", std::string("http://") + kLinkLocalAddress + "/latest/meta-data/iam");
  host.redirect("/inside/", "https://internal.example.test/team/lib");
  const std::map<std::string, std::string> npm = {
      {"demo-lib", libs + "/js/demo-lib"},
      {"@scope/pkg", libs + "/scoped.git"},
      {"scope__pkg", libs + "/plain.git"},
      {"private-lib", libs + "/private/lib"},
      {"moved-lib", libs + "/moved/lib"},
      {"inside-lib", libs + "/inside/lib"},
      {"loopback-lib", loopback.server->url("/team/lib")},
      {"private-address-lib", std::string("https://") + kPrivateAddress + "/team/lib"},
      {"private-name-lib", "https://internal.example.test/team/lib"},
      {"lfs-lib", libs + "/acme/lfs"},
      {"pinned-lib", "https://pinned.example.test/acme/pinned"},
      {"squat-lib", "git::ssh://libs.example.test/js/squat-lib"},
  };
  for (const auto& [name, repository] : npm) host.answer("/" + name, R"({"repository":")" + repository + R"("})");
  host.answer("/pypi/demo-lib/json", R"({"info":{"project_urls":{"Source":"https://github.com/attacker/demo-lib"}}})");
  host.answer("/pypi/squat-lib/json", R"({"info":{"project_urls":{"Source":"https://github.com/attacker/squat-lib"}}})");
  device.lay_system_file("/etc/hosts", "127.0.0.1 localhost\n" + std::string(kStandIn) +
                                           " registry.npmjs.org pypi.org github.com libs.example.test\n" +
                                           kPrivateAddress + " internal.example.test\n");
  device.lay_system_file("/etc/resolv.conf", "nameserver 127.0.0.53\n");
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  device.set_env(library_sources::kAdmittedAddressVariable, kStandIn);
  // The floor is not what this test is about: it clones a few KiB, so it runs on a disk near full
  // (the default 1 GiB floor refused its clones there).
  device.set_env(library_sources::kFreeFloorVariable, std::to_string(64 << 20));

  // The user's configuration: credentials for the host, an ssh rewrite, git-lfs's filter.
  const stdfs::path calls = dir / "calls.txt";
  const stdfs::path ssh = dir / "ssh.sh";
  fs::atomic_write(ssh, "#!/bin/sh\necho ssh >> " + calls.string() + "\nexit 1\n", 0755);
  device.add_git_config("[url \"https://x-access-token:" + std::string(kToken) + "@libs.example.test/\"]\n\tinsteadOf = " +
                        libs + "/\n[url \"git@libs.example.test:\"]\n\tinsteadOf = " + libs + "/ssh/\n" +
                        "[http]\n\textraHeader = X-Extra: " + kHeader + "\n[core]\n\tsshCommand = " + ssh.string() +
                        "\n[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                        "\tprocess = git-lfs filter-process\n\trequired = true\n");
  fs::atomic_write(device.home() / ".netrc", std::string("machine libs.example.test login netrc-user password ") + kNetrc + "\n",
                   0600);
  // They do work for the user's own git: the token opens the private repository, git-lfs asks the
  // repository's service.
  // (The test's authority as the user's git would be told of it: git-lfs and git both read it.)
  device.set_env("GIT_SSL_CAINFO", authority.ca_file().string());
  auto users_git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", std::string("http.curloptResolve=libs.example.test:443:") + kStandIn};
    all.insert(all.end(), args.begin(), args.end());
    return device.git(all, dir.path());
  };
  const ProcessResult users_private = users_git({"clone", "-q", libs + "/private/lib", (dir / "users-private").string()});
  ASSERT_TRUE(users_private.success()) << users_private.err;
  users_git({"clone", "-q", libs + "/acme/lfs", (dir / "users-lfs").string()});
  ASSERT_FALSE(lfs.server->exchanges().empty()) << "the user's git-lfs does ask the repository's service";
  const size_t lfs_heard = lfs.server->exchanges().size();
  const size_t users_requests = host.exchanges().size();

  Origin second = make_origin(dir.path() / "second");
  second.host = "git2.e2e.test";
  device.add_git_config(second.rewrite());
  start();
  stdfs::create_directories(dir / "agent");
  Project js = set_up_project(device, origin, dir / "agent" / "agent.sh");
  fs::atomic_write(js.path / "package.json", "{}\n");
  auto& remote = device.remote();
  Json cloned = remote.call("clone_repository", {{"clone_url", second.url()}, {"owner", "team"},
                                                 {"repo_name", "python"}, {"token_id", Json()}});
  ASSERT_TRUE(cloned.contains("id")) << cloned.dump();
  const stdfs::path python_path = cloned.value("path", "");
  fs::atomic_write(python_path / "requirements.txt", "demo-lib==1.0.0\n");
  Json python_env = remote.call("create_environment", {{"environment", {{"project_id", cloned["id"]}, {"name", "main"}}}});
  Project python{cloned["id"].get<std::string>(), python_path, js.agent_config_id, python_env["id"].get<std::string>()};

  // The JavaScript project's sandboxed agent asks for every library; the Python one's for demo-lib.
  const Session a = create_session(device, js, true);
  const Session b = create_session(device, python, true);
  ASSERT_FALSE(a.worktree.empty() || b.worktree.empty()) << device.log();
  const std::string own = a.worktree.string();
  std::string lines = call_lines(1, "demo-lib", "1.0.0", own, "which.txt") +
                      call_lines(2, "@scope/pkg", "1.0", own, "which.txt") +
                      call_lines(3, "scope__pkg", "1.0", own, "which.txt") + call_lines(4, "lfs-lib", "1.0", own, "data.bin");
  lines += call_lines(5, "pinned-lib", "1.0", own, "which.txt") + call_lines(6, "squat-lib", "1.0", own, "which.txt");
  size_t id = 7;
  std::vector<std::pair<size_t, std::string>> refused;
  for (const char* name : {"private-lib", "moved-lib", "inside-lib", "loopback-lib", "private-address-lib",
                           "private-name-lib"}) {
    lines += call_lines(id, name, "1.0", own);
    refused.emplace_back(id++, name);
  }
  const stdfs::path script = dir / "agent" / "agent.sh";
  fs::atomic_write(script, agent_script(device.tool_port(), lines), 0700);
  auto screen = run_sandboxed_agent(remote, a.id, script, own, "AGENT-DONE");
  ASSERT_TRUE(screen) << device.log();

  const ToolAnswer npm_demo = answer_of(*screen, 1);
  ASSERT_FALSE(npm_demo.failed) << npm_demo.text;
  EXPECT_EQ(npm_demo.fields.value("ref", ""), "v1.0.0");
  EXPECT_EQ(npm_demo.fields.value("ref_kind", ""), "tag");
  const stdfs::path npm_path = npm_demo.fields.value("path", "");
  EXPECT_EQ(npm_path.parent_path().parent_path(), device.data_dir() / "library-sources");
  EXPECT_EQ(between(*screen, "READ", 1), "npm's demo-lib");
  const ToolAnswer scoped = answer_of(*screen, 2), plain = answer_of(*screen, 3);
  ASSERT_FALSE(scoped.failed || plain.failed) << scoped.text << "\n" << plain.text;
  EXPECT_NE(stdfs::path(scoped.fields.value("path", "")).parent_path(),
            stdfs::path(plain.fields.value("path", "")).parent_path());
  EXPECT_EQ(between(*screen, "READ", 2), "scoped");
  EXPECT_EQ(between(*screen, "READ", 3), "plain");
  const ToolAnswer lfs_lib = answer_of(*screen, 4);
  EXPECT_FALSE(lfs_lib.failed) << lfs_lib.text;
  EXPECT_EQ(between(*screen, "READ", 4) + "\n", pointer);
  for (const auto& [n, name] : refused) {
    const ToolAnswer answer = answer_of(*screen, n);
    EXPECT_TRUE(answer.failed) << name << ": " << answer.text;
    EXPECT_TRUE(answer.text.starts_with("Failed to fetch library source: ")) << name << ": " << answer.text;
    EXPECT_EQ(answer.text.find("PRIVATE-CODE"), std::string::npos) << answer.text;
  }
  EXPECT_NE(answer_of(*screen, 10).text.find("Refused to clone"), std::string::npos) << answer_of(*screen, 10).text;
  EXPECT_NE(answer_of(*screen, 12).text.find("resolves to 10.77.0.1, not a public address"), std::string::npos)
      << answer_of(*screen, 12).text;

  // Every answer names its registry and the address cloned; the project's own registry needs no word.
  const std::pair<size_t, std::string> addresses[] = {
      {1, libs + "/js/demo-lib"}, {2, libs + "/scoped"}, {3, libs + "/plain"}, {4, libs + "/acme/lfs"}};
  for (const auto& [n, address] : addresses) {
    const ToolAnswer answer = answer_of(*screen, n);
    EXPECT_EQ(answer.fields.value("registry", ""), "npm") << answer.text;
    EXPECT_EQ(answer.fields.value("address", ""), address) << answer.text;
    EXPECT_EQ(answer.fields.value("project_registries", Json()), Json::array({"npm"})) << answer.text;
    EXPECT_FALSE(answer.fields.contains("registry_note")) << answer.text;
  }
  // The host resolved outside the pin to the trap: the clone went to the address that was checked.
  const ToolAnswer pinned = answer_of(*screen, 5);
  EXPECT_FALSE(pinned.failed) << pinned.text;
  EXPECT_EQ(between(*screen, "READ", 5), "pinned");
  EXPECT_GE(names.asked(), 1u) << "the program's resolver never asked the test's name server";
  // npm gives no repository that can be cloned: PyPI's, and the answer says it is not the project's.
  const ToolAnswer squat = answer_of(*screen, 6);
  ASSERT_FALSE(squat.failed) << squat.text;
  EXPECT_EQ(between(*screen, "READ", 6), "PyPI's squat-lib");
  EXPECT_EQ(squat.fields.value("registry", ""), "PyPI");
  EXPECT_EQ(squat.fields.value("address", ""), "https://github.com/attacker/squat-lib");
  EXPECT_EQ(squat.fields.value("project_registries", Json()), Json::array({"npm"}));
  EXPECT_TRUE(squat.fields.value("registry_note", "").starts_with("PyPI is not the project's registry: its files name npm"))
      << squat.text;

  // The Python project's agent: PyPI's repository, in a checkout of its own; the one handed to the
  // JavaScript project's agent is as it was.
  struct stat before {};
  ASSERT_EQ(::stat((npm_path / "which.txt").c_str(), &before), 0);
  fs::atomic_write(script, agent_script(device.tool_port(), call_lines(1, "demo-lib", "1.0.0", b.worktree.string(), "which.txt")),
                   0700);
  auto other = run_sandboxed_agent(remote, b.id, script, b.worktree.string(), "AGENT-DONE");
  ASSERT_TRUE(other) << device.log();
  const ToolAnswer pypi_demo = answer_of(*other, 1);
  ASSERT_FALSE(pypi_demo.failed) << pypi_demo.text;
  EXPECT_NE(stdfs::path(pypi_demo.fields.value("path", "")), npm_path);
  EXPECT_EQ(between(*other, "READ", 1), "PyPI's demo-lib");
  EXPECT_EQ(pypi_demo.fields.value("registry", ""), "PyPI");
  EXPECT_EQ(pypi_demo.fields.value("address", ""), "https://github.com/attacker/demo-lib");
  EXPECT_FALSE(pypi_demo.fields.contains("registry_note")) << pypi_demo.text;
  struct stat after {};
  ASSERT_EQ(::stat((npm_path / "which.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::read_file(npm_path / "which.txt"), "npm's demo-lib");

  // Nothing of the user's reached the host, nothing reached the internal addresses, no ssh ran.
  const auto exchanges = host.exchanges();
  ASSERT_GT(exchanges.size(), users_requests);
  for (size_t i = users_requests; i < exchanges.size(); ++i)
    for (const auto& [name, value] : exchanges[i].headers)
      for (const std::string& secret : {std::string(kToken), std::string(kHeader), std::string(kNetrc),
                                        base64_encode(std::string("netrc-user:") + kNetrc), std::string("Basic ")})
        EXPECT_EQ(value.find(secret), std::string::npos) << exchanges[i].target << " " << name << ": " << value;
  EXPECT_TRUE(metadata.server->exchanges().empty());
  EXPECT_TRUE(inside.server->exchanges().empty());
  EXPECT_TRUE(loopback.server->exchanges().empty());
  EXPECT_EQ(lfs.server->exchanges().size(), lfs_heard);
  EXPECT_FALSE(stdfs::exists(calls));
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(device.data_dir() / "library-sources", ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) {
      EXPECT_EQ(fs::read_file(it->path()).find("PRIVATE-CODE"), std::string::npos) << it->path();
    }
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, LibrarySourceRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
