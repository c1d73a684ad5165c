// Session records (`meta.json` on the meta ref) and creating a session in the store.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <unordered_set>

#include "common/session_ids.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/guard_hook.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/session_ref_dirs.hpp"
#include "ruzorivuv/store_git.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::ruzorivuv {
namespace {

namespace stdfs = std::filesystem;
using testing::make_commit;
using testing::ref_target;
using testing::set_ref;

// Thirteen characters, the length that load insists on: the case with "0123456789ab" has twelve
// and is refused as malformed.
const std::string kSid = "0123456789abc";
// Must spell the same id as kSid, because tests write through this name and then read by the id.
// put_meta_blob builds the same name from the id it is given.
const std::string kMetaRef = "refs/vornelith/sessions/0123456789abc/meta";

// Writes bytes as the record of a session (one commit, nothing else in its tree but meta.json).
// A commit of the files that a ref is then set to, whatever it pointed at.
git_oid commit_at(git_repository* repo, const std::string& ref, const std::map<std::string, std::string>& files,
                  const std::vector<git_oid>& parents = {}) {
  // make_commit gets no ref name here, so it creates only the commit and the ref moves in the next
  // step. With the default empty parents each call gives a root commit, which lets a test replace
  // a record without linking it to the one before.
  git_oid id = make_commit(repo, files, parents);
  set_ref(repo, ref, id);
  return id;
}

// The bytes go in unparsed, so a test can store records that encode would not produce, such as a
// duplicate key, the array form or broken JSON.
git_oid put_meta_blob(git_repository* repo, const std::string& sid, const std::string& bytes,
                      const std::vector<git_oid>& parents = {}) {
  return commit_at(repo, "refs/vornelith/sessions/" + sid + "/meta", {{"meta.json", bytes}}, parents);
}

// Sets the short id and the source, which a record cannot do without; the optional fields stay
// empty and encode writes them as null.
SessionMeta minimal(const std::string& sid = kSid) {
  SessionMeta m;
  m.short_sid = sid;
  m.source = "new";
  return m;
}

using SessionMetaTest = testing::SessionStoreTest;

// Pins key order, two-space indentation and the missing newline after the closing brace. The order
// matters beyond looks: the array form read in ReadingRules assigns its values by the same
// positions.
TEST_F(SessionMetaTest, RequiredFieldsOnlyGiveTheExactText) {
  EXPECT_EQ(session_meta::encode(minimal()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"session_id\": null,\n"
            "  \"short_sid\": \"0123456789abc\",\n"
            "  \"title\": null,\n"
            "  \"agent_type\": null,\n"
            "  \"branch_name\": null,\n"
            "  \"base_branch\": null,\n"
            "  \"branch_strategy_name\": null,\n"
            "  \"pr_number\": null,\n"
            "  \"pr_url\": null,\n"
            "  \"issue_id\": null,\n"
            "  \"issue_url\": null,\n"
            "  \"model\": null,\n"
            "  \"cli_session_id\": null,\n"
            "  \"source\": \"new\",\n"
            "  \"created_at\": null,\n"
            "  \"migrated_at\": null,\n"
            "  \"migrated_by\": null\n"
            "}");

  SessionMeta full = minimal();
  // The two-byte UTF-8 character must come out as it is, while the quotes, the backslash and the
  // tab must be escaped.
  full.title = "Caf\xc3\xa9 \"quoted\" back\\slash\ttab";
  // 2^64 - 1, the largest unsigned 64-bit value. Passing it through a double would round it to
  // 2^64, so both the digits in the text and the value read back would differ.
  full.pr_number = 18446744073709551615ull;
  full.migrated_by = "tool";
  std::string text = session_meta::encode(full);
  EXPECT_NE(text.find("  \"title\": \"Caf\xc3\xa9 \\\"quoted\\\" back\\\\slash\\ttab\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"pr_number\": 18446744073709551615,\n"), std::string::npos);
  EXPECT_EQ(session_meta::decode(kSid, text), full);
}

TEST_F(SessionMetaTest, ReadingRules) {
  // Compact, keys in any order, unknown keys ignored, null as absent.
  SessionMeta m = session_meta::decode(
      kSid, R"( {"source":"pr:7","extra":[1,2],"short_sid":"zzzzzzzzzzzzz","title":null,"schema_version":1} )");
  // The id inside the record wins over the one passed to decode. The passed id is the one that
  // appears in the error messages checked below.
  EXPECT_EQ(m.short_sid, "zzzzzzzzzzzzz");
  EXPECT_EQ(m.source, "pr:7");
  // An explicit null (title) and a missing key (session_id) both end as an empty optional.
  EXPECT_FALSE(m.title);
  EXPECT_FALSE(m.session_id);

  // The array form: at least the 15 values up to `source`, at most 18.
  m = session_meta::decode(kSid, R"([1,"id","0123456789abc",null,null,null,null,null,5,null,null,null,null,null,"new"])");
  // Values are taken by position in the key order of encode: index 1 is session_id, index 8 is
  // pr_number and index 14 is source. This array stops after those 15 values, so created_at,
  // migrated_at and migrated_by stay empty.
  EXPECT_EQ(m.session_id, "id");
  EXPECT_EQ(m.pr_number, 5u);
  EXPECT_FALSE(m.created_at);

  // Parse covers text that does not fit the record's shape; Malformed covers a record that names a
  // schema version this build does not understand. Fourteen and nineteen array values probe just
  // outside the accepted 15 to 18.
  struct Case {
    std::string doc;
    session_meta::Error::Kind kind;
    std::string message;  // the start of the message
  } cases[] = {
      {R"({"schema_version":1,"short_sid":"0123456789abc","source":"new","title":"a","title":"b"})",
       session_meta::Error::Kind::Parse, "ruzorivuv meta for 0123456789abc failed to parse: duplicate field `title`"},
      {R"({"schema_version":1,"short_sid":"0123456789abc"})", session_meta::Error::Kind::Parse,
       "ruzorivuv meta for 0123456789abc failed to parse: missing field `source`"},
      {R"({"schema_version":2,"short_sid":"0123456789abc","source":"new"})", session_meta::Error::Kind::Malformed,
       "ruzorivuv meta for 0123456789abc is malformed: schema_version 2 unsupported (this build understands 1)"},
      {R"({"schema_version":1,"short_sid":"0123456789abc","source":"new","pr_number":-1})",
       session_meta::Error::Kind::Parse, "ruzorivuv meta for 0123456789abc failed to parse: invalid value: integer `-1`"},
      {R"({"schema_version":1,"short_sid":"0123456789abc","source":"new","pr_number":1.5})",
       session_meta::Error::Kind::Parse, "ruzorivuv meta for 0123456789abc failed to parse: invalid type: floating point `1.5`"},
      {R"([1,"id","0123456789abc",null,null,null,null,null,null,null,null,null,null,null])",
       session_meta::Error::Kind::Parse,
       "ruzorivuv meta for 0123456789abc failed to parse: invalid length 14, expected struct SessionMeta with 18 elements"},
      {R"([1,"id","0123456789abc",null,null,null,null,null,null,null,null,null,null,null,"new",null,null,null,null])",
       session_meta::Error::Kind::Parse, "ruzorivuv meta for 0123456789abc failed to parse: invalid length 19"},
      {R"({"schema_version":1} {})", session_meta::Error::Kind::Parse, "ruzorivuv meta for 0123456789abc failed to parse: "},
  };
  // Each document is stored under the same ref and read back through the repository, so the error
  // is checked as a caller of load_from_repo would meet it.
  for (const auto& c : cases) {
    put_meta_blob(repo.get(), kSid, c.doc);
    try {
      session_meta::load_from_repo(repo.get(), kSid);
      // Reached only when nothing was thrown. The failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.doc;
    } catch (const session_meta::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.doc;
      // Cut to the length of the expected text, which leaves the tail of the message free. The
      // last case stops right after "failed to parse: " and so accepts whatever detail follows.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
  }

  // A short id of the wrong length fails before any ref is read.
  try {
    // No ref exists for this id, so a lookup made first would have ended in NoMetaRef; getting
    // Malformed instead shows that the length check comes earlier.
    SessionMeta::load(bare, "0123456789ab");
    ADD_FAILURE();
  } catch (const session_meta::Error& e) {
    EXPECT_EQ(e.kind(), session_meta::Error::Kind::Malformed);
    EXPECT_STREQ(e.what(), "ruzorivuv meta for 0123456789ab is malformed: short_sid must be 13 chars (got 12)");
  }
}

// The same ref is pointed in turn at things that fail at different stages of a load: no ref at
// all, a tree without the entry, an entry of the wrong type, and a target that is no commit.
TEST_F(SessionMetaTest, LoadFailures) {
  auto what = [&](const std::string& sid) -> std::pair<session_meta::Error::Kind, std::string> {
    try {
      session_meta::load_from_repo(repo.get(), sid);
    } catch (const session_meta::Error& e) {
      return {e.kind(), e.what()};
    }
    // Reached when the load succeeded. The empty text equals none of the expected messages, so an
    // unexpected success still fails the comparison.
    return {};
  };
  EXPECT_EQ(what("zzzzzzzzzzzzz"),
            std::pair(session_meta::Error::Kind::NoMetaRef, std::string("session zzzzzzzzzzzzz has no substrate meta ref")));
  commit_at(repo.get(), kMetaRef, {{"other.json", "{}"}});
  EXPECT_EQ(what(kSid).second, "ruzorivuv meta for 0123456789abc is malformed: meta commit tree has no `meta.json` entry");
  // The slash turns meta.json into a directory, so the entry is found by name but is a tree
  // instead of a blob.
  commit_at(repo.get(), kMetaRef, {{"meta.json/x", "{}"}});
  EXPECT_EQ(what(kSid).second, "ruzorivuv meta for 0123456789abc is malformed: meta.json entry is not a blob");
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo.get(), "x", 1), 0);
  // The ref now names a blob directly. A blob leads to no commit, so reading stops before any tree
  // is looked at.
  set_ref(repo.get(), kMetaRef, blob);
  EXPECT_EQ(what(kSid).second, "ruzorivuv meta for 0123456789abc is malformed: meta ref does not peel to a commit");

  try {
    // load takes a path and opens the repository itself, unlike load_from_repo, so a directory
    // that does not exist shows up as its own error kind.
    SessionMeta::load(home.home() / "nowhere", kSid);
    ADD_FAILURE();
  } catch (const session_meta::Error& e) {
    EXPECT_EQ(e.kind(), session_meta::Error::Kind::OpenBareRepo);
  }
}

TEST_F(SessionMetaTest, WritesChainAndUpdatesCompareValues) {
  // A missing ref gets a root commit whose tree holds only meta.json (100644).
  session_meta::write_to_repo(repo.get(), kSid, minimal(), "first");
  git_oid first = *ref_target(repo.get(), kMetaRef);
  auto c1 = commit(first);
  EXPECT_EQ(git_commit_parentcount(c1.get()), 0u);
  EXPECT_STREQ(git_commit_message(c1.get()), "first");
  EXPECT_STREQ(git_commit_author(c1.get())->name, "Vornelith");
  git_tree* t = nullptr;
  ASSERT_EQ(git_commit_tree(&t, c1.get()), 0);
  // TreePtr owns the tree from here on, so the fatal assertion below can return early without
  // leaking it.
  environment::TreePtr tree(t);
  ASSERT_EQ(git_tree_entrycount(t), 1u);
  EXPECT_STREQ(git_tree_entry_name(git_tree_entry_byindex(t, 0)), "meta.json");
  EXPECT_EQ(git_tree_entry_filemode(git_tree_entry_byindex(t, 0)), GIT_FILEMODE_BLOB);
  EXPECT_EQ(testing::tree_files(repo.get(), t).at("meta.json"), session_meta::encode(minimal()));

  // An extra key survives reading but not an update.
  std::string with_extra = session_meta::encode(minimal());
  // The encoded text starts with a brace and a newline, so position 1 lies between them. The new
  // key becomes the first one and its trailing comma keeps the JSON valid.
  with_extra.insert(1, "\n  \"future_key\": true,");
  // Naming first as the parent keeps the history linked, since put_meta_blob would otherwise
  // create a root commit.
  git_oid extra = put_meta_blob(repo.get(), kSid, with_extra, {first});
  EXPECT_EQ(SessionMeta::load(bare, kSid), minimal());

  // An update reads the record, changes the field and encodes the whole record again. SessionMeta
  // has no place for future_key, so the key is gone from the new version, though it remains in the
  // parent commit.
  EXPECT_TRUE(SessionMeta::update_title(bare, kSid, "T"));
  git_oid titled = *ref_target(repo.get(), kMetaRef);
  auto c2 = commit(titled);
  ASSERT_EQ(git_commit_parentcount(c2.get()), 1u);
  EXPECT_EQ(*git_commit_parent_id(c2.get(), 0), extra);
  EXPECT_STREQ(git_commit_message(c2.get()), "session meta: update title");
  EXPECT_EQ(testing::tree_files(repo.get(), *git_commit_tree_id(c2.get())).at("meta.json").find("future_key"),
            std::string::npos);

  // The steps run in order on one record, and each depends on the state left by those before it.
  // The title is already "T" at the start, so the first step has nothing to write.
  struct Step {
    std::function<bool()> update;
    bool wrote;
  } steps[] = {
      {[&] { return SessionMeta::update_title(bare, kSid, "T"); }, false},
      {[&] { return SessionMeta::update_title(bare, kSid, " T"); }, true},  // no trimming
      {[&] { return SessionMeta::update_branch_name(bare, kSid, "feat"); }, true},
      {[&] { return SessionMeta::update_branch_name(bare, kSid, "feat"); }, false},
      {[&] { return SessionMeta::update_pr_info(bare, kSid, std::nullopt, "   "); }, false},
      {[&] { return SessionMeta::update_pr_info(bare, kSid, std::nullopt, std::nullopt); }, false},
      {[&] { return SessionMeta::update_pr_info(bare, kSid, 12, " https://x/pr/12 "); }, true},
      {[&] { return SessionMeta::update_pr_info(bare, kSid, 12, "https://x/pr/12\n"); }, false},
      {[&] { return SessionMeta::update_pr_info(bare, kSid, 13, "https://x/pr/12"); }, true},
      {[&] { return SessionMeta::update_pr_info(bare, kSid, std::nullopt, ""); }, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    git_oid before = *ref_target(repo.get(), kMetaRef);
    EXPECT_EQ(steps[i].update(), steps[i].wrote) << i;
    git_oid after = *ref_target(repo.get(), kMetaRef);
    // Checks the ref as well as the return value: an update that reports false must not add a
    // commit, and one that reports true must move the ref. git_oid_equal gives non-zero for equal
    // ids.
    EXPECT_EQ(git_oid_equal(&before, &after) != 0, !steps[i].wrote) << i;
  }
  SessionMeta now = SessionMeta::load(bare, kSid);
  EXPECT_EQ(now.title, " T");
  EXPECT_EQ(now.branch_name, "feat");
  EXPECT_FALSE(now.pr_number);
  EXPECT_FALSE(now.pr_url);

  try {
    SessionMeta::update_title(bare, "zzzzzzzzzzzzz", "x");
    ADD_FAILURE();
  } catch (const session_meta::Error& e) {
    EXPECT_EQ(e.kind(), session_meta::Error::Kind::NoMetaRef);
  }
}

// Two threads change different fields of the same record. Each update rewrites the whole record,
// so one based on an outdated read would put back an old value in the other thread's field or drop
// its commit from the chain.
TEST_F(SessionMetaTest, ConcurrentUpdatesAllLand) {
  session_meta::write_to_repo(repo.get(), kSid, minimal(), "first");
  constexpr int kRounds = 25;
  std::thread titles([&] {
    // Every title differs from the one before it, so each call has something to write and must
    // return true. A repeated value would return false even without a race.
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(SessionMeta::update_title(bare, kSid, "title " + std::to_string(i)));
  });
  std::thread branches([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(SessionMeta::update_branch_name(bare, kSid, "branch-" + std::to_string(i)));
    }
  });
  titles.join();
  branches.join();
  SessionMeta m = SessionMeta::load(bare, kSid);
  // Calls within one thread run in order, so the last value of each field is the one from round
  // 24, whichever thread finishes last.
  EXPECT_EQ(m.title, "title " + std::to_string(kRounds - 1));
  EXPECT_EQ(m.branch_name, "branch-" + std::to_string(kRounds - 1));
  // Every update is one version on one linear chain.
  int versions = 0;
  auto c = commit(*ref_target(repo.get(), kMetaRef));
  // Walks from the newest version back to the root commit. Counting is needed besides checking the
  // final values, because an update lost midway would leave those values right but the chain
  // shorter.
  for (;;) {
    ++versions;
    ASSERT_LE(git_commit_parentcount(c.get()), 1u);
    if (git_commit_parentcount(c.get()) == 0) break;
    c = commit(*git_commit_parent_id(c.get(), 0));
  }
  // One initial write plus 25 titles and 25 branches gives 51 versions.
  EXPECT_EQ(versions, 1 + 2 * kRounds);
}

TEST_F(SessionMetaTest, ListingSkipsWhatItCannotUse) {
  // Written out of order on purpose, so that the expected ascending order cannot come from the
  // order of creation.
  for (const char* sid : {"zzzzzzzzzzzzz", "0000000000000", "mmmmmmmmmmmmm", "ttttttttttttt"}) {
    session_meta::write_to_repo(repo.get(), sid, minimal(sid), "m");
  }
  // This record is readable, but its id has three characters instead of thirteen, so it must not
  // be listed.
  make_commit(repo.get(), {{"meta.json", session_meta::encode(minimal("abc"))}}, {}, "refs/vornelith/sessions/abc/meta");
  put_meta_blob(repo.get(), "bbbbbbbbbbbbb", "{not json");
  // Marks the session as deleted by a ref under deleted/ with its id. Its meta ref is still there
  // and readable, so the listing has to look at both places to leave it out.
  make_commit(repo.get(), {{"delete.json", "{}"}}, {}, "refs/vornelith/deleted/ttttttttttttt");

  // Must exist before the listings run, since it is used to find the warnings they write.
  testing::LogCapture logs;
  auto listed = SessionMeta::list_in_project(bare);
  std::vector<std::string> sids;
  for (const auto& m : listed) sids.push_back(m.short_sid);
  EXPECT_EQ(sids, (std::vector<std::string>{"0000000000000", "mmmmmmmmmmmmm", "zzzzzzzzzzzzz"}));
  EXPECT_TRUE(logs.contains("ruzorivuv session meta bbbbbbbbbbbbb unreadable during list_in_project; skipping: "
                            "ruzorivuv meta for bbbbbbbbbbbbb failed to parse"));
  // The walk over the refs must come to the same three sessions. Its warning has a different
  // wording, which tells the two routes apart in the log.
  EXPECT_EQ(SessionMeta::list_in_project_from_refs(bare).size(), 3u);
  EXPECT_TRUE(logs.contains("unreadable during ref-walk"));
}

// The listing finds each session's record where its refs lie now (loose, through the links of the
// split, packed, loose over packed) and reads each record again whenever its ref moved: a new
// session's record, a renamed branch, a deletion. a's and b's first versions lie in the store's own
// objects (records made before the split, read whole each time), every later one in its session's
// own (as the program writes them, kept once read by their commit). The branch names road (a new
// session's reservation), asked first, sees each move alone and holds the names the listing lists.
TEST_F(SessionMetaTest, ListingFollowsEveryMoveOfTheRecords) {
  auto with_branch = [](const std::string& sid, const std::string& branch) {
    SessionMeta m = minimal(sid);
    m.branch_name = branch;
    return m;
  };
  // The session's own object store has to be in place before the repository is opened for that
  // session, so that the record written through this handle goes there. A failed ASSERT here
  // leaves only the lambda, not the test.
  auto write_own = [&](const std::string& sid, const SessionMeta& meta) {
    environment::store_objects::ensure_session(stdfs::canonical(bare), sid);
    environment::RepoPtr own;
    ASSERT_EQ(store_git::open_for_session(bare, sid, own), 0);
    session_meta::write_to_repo(own.get(), sid, meta, "m");
  };
  auto listed = [&] {
    // This call has to stay ahead of list_in_project: if the listing ran first, its fresh reads
    // could hide a move that the branch names road fails to notice by itself.
    const std::unordered_set<std::string> names = SessionMeta::branch_names_in_project(bare);
    std::map<std::string, std::string> out;
    std::unordered_set<std::string> listed_names;
    for (const auto& m : SessionMeta::list_in_project(bare)) {
      // Every record listed in this test carries a branch name, so the empty fallback does not
      // affect the comparison of the two sets.
      out[m.short_sid] = m.branch_name.value_or("");
      listed_names.insert(out[m.short_sid]);
    }
    EXPECT_EQ(names, listed_names) << "the branch names road and the listing differ";
    return out;
  };
  using Branches = std::map<std::string, std::string>;
  // d starts with only a line ref and gets a record near the end, so the same id serves first as
  // "no session" and later as a new one.
  const std::string a = "aaaaaaaaaaaaa", b = "bbbbbbbbbbbbb", c = "ccccccccccccc", d = "ddddddddddddd";
  testing::LogCapture logs;
  session_meta::write_to_repo(repo.get(), a, with_branch(a, "feat-a"), "m");
  session_meta::write_to_repo(repo.get(), b, with_branch(b, "feat-b"), "m");
  // A session with refs but no record is none (and no failure).
  make_commit(repo.get(), {{"f", "x"}}, {}, "refs/vornelith/sessions/" + d + "/lines/lllllllllllll");
  EXPECT_EQ(listed(), (Branches{{a, "feat-a"}, {b, "feat-b"}}));

  // The changes add up: each expected map is the complete listing after that step and all earlier
  // ones, so the steps cannot be reordered or removed singly.
  struct Step {
    const char* what;
    std::function<void()> change;
    Branches expected;
  } steps[] = {
      {"a new session's record",
       [&] { write_own(c, with_branch(c, "feat-c")); },
       {{a, "feat-a"}, {b, "feat-b"}, {c, "feat-c"}}},
      {"a renamed branch", [&] { EXPECT_TRUE(SessionMeta::update_branch_name(bare, b, "feat-b2")); },
       {{a, "feat-a"}, {b, "feat-b2"}, {c, "feat-c"}}},
      {"every ref packed", [&] { EXPECT_TRUE(testing::git({"-C", bare.string(), "pack-refs", "--all"}).success()); },
       {{a, "feat-a"}, {b, "feat-b2"}, {c, "feat-c"}}},
      {"a packed record renamed (loose over packed)",
       [&] { EXPECT_TRUE(SessionMeta::update_branch_name(bare, a, "feat-a2")); },
       {{a, "feat-a2"}, {b, "feat-b2"}, {c, "feat-c"}}},
      {"a packed session deleted",
       [&] {
         // Deleting adds a ref under deleted/ and leaves the meta ref of c in place. Packing
         // afterwards puts both into packed-refs, so the listing must find the deletion mark there
         // too.
         make_commit(repo.get(), {{"delete.json", "{}"}}, {}, "refs/vornelith/deleted/" + c);
         EXPECT_TRUE(testing::git({"-C", bare.string(), "pack-refs", "--all"}).success());
       },
       {{a, "feat-a2"}, {b, "feat-b2"}}},
      {"the ref directories split off behind links",
       [&] { session_ref_dirs::split(stdfs::canonical(bare)); },
       {{a, "feat-a2"}, {b, "feat-b2"}}},
      {"a renamed branch behind a link", [&] { EXPECT_TRUE(SessionMeta::update_branch_name(bare, b, "feat-b3")); },
       {{a, "feat-a2"}, {b, "feat-b3"}}},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(listed(), step.expected) << step.what;
  }

  // Once the ref files have settled (their reads kept), a rename, a new session and a ref file
  // rewritten in place (same inode, same size) are each seen at the next listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // This listing reads the settled files, and its results are what the following changes are
  // tested against. Without it the next listing would have no kept reads to be misled by.
  EXPECT_EQ(listed(), (Branches{{a, "feat-a2"}, {b, "feat-b3"}}));
  EXPECT_TRUE(SessionMeta::update_branch_name(bare, b, "feat-b4"));
  write_own(d, with_branch(d, "feat-d"));
  EXPECT_EQ(listed(), (Branches{{a, "feat-a2"}, {b, "feat-b4"}, {d, "feat-d"}}));
  const std::string d_ref = "refs/vornelith/sessions/" + d + "/meta";
  // Remembers the older of d's two commits, whose record says "feat-d", so that the ref can be set
  // back to it by hand below.
  const git_oid first_d = *ref_target(repo.get(), d_ref);
  EXPECT_TRUE(SessionMeta::update_branch_name(bare, d, "feat-d2"));
  // The rename has just written d's ref file anew, so it needs its own time to settle before the
  // next listing can keep what it read.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(listed(), (Branches{{a, "feat-a2"}, {b, "feat-b4"}, {d, "feat-d2"}}));
  {
    // Opening for both reading and writing does not truncate the file, so the new id overwrites
    // the old one byte for byte at equal length. An ordinary ref update would put a new file in
    // its place and change the inode. The inner block closes the stream, which flushes the bytes
    // before the listing looks.
    std::fstream file(stdfs::path(bare) / d_ref, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    file << environment::oid_to_hex(first_d) << "\n";
  }
  EXPECT_EQ(listed(), (Branches{{a, "feat-a2"}, {b, "feat-b4"}, {d, "feat-d"}}));
  // The capture has been active since before the first record was written, so this covers every
  // listing above, including those made while d had refs but no record.
  EXPECT_FALSE(logs.contains("unreadable")) << "a listing failed to read a record";
}

// ----- creation ---------------------------------------------------------------------------------

const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";
// The short id expected for kUuid, written out instead of computed, so that a change in how ids
// are derived fails the creation test and is not mirrored by it.
const std::string kUuidSid = "14fj5czm9p4pk";

// Provides three unrelated commits with different contents, so their ids differ and the start
// commit of a session tells which ref it was taken from. feat exists both as a remote-tracking and
// as a local branch, main only as a local one.
class SessionCreateTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    remote_feat = make_commit(repo.get(), {{"a", "remote feat"}}, {}, std::string("refs/remotes/origin/feat"));
    local_feat = make_commit(repo.get(), {{"a", "local feat"}}, {}, std::string("refs/heads/feat"));
    local_main = make_commit(repo.get(), {{"a", "main"}}, {}, std::string("refs/heads/main"));
  }
  session_create::CreateInputs inputs(std::optional<std::string> branch, std::optional<std::string> base) {
    session_create::CreateInputs in;
    // Every set of inputs starts with the same session id. A test that creates several sessions
    // has to replace it, because a second creation for one id is refused.
    in.session_id = kUuid;
    in.branch_name = std::move(branch);
    in.base_branch = std::move(base);
    return in;
  }
  git_oid remote_feat, local_feat, local_main;
};

