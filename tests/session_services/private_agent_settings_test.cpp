// A sandboxed session's own agent settings directory: what it is seeded with from the user's
// settings (Claude Code's state without the secrets of the user's tool servers), that it is seeded
// once (the agent's changes stay), and that its sign-in files are copies of the user's, taken at
// each start, whose renewals reach the user's files only as the program's own renewal at the
// provider (a stand-in token endpoint here) of the user's account.

#include "session_services/private_agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "pty/claude_conversations.hpp"
#include "support/sign_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/token_endpoint.hpp"
#include "session_services/sign_in_copies.hpp"
#include "session_services/sign_in_renewal.hpp"

namespace vornelith::session_services::private_agent_settings {
namespace {

namespace stdfs = std::filesystem;
namespace si = testing::sign_ins;

// Waits until `ready` holds, up to a minute: a change the watch carries back arrives shortly after
// it is written.
bool eventually(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string pty_encode(const stdfs::path& p) { return pty::encode_claude_project_dir(p); }

class PrivateAgentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    data = tmp.path() / "data";
    stdfs::create_directories(home);
    env.set("HOME", home.string());
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
      env.set(name, std::nullopt);
    env.set("SSL_CERT_FILE", authority.ca_file().string());
    env.set(sign_in_renewal::kTokenUrlVariable, endpoint.url());
    // Each look finds the session's pause between renewals over, unless a test moves the clock.
    sign_in_copies::set_pacing_clock(
        [this] { return std::chrono::steady_clock::now() + std::chrono::hours(++hours_passed); });
  }
  void TearDown() override { sign_in_copies::set_pacing_clock(nullptr); }
  void write(const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    fs::atomic_write(file, text);
  }
  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::TestAuthority authority;
  testing::TokenEndpoint endpoint{authority, testing::TokenEndpoint::Kind::openai};
  stdfs::path home, data;
  std::atomic<int64_t> hours_passed{0};
  std::mutex told_mutex;  // the watch tells from its thread
  std::vector<std::string> told;  // the session's log
  Tell tell = [this](const std::string& line) {
    std::lock_guard lock(told_mutex);
    told.push_back(line);
  };
  bool told_of(const std::string& part) {
    std::lock_guard lock(told_mutex);
    return std::any_of(told.begin(), told.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

TEST_F(PrivateAgentSettings, SeededOnceFromTheUsersSettingsWithTheSignInCopiedAndTheConversationsItsOwn) {
  write(home / ".claude/settings.json", "{\"user\": 1}");
  write(home / ".claude/commands/review.md", "review");
  write(home / ".claude/.credentials.json", "token-1");
  write(home / ".claude.json", "{\"state\": 1}");
  write(home / "dotfiles/agent.md", "shared by link");
  stdfs::create_directory_symlink(home / "dotfiles", home / ".claude/agents");

  auto own = prepare(data, "s1", "claude-code");
  ASSERT_TRUE(own);
  const stdfs::path dir = data / "agent-settings/s1/claude-code";
  EXPECT_EQ(own->dir, dir);
  EXPECT_EQ(own->env, (std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", dir.string()},
                                                           {"XDG_CACHE_HOME", (dir / ".cache").string()},
                                                           {"npm_config_cache", (dir / ".npm").string()}}));
  EXPECT_EQ(fs::read_file(dir / "settings.json"), "{\"user\": 1}");
  EXPECT_EQ(fs::read_file(dir / "commands/review.md"), "review");
  EXPECT_EQ(nlohmann::json::parse(fs::read_file(dir / ".claude.json")), nlohmann::json({{"state", 1}}));
  // A link of the user's is copied as what it names: the agent writes no user file through it.
  EXPECT_FALSE(stdfs::is_symlink(dir / "agents"));
  EXPECT_EQ(fs::read_file(dir / "agents/agent.md"), "shared by link");
  EXPECT_EQ(fs::read_file(dir / ".credentials.json"), "token-1");
  EXPECT_FALSE(stdfs::equivalent(dir / ".credentials.json", home / ".claude/.credentials.json"));
  // The conversation store is a directory of the session's own, no link to the user's.
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(dir / "projects")));
  EXPECT_FALSE(stdfs::exists(home / ".claude/projects"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The agent's changes stay; a sign-in file it lacks is copied at the next start.
  fs::atomic_write(dir / "settings.json", "{\"agent\": 1}");
  stdfs::remove(dir / ".credentials.json");
  write(home / ".claude/settings.json", "{\"user\": 2}");
  ASSERT_TRUE(prepare(data, "s1", "claude-code"));
  EXPECT_EQ(fs::read_file(dir / "settings.json"), "{\"agent\": 1}");
  EXPECT_EQ(fs::read_file(dir / ".credentials.json"), "token-1");
  // A link the agent planted where a sign-in file goes is replaced by the copy, never followed.
  stdfs::remove(dir / ".credentials.json");
  stdfs::create_symlink(home / ".bashrc", dir / ".credentials.json");
  ASSERT_TRUE(prepare(data, "s1", "claude-code"));
  EXPECT_FALSE(stdfs::is_symlink(dir / ".credentials.json"));
  EXPECT_EQ(fs::read_file(dir / ".credentials.json"), "token-1");
  EXPECT_FALSE(stdfs::exists(home / ".bashrc"));
}

TEST_F(PrivateAgentSettings, EachAgentsVariableAndFiles) {
  write(home / ".codex/config.toml", "model = \"m\"\n");
  write(home / ".codex/auth.json", "{}");
  write(home / ".gemini/settings.json", "{}");
  write(home / ".gemini/oauth_creds.json", "{}");
  struct Case {
    std::string type, variable;
    std::vector<std::string> files;  // below the directory
  };
  write(home / ".local/share/opencode/auth.json", "{\"opencode\": 1}");
  for (const Case& c : std::vector<Case>{{"codex", "CODEX_HOME", {"config.toml", "auth.json", "sessions"}},
                                         {"gemini-cli", "GEMINI_CLI_HOME", {".gemini/settings.json", ".gemini/oauth_creds.json"}},
                                         {"opencode", "OPENCODE_CONFIG_DIR", {".local/share/opencode/auth.json"}}}) {
    SCOPED_TRACE(c.type);
    auto own = prepare(data, "s2", c.type);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->env.at(c.variable), own->dir.string());
    for (const auto& f : c.files) EXPECT_TRUE(stdfs::exists(own->dir / f)) << f;
  }
  EXPECT_FALSE(prepare(data, "s2", "script-agent"));
  EXPECT_THROW(prepare(data, "../s2", "codex"), Error);
  // OpenCode's data and state are the session's own; its sign-in a copy of the user's file.
  auto own = prepare(data, "s2", "opencode");
  EXPECT_EQ(own->env.at("XDG_DATA_HOME"), (own->dir / ".local/share").string());
  EXPECT_EQ(own->env.at("XDG_STATE_HOME"), (own->dir / ".local/state").string());
  EXPECT_EQ(fs::read_file(own->dir / ".local/share/opencode/auth.json"), "{\"opencode\": 1}");
  EXPECT_FALSE(stdfs::equivalent(own->dir / ".local/share/opencode/auth.json", home / ".local/share/opencode/auth.json"));
}

// A sign-in file is copied only where no link leads: a ".gemini" the agent replaced by a link to
// the user's own directory gets nothing written through it.
TEST_F(PrivateAgentSettings, SignInCopiesGoThroughNoLinkTheAgentPlanted) {
  write(home / ".gemini/oauth_creds.json", "{\"token\": 1}");
  auto own = prepare(data, "s3", "gemini-cli");
  ASSERT_TRUE(own);
  write(home / "elsewhere/keep.txt", "keep");
  stdfs::remove_all(own->dir / ".gemini");
  stdfs::create_directory_symlink(home / "elsewhere", own->dir / ".gemini");
  ASSERT_TRUE(prepare(data, "s3", "gemini-cli"));
  EXPECT_FALSE(stdfs::exists(home / "elsewhere/oauth_creds.json"));
  EXPECT_TRUE(stdfs::is_symlink(own->dir / ".gemini"));
}

// How a renewal the session makes reaches the user's file: by the program's own renewal at the
// provider (refresh tokens good once), never (they stay good), or not at all, the user told.
enum class Binding { program, never, session };

// One sign-in file of an agent type as the tests below write it: where the copy lies below the
// session's directory, the user's file, the file for an account and a token, and where in it the
// refresh token lies (none for a file without one).
struct SignInCase {
  std::string type, copy, user;
  std::function<std::string(const si::Account&, const std::string&)> sign_in;
  Binding binding;
  std::vector<std::string> refresh_at;
};

std::vector<SignInCase> sign_in_cases() {
  return {
      {"codex", "auth.json", ".codex/auth.json", si::codex, Binding::program, {"tokens", "refresh_token"}},
      {"gemini-cli", ".gemini/oauth_creds.json", ".gemini/oauth_creds.json", si::gemini_oauth, Binding::never,
       {"refresh_token"}},
      {"gemini-cli", ".gemini/google_accounts.json", ".gemini/google_accounts.json",
       [](const si::Account& a, const std::string& token) { return si::gemini_accounts(a, token + "@example.com"); },
       Binding::never, {}},
      {"opencode", ".local/share/opencode/auth.json", ".local/share/opencode/auth.json",
       [](const si::Account& a, const std::string& token) { return si::opencode(a, token); }, Binding::program,
       {"openai", "refresh"}},
      {"claude-code", ".credentials.json", ".claude/.credentials.json",
       [](const si::Account&, const std::string& token) { return si::claude(token); }, Binding::session,
       {"claudeAiOauth", "refreshToken"}},
  };
}

const si::Account kUser{"acc-user", "user@example.com"};
const si::Account kOther{"acc-other", "other@example.com"};

// The refresh token `file` holds where the case keeps it, or `file` with `token` there instead.
std::string refresh_of(const SignInCase& c, const std::string& file) {
  nlohmann::json at = nlohmann::json::parse(file);
  for (const auto& key : c.refresh_at) at = at[key];
  return at.get<std::string>();
}
std::string with_refresh(const SignInCase& c, const std::string& file, const std::string& token) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(file);
  nlohmann::ordered_json* at = &j;
  for (const auto& key : c.refresh_at) at = &(*at)[key];
  *at = token;
  return j.dump(2);
}

// Each start takes the copy anew from the user's file and first judges what the session changed:
// another account's sign-in, an emptied or cut one stays out (the session keeps a well-formed one
// of its own until the user's changes); a renewal reaches the user's file only as the program's
// own renewal where it names the user's account (the user's claims beside another account's
// token stay out, told to the session's log), and the copy gets what the program renewed; the
// user's later sign-in reaches the next start; a copy goes when the user's file does.
TEST_F(PrivateAgentSettings, EachStartJudgesWhatTheSessionRenewedAndTakesTheCopyAnew) {
  int n = 0;
  for (const SignInCase& c : sign_in_cases()) {
    SCOPED_TRACE(c.type + " " + c.copy);
    told.clear();
    const std::string sid = "sign-" + std::to_string(++n);
    const stdfs::path user = home / c.user;
    const std::string first = c.sign_in(kUser, "t0");
    write(user, first);
    auto own = prepare(data, sid, c.type, {}, tell);
    ASSERT_TRUE(own);
    const stdfs::path copy = own->dir / c.copy;
    EXPECT_EQ(fs::read_file(copy), first);
    EXPECT_FALSE(stdfs::equivalent(copy, user));

    // Another account's: the session's own from now on, the user's file untouched.
    const std::string other = c.sign_in(kOther, "t1");
    fs::atomic_write(copy, other);
    ASSERT_TRUE(prepare(data, sid, c.type, {}, tell));
    EXPECT_EQ(fs::read_file(user), first);
    EXPECT_EQ(fs::read_file(copy), other);
    // Emptied, then cut short: the user's file untouched, the copy taken anew.
    for (const std::string& broken : {std::string(), other.substr(0, other.size() / 2)}) {
      fs::atomic_write(copy, broken);
      ASSERT_TRUE(prepare(data, sid, c.type, {}, tell));
      EXPECT_EQ(fs::read_file(user), first);
      EXPECT_EQ(fs::read_file(copy), first);
    }
    if (!c.refresh_at.empty()) {
      // Every claim the user's, the refresh token another account's: the user's file untouched.
      const std::string borrowed_token = "rt_borrowed-" + std::to_string(n);
      endpoint.grant(borrowed_token, kOther);
      told.clear();
      fs::atomic_write(copy, with_refresh(c, first, borrowed_token));
      ASSERT_TRUE(prepare(data, sid, c.type, {}, tell));
      EXPECT_EQ(fs::read_file(user), first);
      if (c.binding == Binding::program) {
        // The program's renewal named the other account: the copy holds it, the session's own.
        ASSERT_FALSE(endpoint.renewals().empty());
        EXPECT_EQ(endpoint.renewals().back().used, borrowed_token);
        EXPECT_EQ(refresh_of(c, fs::read_file(copy)), endpoint.renewals().back().issued);
        EXPECT_TRUE(told_of("names another account than the user's")) << ::testing::PrintToString(told);
      } else {
        EXPECT_EQ(refresh_of(c, fs::read_file(copy)), borrowed_token);
        EXPECT_TRUE(told_of(c.binding == Binding::never ? "keeps working" : "ask for a sign-in again"))
            << ::testing::PrintToString(told);
      }
    }
    // A renewal of the user's account: the program renews it once more (its token is good once)
    // and writes the answer over the user's file, which keeps its mode, and the copy. Otherwise
    // it stays the session's.
    const std::string renewed = c.sign_in(kUser, "t2");
    if (c.binding == Binding::program) endpoint.grant(refresh_of(c, renewed), kUser);
    fs::atomic_write(copy, renewed);
    ASSERT_EQ(::chmod(user.c_str(), 0640), 0);
    ASSERT_TRUE(prepare(data, sid, c.type, {}, tell));
    if (c.binding == Binding::program) {
      ASSERT_FALSE(endpoint.renewals().empty());
      EXPECT_EQ(endpoint.renewals().back().used, refresh_of(c, renewed));
      EXPECT_EQ(refresh_of(c, fs::read_file(user)), endpoint.renewals().back().issued);
      EXPECT_EQ(fs::read_file(copy), fs::read_file(user));
    } else {
      EXPECT_EQ(fs::read_file(user), first);
      EXPECT_EQ(fs::read_file(copy), renewed);
    }
    struct stat st {};
    ASSERT_EQ(::stat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The user signs in again: the next start reads it, whatever the copy held.
    const std::string again = c.sign_in(kOther, "t3");
    write(user, again);
    ASSERT_TRUE(prepare(data, sid, c.type, {}, tell));
    EXPECT_EQ(fs::read_file(copy), again);
    // A renewal made while the user's own file changed too stays out: the user's wins.
    fs::atomic_write(copy, c.sign_in(kOther, "t4"));
    const std::string outside = c.sign_in(kOther, "t5");
    write(user, outside);
    ASSERT_TRUE(prepare(data, sid, c.type, {}, tell));
    EXPECT_EQ(fs::read_file(user), outside);
    EXPECT_EQ(fs::read_file(copy), outside);
    // The user signs out: the copy the program gave goes with it.
    stdfs::remove(user);
    ASSERT_TRUE(prepare(data, sid, c.type, {}, tell));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(copy)));
  }
}

