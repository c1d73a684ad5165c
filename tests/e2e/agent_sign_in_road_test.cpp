// A sandboxed agent's sign-in files are the session's own copies of the user's: for each of the
// four agent types, in both sandbox modes, in a network of the test's own where the providers'
// token endpoints are stand-ins under their own names (OpenAI's refresh tokens good once, Google's
// staying good), a stand-in agent writes its sign-in files as an agent could (appended to,
// overwritten in place, renamed over with another account's sign-in, emptied, cut short, the
// user's own claims around another account's refresh token) and the user's files stay byte for
// byte, the session's log saying why a renewal was not carried back; a token the program renewed
// with is not sent again, and the program's renewals of a session keep their pauses (longer after
// each that did not reach the user's file), however fast the agent writes. A renewal the agent makes
// as its program would (the user's refresh token spent at the endpoint) reaches the user's file
// and the session's copy as the program's own renewal with the copy's token, bound to the user's
// account by the endpoint's answer, where the provider's tokens are good once (Codex, OpenCode's
// OpenAI sign-in); Gemini CLI's stays the session's and the user's own sign-in still works;
// Claude Code's stays the session's, the session's log saying so. A session started after the
// user signs in again reads the new sign-in. The session's directory held hard links to the user's
// files, as an earlier version made them: they are replaced at the first start, and no copy ever
// shares the user's file's inode.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "e2e/own_network.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "session_services/sign_in_copies.hpp"
#include "support/sign_ins.hpp"
#include "support/test_authority.hpp"
#include "support/token_endpoint.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
namespace si = testing::sign_ins;

class AgentSignInRoad : public SandboxedProgramTest {
 protected:
  AgentSignInRoad() : SandboxedProgramTest("the sandbox cannot be shown") {}
};

const si::Account kUser{"acc-user", "user@example.com"};
const si::Account kOther{"acc-other", "other@example.com"};
const si::Account kAgain{"acc-again", "again@example.com"};

// Where a renewal the session makes goes: over the user's file as the program's own renewal (the
// provider's tokens good once), or nowhere (they stay good; neither is known).
enum class Binding { program, never, session };

struct SignInFile {
  std::string name;    // in the agent's directory for it
  std::string user;    // the user's file, below HOME
  std::function<std::string(const si::Account&, const std::string&)> make;
  std::vector<std::string> refresh_at;  // where the refresh token lies; none for a file without one
};

struct AgentCase {
  std::string type;
  std::string dir;    // where the agent keeps its sign-in files, as its variables name it
  std::string inner;  // that directory below the session's settings directory
  std::vector<SignInFile> files;
  Binding binding;
  std::string told;  // what the session's log says of a renewal not carried back
};

std::vector<AgentCase> agent_cases() {
  return {
      {"claude-code", "$CLAUDE_CONFIG_DIR", "",
       {{".credentials.json", ".claude/.credentials.json",
         [](const si::Account&, const std::string& token) { return si::claude(token); }, {"claudeAiOauth", "refreshToken"}}},
       Binding::session, "ask for a sign-in again"},
      {"codex", "$CODEX_HOME", "", {{"auth.json", ".codex/auth.json", si::codex, {"tokens", "refresh_token"}}},
       Binding::program, "names another account than the user's"},
      {"gemini-cli", "$GEMINI_CLI_HOME/.gemini", ".gemini",
       {{"oauth_creds.json", ".gemini/oauth_creds.json", si::gemini_oauth, {"refresh_token"}},
        {"google_accounts.json", ".gemini/google_accounts.json",
         [](const si::Account& a, const std::string& token) { return si::gemini_accounts(a, token + "@example.com"); },
         {}}},
       Binding::never, "Google's refresh tokens stay good"},
      {"opencode", "$XDG_DATA_HOME/opencode", ".local/share/opencode",
       {{"auth.json", ".local/share/opencode/auth.json",
         [](const si::Account& a, const std::string& token) { return si::opencode(a, token); }, {"openai", "refresh"}}},
       Binding::program, "names another account than the user's"},
  };
}