// Candidates are tried in a fixed order: the branch under origin, the local branch, the base under
// origin, the local base. The first that exists becomes the start commit.
TEST_F(SessionCreateTest, StartCommitCandidates) {
  struct Case {
    std::optional<std::string> branch, base;
    std::optional<git_oid> start;
    std::string tried;  // when no start
  } cases[] = {
      {"origin/feat", "main", remote_feat, ""},
      {"feat", std::nullopt, remote_feat, ""},
      {"gone", "main", local_main, ""},
      {"", "origin/main", local_main, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"gone", "missing", std::nullopt,
       "refs/remotes/origin/gone, refs/heads/gone, refs/remotes/origin/missing, refs/heads/missing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto in = inputs(c.branch, c.base);
    // Gives every row its own session, "case-0", "case-1" and so on; otherwise the second success
    // would be refused as already in the store.
    in.session_id = "case-" + std::to_string(n++);
    std::string sid = short_sid_from_uuid(in.session_id);
    std::string line = "refs/vornelith/sessions/" + sid + "/lines/" + short_sid_from_uuid(in.session_id + ":initial");
    if (c.start) {
      auto out = session_create::mirror_session(bare, in);
      EXPECT_EQ(out.base_oid, environment::oid_to_hex(*c.start));
      EXPECT_EQ(ref_target(repo.get(), line), *c.start);
    } else {
      try {
        session_create::mirror_session(bare, in);
        ADD_FAILURE();
      } catch (const session_create::Error& e) {
        EXPECT_EQ(e.kind(), session_create::Error::Kind::NoBaseCommit);
        EXPECT_EQ(std::string(e.what()), "no base commit to anchor substrate session " + sid + ": tried " + c.tried);
      }
      // A creation that finds no start commit must not leave a line ref behind.
      EXPECT_FALSE(ref_target(repo.get(), line));
    }
  }
}

TEST_F(SessionCreateTest, RefsRecordAndSecondCall) {
  auto in = inputs("feat", "main");
  in.title = "Title";
  in.issue_id = "ISS-1";
  auto out = session_create::mirror_session(bare, in);
  EXPECT_EQ(out.short_sid, kUuidSid);
  // For this UUID the first line has the same id as the session, whereas the id "not a uuid" in
  // the last test gives two different ones.
  EXPECT_EQ(out.line_id, kUuidSid);
  // The published ref is created on request only, and seed_published was not set here.
  EXPECT_FALSE(ref_target(repo.get(), "refs/vornelith/sessions/" + kUuidSid + "/published"));
  // Creating a session also installs the guard hook in the store.
  EXPECT_TRUE(stdfs::exists(guard_hook::hooks_dir(bare) / "reference-transaction"));

  git_oid meta_id = *ref_target(repo.get(), "refs/vornelith/sessions/" + kUuidSid + "/meta");
  EXPECT_EQ(out.meta_commit, environment::oid_to_hex(meta_id));
  auto c = commit(meta_id);
  EXPECT_EQ(git_commit_parentcount(c.get()), 0u);
  // created_at was not given, yet its label is still written, with a space and nothing after it.
  EXPECT_EQ(std::string(git_commit_message(c.get())),
            "session meta\n\nshort_sid: " + kUuidSid + "\nsession_id: " + kUuid + "\ncreated_at: \n");
  EXPECT_STREQ(git_commit_author(c.get())->name, "Vornelith");
  EXPECT_STREQ(git_commit_author(c.get())->email, "Vornelith@vornelith.local");
  SessionMeta m = SessionMeta::load(bare, kUuidSid);
  EXPECT_EQ(m.session_id, kUuid);
  // The issue decides the source although a branch was given as well.
  EXPECT_EQ(m.source, "issue:ISS-1");
  EXPECT_EQ(m.title, "Title");
  EXPECT_FALSE(m.migrated_at);

  // A second creation for the session refuses and moves nothing.
  git_oid line = *ref_target(repo.get(), "refs/vornelith/sessions/" + kUuidSid + "/lines/" + kUuidSid);
  // Moves the line one commit past its start, so that a second creation resetting it to the start
  // commit would be noticed.
  make_commit(repo.get(), {{"a", "later"}}, {line}, "refs/vornelith/sessions/" + kUuidSid + "/lines/" + kUuidSid);
  git_oid advanced = *ref_target(repo.get(), "refs/vornelith/sessions/" + kUuidSid + "/lines/" + kUuidSid);
  auto again = inputs("feat", "main");
  // Asks for something the first call did not create, so a refusal that comes too late would leave
  // a published ref for the check at the end to find.
  again.seed_published = true;
  try {
    session_create::mirror_session(bare, again);
    ADD_FAILURE();
  } catch (const session_create::Error& e) {
    EXPECT_EQ(e.kind(), session_create::Error::Kind::AlreadyInStore);
  }
  EXPECT_EQ(ref_target(repo.get(), "refs/vornelith/sessions/" + kUuidSid + "/lines/" + kUuidSid), advanced);
  EXPECT_EQ(ref_target(repo.get(), "refs/vornelith/sessions/" + kUuidSid + "/meta"), meta_id);
  EXPECT_FALSE(ref_target(repo.get(), "refs/vornelith/sessions/" + kUuidSid + "/published"));
}

TEST_F(SessionCreateTest, SourcesAuthorPublishedAndAFailingHook) {
  session_create::CreateInputs in = inputs("feat", std::nullopt);
  // All three origins are present at first, and each reset removes the strongest one. This shows
  // the order of precedence: pull request, issue, branch, then "new".
  in.pr_number = 42;
  in.issue_id = "I";
  EXPECT_EQ(session_create::launch_source(in), "pr:42");
  in.pr_number.reset();
  EXPECT_EQ(session_create::launch_source(in), "issue:I");
  in.issue_id.reset();
  EXPECT_EQ(session_create::launch_source(in), "branch:feat");
  in.branch_name.reset();
  EXPECT_EQ(session_create::launch_source(in), "new");

  // The hooks directory cannot be made: a warning, and every ref is still created.
  std::ofstream(bare / "hooks-file") << "x";
  // The hooks path now names an ordinary file, so no hook can be placed beneath it.
  ASSERT_TRUE(testing::git({"--git-dir", bare.string(), "config", "core.hooksPath", "hooks-file"}).success());
  session_create::CreateInputs p = inputs(std::nullopt, "main");
  p.session_id = "not a uuid";
  // The literal is split because a hex escape takes every hex digit that follows: the final "e"
  // would otherwise be read as part of the escape.
  p.author_name = "Jane Q. D\xc3\xb6" "e";
  p.seed_published = true;
  p.created_at = "2024-01-02T03:04:05+00:00";
  p.pr_number = 9;
  testing::LogCapture logs;
  auto out = session_create::mirror_session(bare, p);
  EXPECT_TRUE(logs.contains("ruzorivuv session_create: failed to install reference-transaction hook in"));
  std::string sid = short_sid_from_uuid("not a uuid");
  EXPECT_EQ(out.short_sid, sid);
  EXPECT_EQ(out.line_id, short_sid_from_uuid("not a uuid:initial"));
  EXPECT_NE(out.line_id, sid);
  // The published ref starts at the same commit as the line.
  EXPECT_EQ(ref_target(repo.get(), "refs/vornelith/sessions/" + sid + "/published"), local_main);
  EXPECT_EQ(ref_target(repo.get(), "refs/vornelith/sessions/" + sid + "/lines/" + out.line_id), local_main);
  auto c = commit(*ref_target(repo.get(), "refs/vornelith/sessions/" + sid + "/meta"));
  EXPECT_STREQ(git_commit_author(c.get())->name, "Jane Q. D\xc3\xb6" "e");
  // The address is built from the name: spaces become hyphens, the dot stays, and the two bytes of
  // the accented letter give a single hyphen, so "D\xc3\xb6" "e" ends as "D-e".
  EXPECT_STREQ(git_commit_author(c.get())->email, "Jane-Q.-D-e@vornelith.local");
  // Compares everything from the label to the end of the message, so it also shows that created_at
  // is the last line. The given time is copied unchanged, here and into the record below.
  EXPECT_EQ(std::string(git_commit_message(c.get())).substr(std::string(git_commit_message(c.get())).find("created_at")),
            "created_at: 2024-01-02T03:04:05+00:00\n");
  SessionMeta m = SessionMeta::load(bare, sid);
  EXPECT_EQ(m.source, "pr:9");
  EXPECT_EQ(m.pr_number, 9u);
  EXPECT_EQ(m.created_at, "2024-01-02T03:04:05+00:00");
}

}  // namespace
}  // namespace vornelith::ruzorivuv