// The endpoint cannot be reached: the session keeps its renewal, the user's file stays, the
// session's log says so, and the next look renews it once the endpoint answers.
TEST_F(PrivateAgentSettings, ARenewalTheEndpointDidNotGetIsMadeAtTheNextLook) {
  const std::string first = si::codex(kUser, "t0");
  const stdfs::path user = home / ".codex/auth.json";
  write(user, first);
  auto own = prepare(data, "s6", "codex", {}, tell);
  ASSERT_TRUE(own);
  endpoint.grant("rt_t1", kUser);
  env.set(sign_in_renewal::kTokenUrlVariable, "https://127.0.0.1:1/oauth/token");
  fs::atomic_write(own->dir / "auth.json", si::codex(kUser, "t1"));
  ASSERT_TRUE(prepare(data, "s6", "codex", {}, tell));
  EXPECT_EQ(fs::read_file(user), first);
  EXPECT_EQ(fs::read_file(own->dir / "auth.json"), si::codex(kUser, "t1"));
  EXPECT_TRUE(told_of("could not bind to the user's account")) << ::testing::PrintToString(told);
  env.set(sign_in_renewal::kTokenUrlVariable, endpoint.url());
  ASSERT_TRUE(prepare(data, "s6", "codex", {}, tell));
  ASSERT_EQ(endpoint.renewals().size(), 1u);
  EXPECT_EQ(refresh_of(sign_in_cases()[0], fs::read_file(user)), endpoint.renewals()[0].issued);
}