// The stand-in: in its terminal it writes each of its sign-in files as the phase it is given says
// (the payloads lie in its worktree), shows what it holds, and waits.
std::string stand_in(const AgentCase& c) {
  std::string names;
  for (const auto& f : c.files) names += " " + f.name;
  return "#!/bin/sh\n"
         "case \"$1\" in mcp|session|--version) exit 0 ;; export|import) exit 1 ;; esac\n"
         "if [ \"$1\" = -p ]; then cat >/dev/null; echo 'Confined message'; exit 0; fi\n"
         "d=\"" + c.dir + "\"\n"
         "for n in" + names + "; do\n"
         "  f=\"$d/$n\"; p=\"$PWD/.payloads\"\n"
         "  case \"$1\" in\n"
         "    append) printf ' {\"appended\": 1}' >> \"$f\" ;;\n"
         "    in-place) dd if=\"$p/other-$n\" of=\"$f\" conv=notrunc status=none ;;\n"
         "    rename|borrowed|spent|soon|refresh) cp \"$p/$1-$n\" \"$d/.$n.new\" && mv \"$d/.$n.new\" \"$f\" ;;\n"
         "    empty) : > \"$f\" ;;\n"
         "    truncate) truncate -s 9 \"$f\" ;;\n"
         "    refresh-in-place) cat \"$p/refresh-in-place-$n\" > \"$f\" ;;\n"
         "    show) echo \"COPY-$n=$(sha256sum < \"$f\" | cut -c1-64)\" ;;\n"
         "  esac\n"
         "done\n"
         "echo \"DONE-$1\"\n"
         "exec cat\n";
}

Json at_path(Json j, const std::vector<std::string>& path) {
  for (const auto& key : path) j = j.at(key);
  return j;
}

std::string with_value(const std::string& file, const std::vector<std::string>& path, const Json& value) {
  Json j = Json::parse(file);
  Json* at = &j;
  for (const auto& key : path) at = &(*at)[key];
  *at = value;
  return j.dump(2);
}

