// Deep links: the grammar, and what each action changes and tells the interface.

#include <gtest/gtest.h>

#include "app/deep_link.hpp"
#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "accounts/forge_clients.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "state/pending_connect_result.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Keeps desktop events in order, so tests can check both their number and their sequence. There is
// no lock: emit has to run on the test's own thread.
struct Recorder : events::DesktopEmitter {
  std::vector<std::pair<std::string, codec::Json>> seen;
  void emit(const std::string& name, const codec::Json& payload) override { seen.emplace_back(name, payload); }
};

TEST(DeepLinkTest, Grammar) {
  // One link and what parsing it must give. An empty action means the text must be refused; code
  // and token have fields of their own and do not appear among the parameters.
  struct Case {
    std::string text;
    std::optional<std::string> action, code, token;
    std::map<std::string, std::string> parameters;
  };
  // Percent escapes are decoded but a plus sign stays: "a%20b" gives "a b", "a+b" stays "a+b". The
  // scheme must be lower case and followed by two slashes. A trailing slash is dropped from the
  // action, while an inner one stays, as in "auth/x". A name without "=" is ignored, and of a
  // repeated name the last value wins, so code=1&code=2 gives "2".
  const Case cases[] = {
      {"vornelith://auth?token=a%20b", "auth", {}, "a b", {}},
      {"vornelith://auth?token=a+b", "auth", {}, "a+b", {}},
      {"VORNELITH://auth?token=x", {}, {}, {}, {}},
      {"vornelith:/auth?token=x", {}, {}, {}, {}},
      {"vornelith://auth/?token=x", "auth", {}, "x", {}},
      {"vornelith://auth/x?token=x", "auth/x", {}, "x", {}},
      {"vornelith://share?flag&code=1", "share", "1", {}, {}},
      {"vornelith://share?code=1&code=2&k=a&k=b", "share", "2", {}, {{"k", "b"}}},
      {"vornelith://connect", "connect", {}, {}, {}},
      // Bytes that are no UTF-8 once decoded keep the value as written.
      {"vornelith://x?k=%FF&t=%zz", "x", {}, {}, {{"k", "%FF"}, {"t", "%zz"}}},
  };
  for (const auto& c : cases) {
    auto link = parse_vornelith_uri(c.text);
    // Compares success with expectation first, so that past the next line both optionals are known
    // to hold a value and can be dereferenced.
    ASSERT_EQ(link.has_value(), c.action.has_value()) << c.text;
    if (!link) continue;
    EXPECT_EQ(link->action, *c.action) << c.text;
    EXPECT_EQ(link->code, c.code) << c.text;
    EXPECT_EQ(link->token, c.token) << c.text;
    EXPECT_EQ(link->parameters, c.parameters) << c.text;
  }
}

// Gives each test its own vault and migrated database. dir is declared before app, so it is
// destroyed after it and the database file's directory outlives the state using it.
struct DeepLinkFixture : ::testing::Test {
  TempDir dir;
  state::AppState app;
  std::shared_ptr<Recorder> desktop = std::make_shared<Recorder>();
  DeepLinkFixture() {
    secrets::set_default_vault(std::make_shared<secrets::Vault>(dir / "secret.key"));
    auto db = db::Database::open(dir / "vornelith.db");
    db.migrate();
    app.set_database(db);
    app.events->set_desktop(desktop);
  }
  // Takes only text that parses: the optional is dereferenced without a check.
  void run(const std::string& text) { run_deep_link(app, *parse_vornelith_uri(text)); }
  // Reads the rows afresh from the database on each call, so tests see what was stored; the host
  // is the one the connect links below name.
  std::vector<db::ForgeTokenRow> accounts() { return db::get_forge_tokens_for_hostname(app.database(), "git.example"); }
};

