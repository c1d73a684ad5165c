// Both stores through the one interface, and what only the file store promises: its file is 0600,
// holds no readable token, reads empty once removed, and survives a damaged or older file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/fs.hpp"
#include "common/secrets.hpp"
#include "quillon/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::quillon {
namespace {

using vornelith::testing::LogCapture;
using vornelith::testing::TempDir;

struct Stores {
  TempDir dir;
  std::shared_ptr<secrets::Vault> vault = std::make_shared<secrets::Vault>(dir.path() / "secret.key");
  std::filesystem::path file = dir.path() / "clerk-store";
  std::shared_ptr<FileStore> make_file() {
    return std::make_shared<FileStore>(file, [v = vault] { return v; });
  }
};

class StoreCases : public ::testing::TestWithParam<bool> {
 protected:
  Stores stores;
  std::shared_ptr<Store> store = GetParam() ? std::shared_ptr<Store>(stores.make_file())
                                            : std::shared_ptr<Store>(std::make_shared<DefaultStore>());
};

TEST_P(StoreCases, SetGetHasRemove) {
  EXPECT_FALSE(store->get("k"));
  EXPECT_FALSE(store->has("k"));
  EXPECT_FALSE(store->remove("k"));
  store->set("k", Json(1));
  store->set("k", Json{{"a", 2}});
  EXPECT_EQ(store->get("k"), (Json{{"a", 2}}));
  store->set("null", Json(nullptr));
  EXPECT_TRUE(store->has("null"));
  EXPECT_EQ(store->get("null"), Json(nullptr));
  EXPECT_TRUE(store->remove("k"));
  EXPECT_FALSE(store->remove("k"));
  EXPECT_TRUE(store->has("null"));
}

TEST_P(StoreCases, GetGivesACopy) {
  store->set("k", Json{{"a", 1}});
  auto v = store->get("k");
  (*v)["a"] = 5;
  EXPECT_EQ(store->get("k"), (Json{{"a", 1}}));
}

TEST_P(StoreCases, ConcurrentWritersLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) store->set("k" + std::to_string(t) + "_" + std::to_string(i), Json(i));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(store->get("k" + std::to_string(t) + "_" + std::to_string(i)), Json(i));
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreCases, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FileStore" : "DefaultStore"; });

TEST(FileStore, PrivateProtectedAndPersistent) {
  Stores s;
  auto store = s.make_file();
  store->set("ClerkFapi:authorization_header", Json("secret-session-token"));
  struct stat st {};
  ASSERT_EQ(::stat(s.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string raw = fs::read_file(s.file);
  EXPECT_TRUE(raw.starts_with("enc:v1:"));
  EXPECT_EQ(raw.find("secret-session-token"), std::string::npos);
  // Another store over the same file (the next run) reads it back.
  EXPECT_EQ(s.make_file()->get("ClerkFapi:authorization_header"), Json("secret-session-token"));
}

TEST(FileStore, RemovedFromOutsideReadsEmptyAtOnce) {
  Stores s;
  auto store = s.make_file();
  store->set("ClerkFapi:client", Json{{"id", "c1"}});
  std::filesystem::remove(s.file);  // what reset_clerk_store does
  EXPECT_FALSE(store->get("ClerkFapi:client"));
  store->set("ClerkFapi:environment", Json::object());
  EXPECT_FALSE(store->has("ClerkFapi:client"));
}

TEST(FileStore, EveryReadSeesWhatAnotherWriterLeft) {
  Stores s;
  auto a = s.make_file(), b = s.make_file();
  a->set("k", Json(1));
  EXPECT_EQ(b->get("k"), Json(1));
  b->set("k", Json(2));
  b->set("other", Json(3));
  EXPECT_EQ(a->get("k"), Json(2));
  a->set("third", Json(4));  // on top of b's entries, not a's older view
  EXPECT_EQ(b->get("other"), Json(3));
  EXPECT_EQ(b->get("third"), Json(4));
}

TEST(FileStore, AValueItAlreadyHoldsIsNotWrittenAgainUnlessTheFileWentAway) {
  Stores s;
  auto store = s.make_file();
  store->set("k", Json{{"a", 1}});
  const auto first = std::filesystem::last_write_time(s.file);
  std::filesystem::last_write_time(s.file, first - std::chrono::hours(1));
  const auto marked = std::filesystem::last_write_time(s.file);
  store->set("k", Json{{"a", 1}});
  EXPECT_EQ(std::filesystem::last_write_time(s.file), marked);
  store->set("k", Json{{"a", 2}});
  EXPECT_NE(std::filesystem::last_write_time(s.file), marked);
  std::filesystem::remove(s.file);
  store->set("k", Json{{"a", 2}});
  EXPECT_EQ(s.make_file()->get("k"), (Json{{"a", 2}}));
}

TEST(FileStore, AnOlderPlainFileReadsAndIsProtectedOnItsNextWrite) {
  Stores s;
  fs::atomic_write(s.file, R"({"ClerkFapi:authorization_header":"plain-token"})");
  auto store = s.make_file();
  EXPECT_EQ(store->get("ClerkFapi:authorization_header"), Json("plain-token"));
  store->set("other", Json(1));
  EXPECT_TRUE(fs::read_file(s.file).starts_with("enc:v1:"));
  EXPECT_EQ(store->get("ClerkFapi:authorization_header"), Json("plain-token"));
}

TEST(FileStore, UnreadableFilesReadEmptyWithOneWarning) {
  const std::string cases[] = {"not json", "[1,2]", "enc:v1:AAAA", "\"text\""};
  for (const auto& text : cases) {
    Stores s;
    fs::atomic_write(s.file, text);
    auto store = s.make_file();
    LogCapture log;
    EXPECT_FALSE(store->get("k")) << text;
    EXPECT_FALSE(store->has("k")) << text;
    size_t warnings = 0;
    for (const auto& line : log.lines()) warnings += line.find("cannot be read") != std::string::npos;
    EXPECT_EQ(warnings, 1u) << text;
    // A write starts over from empty.
    store->set("k", Json(2));
    EXPECT_EQ(store->get("k"), Json(2)) << text;
  }
}

TEST(FileStore, WithoutTheVaultNothingIsWrittenInTheClear) {
  TempDir dir;
  FileStore store(dir.path() / "clerk-store", [] { return std::shared_ptr<secrets::Vault>(); });
  LogCapture log;
  store.set("ClerkFapi:authorization_header", Json("tok"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "clerk-store"));
  EXPECT_TRUE(log.contains("not written"));
}

TEST(StoreFileText, OnlyAnObjectIsAStore) {
  EXPECT_EQ(parse_store_text(R"({"a":1})"), (Json{{"a", 1}}));
  for (const char* bad : {"", "[]", "1", "{", R"({"a":1,"a":2})"}) EXPECT_ANY_THROW(parse_store_text(bad)) << bad;
}

}  // namespace
}  // namespace vornelith::quillon