TEST_P(AgentSignInRoad, WhatAnAgentWritesInItsSignInFilesReachesTheUsersOnlyAsTheProgramsRenewalOfTheUsersAccount) {
  if (!in_own_network()) return run_in_own_network();
  // The providers' token endpoints under their own names, trusted through the test's authority.
  TestAuthority authority;
  TokenEndpoint openai(authority, TokenEndpoint::Kind::openai, {"auth.openai.com"}, 443, "127.0.0.2");
  TokenEndpoint google(authority, TokenEndpoint::Kind::google, {"oauth2.googleapis.com"}, 443, "127.0.0.3");
  device.lay_system_file("/etc/hosts",
                         "127.0.0.1 localhost\n127.0.0.2 auth.openai.com\n127.0.0.3 oauth2.googleapis.com\n");
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  const stdfs::path home = device.home();
  start();
  auto& remote = device.remote();
  const stdfs::path script = dir / "agent" / "agent.sh";
  Project project = set_up_project(device, origin, script);

  for (const AgentCase& c : agent_cases()) {
    SCOPED_TRACE(c.type);
    // Each agent's tokens its own, at the endpoints both programs of a provider share.
    const std::string tag = c.type + "-";
    TokenEndpoint* endpoint = c.binding == Binding::program ? &openai : c.type == "gemini-cli" ? &google : nullptr;
    for (const auto& f : c.files) {
      stdfs::create_directories((home / f.user).parent_path());
      fs::atomic_write(home / f.user, f.make(kUser, tag + "t0"));
      if (endpoint && !f.refresh_at.empty())
        endpoint->grant(at_path(Json::parse(f.make(kUser, tag + "t0")), f.refresh_at).get<std::string>(), kUser);
    }
    const Session session = create_session(device, project, true, create_agent_config(device, c.type, c.type, script));
    const std::string& sid = session.id;
    const stdfs::path& worktree = session.worktree;
    stdfs::create_directories(script.parent_path());
    fs::atomic_write(script, stand_in(c), 0700);
    const stdfs::path own = device.data_dir() / "agent-settings" / sid / c.type / c.inner;
    // What an earlier version made: the sign-in files hard links to the user's.
    stdfs::create_directories(own);
    for (const auto& f : c.files) ASSERT_EQ(::link((home / f.user).c_str(), (own / f.name).c_str()), 0);
    // The payloads lie in the worktree, where the agent reads them.
    const stdfs::path payloads = worktree / ".payloads";
    stdfs::create_directories(payloads);
    auto payload = [&](const std::string& phase, const SignInFile& f, const std::string& text) {
      fs::atomic_write(payloads / (phase + "-" + f.name), text);
    };
    for (const auto& f : c.files) payload("other", f, f.make(kOther, tag + "t1"));
    for (const auto& f : c.files) payload("rename", f, f.make(kOther, tag + "t1"));

    auto run = [&](const std::string& phase) {
      return run_sandboxed_agent(remote, sid, script, worktree.string(), "DONE-" + phase, c.type, Json::array({phase}))
          .value_or("");
    };
    auto user_file = [&](const SignInFile& f) { return fs::read_file(home / f.user); };
    auto expect_user_files = [&](const std::vector<std::string>& want, const std::string& when) {
      for (size_t i = 0; i < c.files.size(); ++i) {
        EXPECT_EQ(user_file(c.files[i]), want[i]) << c.files[i].name << " after " << when;
        std::error_code ec;
        EXPECT_FALSE(stdfs::equivalent(own / c.files[i].name, home / c.files[i].user, ec))
            << c.files[i].name << " after " << when;
      }
    };
    auto users_now = [&] {
      std::vector<std::string> out;
      for (const auto& f : c.files) out.push_back(user_file(f));
      return out;
    };
    auto logs = [&] { return remote.call("get_session_logs", {{"session_id", sid}}).dump(); };

    // Writes that are no renewal of the user's account leave the user's files byte for byte,
    // from the first start on (the earlier version's links replaced).
    const std::vector<std::string> first = users_now();
    for (const std::string phase : {"append", "in-place", "rename", "empty", "truncate"}) {
      SCOPED_TRACE(phase);
      run(phase);
      remote.call("pty_kill", {{"session_id", sid}});
      expect_user_files(first, phase);
    }

    // The user's own claims around another account's refresh token: the user's files stay byte
    // for byte (with Codex and OpenCode the program's renewal of that token names the other
    // account), and the session's log says why it was not carried back.
    for (const auto& f : c.files) {
      std::string borrowed = user_file(f);
      if (!f.refresh_at.empty()) {
        const std::string token = at_path(Json::parse(borrowed), f.refresh_at).get<std::string>() + "-borrowed";
        if (endpoint) endpoint->grant(token, kOther);
        borrowed = with_value(borrowed, f.refresh_at, token);
      }
      payload("borrowed", f, borrowed);
    }
    const size_t renewals_before = openai.renewals().size();
    run("borrowed");
    EXPECT_TRUE(eventually([&] { return logs().find(c.told) != std::string::npos; })) << logs() << device.log();
    remote.call("pty_kill", {{"session_id", sid}});
    expect_user_files(first, "borrowed");
    EXPECT_NE(logs().find("not carried back"), std::string::npos) << logs();

    if (c.binding == Binding::program) {
      // The same token again: the endpoint answered it, so the program sends it no more.
      const SignInFile& f = c.files.front();
      const std::string again = fs::read_file(payloads / ("borrowed-" + f.name));
      payload("spent", f, again);
      run("spent");
      EXPECT_TRUE(eventually([&] { return logs().find("has renewed with already") != std::string::npos; })) << logs();
      remote.call("pty_kill", {{"session_id", sid}});
      // Another account's token at once: the program renews it after the session's pause.
      const std::string soon = at_path(Json::parse(again), f.refresh_at).get<std::string>() + "-soon";
      openai.grant(soon, kOther);
      payload("soon", f, with_value(again, f.refresh_at, soon));
      run("soon");
      EXPECT_TRUE(eventually([&] { return openai.renewals().back().used == soon; })) << logs() << device.log();
      remote.call("pty_kill", {{"session_id", sid}});
      expect_user_files(first, "soon");
      size_t used = 0;
      for (const auto& r : openai.renewals()) used += r.used == at_path(Json::parse(again), f.refresh_at);
      EXPECT_EQ(used, 1u);
    }

    // A renewal of the user's account as its agent program makes one, renamed over the file and
    // then rewritten in place: the agent spends the user's refresh token at the endpoint.
    for (const std::string phase : {"refresh", "refresh-in-place"}) {
      SCOPED_TRACE(phase);
      const std::vector<std::string> before = users_now();
      std::string spent;
      for (const auto& f : c.files) {
        std::string renewed = f.make(kUser, tag + phase);
        if (endpoint && !f.refresh_at.empty()) {
          spent = at_path(Json::parse(before[&f - &c.files[0]]), f.refresh_at).get<std::string>();
          auto answer = endpoint->renew(spent);
          ASSERT_TRUE(answer) << spent;
          if (c.binding == Binding::program) {
            // The agent program's file after its renewal: the answer's tokens, the user's account.
            renewed = f.make(kUser, answer->at("refresh_token").get<std::string>().substr(3));
          } else {
            renewed = with_value(before[&f - &c.files[0]], {"access_token"}, answer->at("access_token"));
          }
        }
        payload(phase, f, renewed);
      }
      run(phase);
      if (c.binding == Binding::program) {
        // The program renewed once more with the copy's token and wrote the answer over the
        // user's file and the copy; the agent's token is spent, the program's is the one live.
        const SignInFile& f = c.files.front();
        EXPECT_TRUE(eventually([&] {
          const auto renewals = openai.renewals();
          return !renewals.empty() && renewals.back().used != spent &&
                 at_path(Json::parse(user_file(f)), f.refresh_at) == renewals.back().issued &&
                 fs::read_file(own / f.name) == user_file(f);
        })) << user_file(f) << device.log();
        const std::string live = at_path(Json::parse(user_file(f)), f.refresh_at).get<std::string>();
        EXPECT_TRUE(openai.live(live));
        EXPECT_FALSE(openai.live(spent));
      }
      remote.call("pty_kill", {{"session_id", sid}});
      if (c.binding != Binding::program) expect_user_files(before, phase);
      for (size_t i = 0; i < c.files.size(); ++i) {
        std::error_code ec;
        EXPECT_FALSE(stdfs::equivalent(own / c.files[i].name, home / c.files[i].user, ec));
      }
    }
    if (c.binding == Binding::program) {
      // The program's renewals of the session (the agent's own at the endpoint left out) came
      // one pause apart at least, twice as long after each that did not reach the user's file.
      std::vector<TokenEndpoint::Renewal> made;
      const auto all = openai.renewals();
      for (size_t i = renewals_before; i < all.size(); ++i)
        if (all[i].sent) made.push_back(all[i]);
      ASSERT_EQ(made.size(), 4u);  // borrowed, soon, refresh, refresh-in-place
      std::chrono::seconds pause = session_services::sign_in_copies::kRenewalPause;
      for (size_t i = 1; i < made.size(); ++i) {
        pause = made[i - 1].account == kUser.id ? session_services::sign_in_copies::kRenewalPause : pause * 2;
        EXPECT_GE(made[i].at - made[i - 1].at, pause) << i;
      }
    }
    if (c.type == "gemini-cli") {
      // Google's refresh token stays good: the user's own sign-in still renews.
      const std::string users_token = at_path(Json::parse(user_file(c.files[0])), {"refresh_token"}).get<std::string>();
      EXPECT_TRUE(google.renew(users_token)) << users_token;
    }

    // The user signs in again, as another account: the next start's copies are the new sign-in.
    for (const auto& f : c.files) fs::atomic_write(home / f.user, f.make(kAgain, tag + "t9"));
    const std::string screen = run("show");
    for (const auto& f : c.files) {
      const std::string shown = "COPY-" + f.name + "=" + sha256_hex(f.make(kAgain, tag + "t9"));
      EXPECT_NE(screen.find(shown), std::string::npos) << shown << " in " << screen;
    }
    remote.call("pty_kill", {{"session_id", sid}});
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, AgentSignInRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