TEST_F(DeepLinkFixture, AuthStoresTheLatestTicketAndShareOnlyTells) {
  run("vornelith://auth?token=one");
  run("vornelith://auth?token=two%20x");
  run("vornelith://auth");
  // The third link had no token: it still sent an event, with null, but left the stored ticket
  // alone.
  EXPECT_EQ(app.pending_auth_ticket->ticket, "two x");
  run("vornelith://share?code=c");
  // Three auth links and one share link, one event each.
  ASSERT_EQ(desktop->seen.size(), 4u);
  EXPECT_EQ(desktop->seen[1].second.dump(), R"({"token":"two x"})");
  EXPECT_EQ(desktop->seen[2].second.dump(), R"({"token":null})");
  EXPECT_EQ(desktop->seen[3].first, "share:link-opened");
  EXPECT_EQ(desktop->seen[3].second.dump(), R"({"code":"c","token":null})");
  LogCapture logs;
  run("vornelith://auth/x?token=t");
  EXPECT_TRUE(logs.contains("Unknown deep link action: auth/x"));
  // An unknown action leaves a log line and no event, so the count is still four.
  EXPECT_EQ(desktop->seen.size(), 4u);
}

TEST_F(DeepLinkFixture, ConnectWithoutAPendingFlowChangesNothing) {
  LogCapture logs;
  // record_connect_flow was not called first, so the link is refused. Its token must not turn up
  // in the log either, since a refused link is still logged.
  run("vornelith://connect?provider=gitlab&hostname=git.example&token=secret-tok");
  EXPECT_TRUE(accounts().empty());
  EXPECT_TRUE(desktop->seen.empty());
  EXPECT_FALSE(app.pending_connect_result->result);
  EXPECT_FALSE(logs.contains("secret-tok"));
  EXPECT_TRUE(logs.contains("no linking flow is pending"));
}

TEST_F(DeepLinkFixture, ConnectClearsEveryAuthenticationCooldown) {
  // Puts two accounts of different providers into cooldown. The link below is for gitlab alone,
  // yet it must lift both.
  accounts::account_health::report_auth_failure_for_token(*app.events, "a", "gitlab", std::nullopt, true, "401");
  accounts::account_health::report_auth_failure_for_token(*app.events, "b", "github", std::nullopt, false, "401");
  record_connect_flow(app, "gitlab");
  run("vornelith://connect?provider=gitlab&hostname=git.example&token=t1");
  EXPECT_FALSE(accounts::account_health::auth_cooldown_active("a"));
  EXPECT_FALSE(accounts::account_health::auth_cooldown_active("b"));
}

TEST_F(DeepLinkFixture, ConnectUpdatesTheSameLabelElseAdds) {
  // Subscribed before the first link, so the channel's first item can be compared with the first
  // events the windows got.
  auto receiver = app.events->channel().subscribe();
  record_connect_flow(app, "gitlab");
  run("vornelith://connect?provider=gitlab&hostname=git.example&token=t1&label=work&username=ann");
  ASSERT_EQ(accounts().size(), 1u);
  EXPECT_EQ(accounts()[0].token, "t1");
  // The flow was consumed by the first link.
  run("vornelith://connect?provider=gitlab&hostname=git.example&token=evil&label=work");
  EXPECT_EQ(accounts()[0].token, "t1");

  // Each accepted link uses up the recorded flow, so a new one is needed before the next.
  record_connect_flow(app, "gitlab");
  run("vornelith://connect?provider=gitlab&hostname=git.example&token=t2&label=work&refresh_token=r");
  auto rows = accounts();
  // Same host and label, so the row is replaced and not added to. The link named no username, and
  // the old "ann" gives way to an empty one instead of being kept.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].token, "t2");
  EXPECT_EQ(rows[0].username, "");
  EXPECT_EQ(rows[0].refresh_token, "r");

  record_connect_flow(app, "gitlab");
  run("vornelith://connect?provider=gitlab&hostname=git.example&token=t3&label=home");
  // A new label on the same host adds a second row beside "work".
  EXPECT_EQ(accounts().size(), 2u);

  // The pending result describes the latest link and leaves its token out.
  EXPECT_EQ(app.pending_connect_result->result->dump(),
            R"({"provider":"gitlab","hostname":"git.example","label":"home"})");
  // Each link: "connect:completed" to the windows only, then "forge:tokens_changed" to all.
  ASSERT_EQ(desktop->seen.size(), 6u);
  // Three accepted links with two events each make six; the refused one in between added none.
  EXPECT_EQ(desktop->seen[0].first, "connect:completed");
  EXPECT_EQ(desktop->seen[1].first, "forge:tokens_changed");
  // The first item on the channel is the second event the windows saw, which shows that
  // "connect:completed" was not sent here.
  auto item = receiver->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "forge:tokens_changed");
  EXPECT_EQ(item->payload_json, "null");
}