// Whatever the agent writes, the program's renewals of a session cost the endpoint little: a
// refresh token the endpoint answered is never sent again, and each renewal waits for the
// session's pause, twice as long after each one that did not reach the user's file (another
// account's here) up to the longest, the pause starting afresh after one that did. A renewal that
// waits is made once its pause is over, by the watch with no other change and after its last
// holder too; the session's log is told.
TEST_F(PrivateAgentSettings, TheProgramsRenewalsOfASessionArePacedWhateverItsAgentWrites) {
  std::atomic<int64_t> at{0};  // seconds on the test's clock
  const auto base = std::chrono::steady_clock::now();
  sign_in_copies::set_pacing_clock([&] { return base + std::chrono::seconds(at.load()); });
  const SignInCase codex = sign_in_cases()[0];
  const std::string first = si::codex(kUser, "t0");
  const stdfs::path user = home / ".codex/auth.json";
  write(user, first);
  auto own = prepare(data, "s9", "codex", {}, tell);
  ASSERT_TRUE(own);
  const stdfs::path copy = own->dir / "auth.json";
  auto renewals = [&] { return endpoint.renewals().size(); };
  auto look = [&] { ASSERT_TRUE(prepare(data, "s9", "codex", {}, tell)); };
  // The user's claims around a token of the other account's, a new one each time.
  int n = 0;
  auto borrowed = [&] {
    const std::string token = "rt_borrowed-" + std::to_string(++n);
    endpoint.grant(token, kOther);
    fs::atomic_write(copy, with_refresh(codex, first, token));
    return token;
  };

  borrowed();
  look();
  ASSERT_EQ(renewals(), 1u);
  std::chrono::seconds pause = sign_in_copies::kRenewalPause;
  for (size_t failures = 1; failures <= 11; ++failures) {
    SCOPED_TRACE(failures);
    pause = std::min(pause * 2, std::chrono::seconds(sign_in_copies::kLongestRenewalPause));
    const std::string token = borrowed();
    {
      std::lock_guard lock(told_mutex);
      told.clear();
    }
    at += pause.count() - 1;
    look();
    EXPECT_EQ(renewals(), failures);
    EXPECT_TRUE(told_of("holds a renewal the program makes in 1 s")) << ::testing::PrintToString(told);
    at += 1;
    look();
    ASSERT_EQ(renewals(), failures + 1);
    EXPECT_EQ(endpoint.renewals().back().used, token);
  }
  EXPECT_EQ(pause, sign_in_copies::kLongestRenewalPause);
  EXPECT_EQ(fs::read_file(user), first);
  // A token the endpoint answered is not sent again, however long after.
  const size_t answered = renewals();
  fs::atomic_write(copy, with_refresh(codex, first, "rt_borrowed-1"));
  at += 24 * 3600;
  look();
  EXPECT_EQ(renewals(), answered);
  EXPECT_TRUE(told_of("has renewed with already")) << ::testing::PrintToString(told);
  // A renewal of the user's account reaches the user's file and starts the pause afresh.
  for (const std::string t : {"t1", "t2"}) {
    SCOPED_TRACE(t);
    endpoint.grant("rt_" + t, kUser);
    fs::atomic_write(copy, si::codex(kUser, t));
    if (t == "t2") {
      at += sign_in_copies::kRenewalPause.count() - 1;
      look();
      EXPECT_EQ(endpoint.renewals().back().used, "rt_t1");
      at += 1;
    }
    look();
    EXPECT_EQ(endpoint.renewals().back().used, "rt_" + t);
    EXPECT_EQ(refresh_of(codex, fs::read_file(user)), endpoint.renewals().back().issued);
  }

  // Held by the watch, a renewal that waits is made when its pause is over, with no other change;
  // and so it is after the last holder goes.
  auto held = watch_sign_in(data, "s9", "codex", tell);
  ASSERT_TRUE(held);
  for (const std::string t : {"t3", "t4"}) {
    SCOPED_TRACE(t);
    const size_t before = renewals();
    endpoint.grant("rt_" + t, kUser);
    {
      std::lock_guard lock(told_mutex);
      told.clear();
    }
    fs::atomic_write(copy, si::codex(kUser, t));
    if (t == "t3") EXPECT_TRUE(eventually([&] { return told_of("the program makes in 2 s"); }));
    else held.reset();
    EXPECT_EQ(renewals(), before);
    at += sign_in_copies::kRenewalPause.count();
    // Whole once the copy holds it too: the next write is the agent's after the program's.
    EXPECT_TRUE(eventually([&] {
      return renewals() == before + 1 && refresh_of(codex, fs::read_file(user)) == endpoint.renewals().back().issued &&
             refresh_of(codex, fs::read_file(copy)) == endpoint.renewals().back().issued;
    })) << fs::read_file(user);
  }
}

// A sign-in file an earlier version linked into the directory is replaced by a copy at the next
// start: what the agent then writes there is its own.
TEST_F(PrivateAgentSettings, AnEarlierVersionsHardLinkIsReplacedByACopy) {
  const std::string first = si::codex(kUser, "t0");
  write(home / ".codex/auth.json", first);
  const stdfs::path dir = data / "agent-settings/s4/codex";
  stdfs::create_directories(dir);
  ASSERT_EQ(::link((home / ".codex/auth.json").c_str(), (dir / "auth.json").c_str()), 0);
  ASSERT_TRUE(prepare(data, "s4", "codex"));
  EXPECT_FALSE(stdfs::equivalent(dir / "auth.json", home / ".codex/auth.json"));
  std::ofstream(dir / "auth.json", std::ios::app) << "appended";
  EXPECT_EQ(fs::read_file(home / ".codex/auth.json"), first);
  ASSERT_TRUE(prepare(data, "s4", "codex"));
  EXPECT_EQ(fs::read_file(home / ".codex/auth.json"), first);
  EXPECT_EQ(fs::read_file(dir / "auth.json"), first);
}

// While a run holds the watch, a renewal the agent writes reaches the user's file (as the
// program's own renewal) without waiting for the run's end; what the run leaves otherwise is
// judged once more when the last holder goes.
TEST_F(PrivateAgentSettings, TheWatchRenewsARenewalWhileTheRunGoesOn) {
  const SignInCase codex = sign_in_cases()[0];
  const std::string first = si::codex(kUser, "t0");
  const stdfs::path user = home / ".codex/auth.json";
  write(user, first);
  auto own = prepare(data, "s5", "codex", {}, tell);
  ASSERT_TRUE(own);
  auto held = watch_sign_in(data, "s5", "codex", tell);
  auto again = watch_sign_in(data, "s5", "codex", tell);  // a one-shot run beside the terminal
  ASSERT_TRUE(held);
  auto renewed_as = [&](size_t renewals) {
    return endpoint.renewals().size() == renewals &&
           refresh_of(codex, fs::read_file(user)) == endpoint.renewals().back().issued &&
           fs::read_file(own->dir / "auth.json") == fs::read_file(user);
  };
  // Written in place, truncated first, as a program rewrites its file.
  endpoint.grant("rt_t1", kUser);
  std::ofstream(own->dir / "auth.json", std::ios::trunc) << si::codex(kUser, "t1");
  EXPECT_TRUE(eventually([&] { return renewed_as(1); })) << fs::read_file(user);
  // Renamed over it, as another renewal.
  endpoint.grant("rt_t2", kUser);
  fs::atomic_write(own->dir / "auth.json", si::codex(kUser, "t2"));
  EXPECT_TRUE(eventually([&] { return renewed_as(2); }));
  const std::string later = fs::read_file(user);
  // The user's claims around another account's token, and the holders go: the last one's check
  // leaves the user's file as it was.
  endpoint.grant("rt_other", kOther);
  fs::atomic_write(own->dir / "auth.json", with_refresh(codex, later, "rt_other"));
  held.reset();
  again.reset();
  EXPECT_EQ(fs::read_file(user), later);
  EXPECT_EQ(endpoint.renewals().back().used, "rt_other");
  // Without a watch, the renewal of the last run waits for the holder's end or the next start.
  auto last = watch_sign_in(data, "s5", "codex", tell);
  endpoint.grant("rt_t4", kUser);
  fs::atomic_write(own->dir / "auth.json", si::codex(kUser, "t4"));
  last.reset();
  EXPECT_EQ(endpoint.renewals().back().used, "rt_t4");
  EXPECT_EQ(refresh_of(codex, fs::read_file(user)), endpoint.renewals().back().issued);
  EXPECT_FALSE(watch_sign_in(data, "s5", "script-agent"));
}