TEST_F(DeepLinkFixture, FirstLinkOnlyAmongArguments) {
  // Arguments that are no links are skipped, and the search stops at the first link, so ticket "b"
  // is never stored. The return value tells whether a link was found.
  EXPECT_TRUE(handle_first_link(app, {"--flag", "vornelith://auth?token=a", "vornelith://auth?token=b"}));
  EXPECT_EQ(app.pending_auth_ticket->ticket, "a");
  EXPECT_FALSE(handle_first_link(app, {"/tmp/x"}));
}

}  // namespace
}  // namespace vornelith::app

namespace vornelith::app {
namespace {

TEST(DeepLinkRegistrationTest, ExecIsPlainOnlyWhereThePathNeedsNoQuoting) {
  testing::TempDir home;
  auto entry = home / kHandlerEntry;
  // before is the entry as found on disk, after what the repair must leave for a program at exe.
  struct Case {
    std::string exe;
    std::string before, after;
  };
  // In the first case only the Exec line loses its quotes; the X line holds the same quoted path
  // and stays. A space or a dollar sign in the path needs quoting in a desktop entry, so the other
  // two cases come back unchanged.
  const Case cases[] = {
      {"/opt/vornelith/vornelith", "Exec=\"/opt/vornelith/vornelith\" %u\nX=\"/opt/vornelith/vornelith\"\n",
       "Exec=/opt/vornelith/vornelith %u\nX=\"/opt/vornelith/vornelith\"\n"},
      {"/home/a b/vornelith", "Exec=\"/home/a b/vornelith\" %u\n", "Exec=\"/home/a b/vornelith\" %u\n"},
      {"/tmp/$x/vornelith", "Exec=\"/tmp/$x/vornelith\" %u\n", "Exec=\"/tmp/$x/vornelith\" %u\n"},
  };
  for (const auto& c : cases) {
    home.write(kHandlerEntry, c.before);
    repair_handler_entry(home.path(), c.exe);
    EXPECT_EQ(fs::read_file(entry), c.after) << c.exe;
  }
  std::filesystem::remove(entry);
  repair_handler_entry(home.path(), "/opt/x");  // no entry: nothing happens
  EXPECT_FALSE(std::filesystem::exists(entry));

  testing::ScopedEnv env;
  // An empty search path also keeps the test from changing the real link handler of the machine it
  // runs on.
  env.set("PATH", (home / "nothing").string());  // no xdg-mime: the entry alone
  register_deep_link_scheme(home.path(), "/home/a b/vornelith");
  EXPECT_NE(fs::read_file(entry).find("Exec=\"/home/a b/vornelith\" %u\n"), std::string::npos);
  // Registering again rewrites the entry for the new path, which needs no quotes and so is written
  // plain.
  register_deep_link_scheme(home.path(), "/opt/vornelith");
  EXPECT_NE(fs::read_file(entry).find("Exec=/opt/vornelith %u\n"), std::string::npos);
  EXPECT_NE(fs::read_file(entry).find("MimeType=x-scheme-handler/vornelith;\n"), std::string::npos);
}

}  // namespace
}  // namespace vornelith::app