// Claude Code's state file and Gemini CLI's settings as the session gets them: the account state
// and the settings kept, the user's tool servers without their `env` and `headers` (user-wide and
// of a project); a copy an earlier version made whole loses them at the next start, those of
// servers the agent added stay.
TEST_F(PrivateAgentSettings, TheSessionsCopiesHoldNoSecretOfTheUsersToolServers) {
  const nlohmann::ordered_json state = {
      {"oauthAccount", {{"accountUuid", "u-1"}, {"emailAddress", "user@example.com"}}},
      {"hasCompletedOnboarding", true},
      {"mcpServers",
       {{"github", {{"type", "stdio"}, {"command", "github-mcp"}, {"env", {{"GITHUB_TOKEN", "ghp-user-secret"}}}}},
        {"remote", {{"type", "http"}, {"url", "https://tools.example/mcp"}, {"headers", {{"Authorization", "Bearer http-secret"}}}}}}},
      {"projects",
       {{"/work/p", {{"allowedTools", nlohmann::json::array()},
                     {"mcpServers", {{"db", {{"command", "db-mcp"}, {"env", {{"DB_PASSWORD", "project-secret"}}}}}}}}}}}};
  write(home / ".claude.json", state.dump(2));
  auto own = prepare(data, "s7", "claude-code");
  ASSERT_TRUE(own);
  const std::string text = fs::read_file(own->dir / ".claude.json");
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  const auto copy = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(copy["oauthAccount"], state["oauthAccount"]);
  EXPECT_EQ(copy["mcpServers"]["github"]["command"], "github-mcp");
  EXPECT_EQ(copy["mcpServers"]["remote"]["url"], "https://tools.example/mcp");
  EXPECT_EQ(copy["projects"]["/work/p"]["mcpServers"]["db"]["command"], "db-mcp");
  EXPECT_FALSE(servers_without_secrets("[1]"));

  // What an earlier version copied (it marked no session's state as checked), with a server of
  // the agent's own; cleaned once.
  nlohmann::ordered_json earlier = state;
  earlier["mcpServers"]["mine"] = {{"command", "mine"}, {"env", {{"MINE", "the agent's own"}}}};
  const stdfs::path checked = data / "agent-settings/s7/claude-code.servers-cleaned";
  ASSERT_TRUE(stdfs::exists(checked));
  stdfs::remove(checked);
  fs::atomic_write(own->dir / ".claude.json", earlier.dump(2));
  ASSERT_TRUE(prepare(data, "s7", "claude-code"));
  const std::string scrubbed = fs::read_file(own->dir / ".claude.json");
  EXPECT_EQ(scrubbed.find("secret"), std::string::npos) << scrubbed;
  EXPECT_EQ(nlohmann::json::parse(scrubbed)["mcpServers"]["mine"]["env"]["MINE"], "the agent's own");
  // Once checked, the session's state is the agent's alone.
  fs::atomic_write(own->dir / ".claude.json", earlier.dump(2));
  ASSERT_TRUE(prepare(data, "s7", "claude-code"));
  EXPECT_EQ(fs::read_file(own->dir / ".claude.json"), earlier.dump(2));
  // A link the agent left there is not followed.
  stdfs::remove(checked);
  stdfs::remove(own->dir / ".claude.json");
  write(home / "elsewhere.json", earlier.dump(2));
  stdfs::create_symlink(home / "elsewhere.json", own->dir / ".claude.json");
  ASSERT_TRUE(prepare(data, "s7", "claude-code"));
  EXPECT_EQ(fs::read_file(home / "elsewhere.json"), earlier.dump(2));

  // Gemini CLI's settings, with the comments its reader skips.
  write(home / ".gemini/settings.json",
        "// the user's settings\n{\"theme\": \"dark\", \"mcpServers\": {\"github\": {\"command\": \"github-mcp\", "
        "\"env\": {\"GITHUB_TOKEN\": \"ghp-gemini-secret\"}}, \"remote\": {\"httpUrl\": \"https://tools.example/mcp\", "
        "\"headers\": {\"Authorization\": \"Bearer gemini-header-secret\"}}, \"sso\": {\"url\": "
        "\"https://sso.example/mcp\", \"oauth\": {\"clientId\": \"sso-client\", \"clientSecret\": \"oauth-gemini-secret\"}}}}\n");
  own = prepare(data, "s8", "gemini-cli");
  ASSERT_TRUE(own);
  const std::string settings = fs::read_file(own->dir / ".gemini/settings.json");
  EXPECT_EQ(settings.find("secret"), std::string::npos) << settings;
  const auto gemini = nlohmann::json::parse(settings);
  EXPECT_EQ(gemini["theme"], "dark");
  EXPECT_EQ(gemini["mcpServers"]["github"]["command"], "github-mcp");
  EXPECT_EQ(gemini["mcpServers"]["remote"]["httpUrl"], "https://tools.example/mcp");
  EXPECT_EQ(gemini["mcpServers"]["sso"]["oauth"], nlohmann::json({{"clientId", "sso-client"}}));
}

// A directory of an older release links the conversation store to the user's: at the agent's own
// start the link goes, and the conversations of the session's worktree (and only those) come over.
TEST_F(PrivateAgentSettings, AnOlderSharedStoreIsCarriedOverOnceForTheWorktree) {
  const stdfs::path worktree = tmp.path() / "wt";
  write(home / (".claude/projects/" + pty_encode(worktree) + "/c1.jsonl"), "{\"sessionId\": \"c1\"}\n");
  write(home / ".claude/projects/-other-project/c2.jsonl", "other\n");
  write(home / ".codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-t1.jsonl",
        nlohmann::json{{"type", "session_meta"}, {"payload", {{"id", "t1"}, {"cwd", worktree.string()}}}}.dump() + "\n");
  write(home / ".codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-t2.jsonl",
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t2\",\"cwd\":\"/elsewhere\"}}\n");
  struct Case {
    std::string type, store, carried, left;
  };
  for (const Case& c : std::vector<Case>{
           {"claude-code", "projects", "projects/" + pty_encode(worktree) + "/c1.jsonl", "projects/-other-project"},
           {"codex", "sessions", "sessions/2026/01/02/rollout-2026-01-02T00-00-00-t1.jsonl",
            "sessions/2026/01/02/rollout-2026-01-02T00-00-00-t2.jsonl"}}) {
    SCOPED_TRACE(c.type);
    auto own = prepare(data, "s4", c.type);
    ASSERT_TRUE(own);
    const stdfs::path user_store = home / (c.type == "codex" ? ".codex" : ".claude") / c.store;
    stdfs::remove_all(own->dir / c.store);
    stdfs::create_directory_symlink(user_store, own->dir / c.store);
    // Another run than the agent's own leaves the link (and follows it nowhere).
    ASSERT_TRUE(prepare(data, "s4", c.type));
    EXPECT_TRUE(stdfs::is_symlink(own->dir / c.store));
    ASSERT_TRUE(prepare(data, "s4", c.type, worktree));
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(own->dir / c.store)));
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(own->dir / c.carried)));
    EXPECT_FALSE(stdfs::exists(own->dir / c.left));
    // Once: a file the agent removes afterwards does not come back.
    stdfs::remove(own->dir / c.carried);
    ASSERT_TRUE(prepare(data, "s4", c.type, worktree));
    EXPECT_FALSE(stdfs::exists(own->dir / c.carried));
  }
}

}  // namespace
}  // namespace vornelith::session_services::private_agent_settings
