// Storage providers: creation defaults, the three-statement update with its clearable columns,
// the input decoders (which fail before anything is written), and the links from accounts.

#include "db/storage_providers.hpp"

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "rows_fixture.hpp"

namespace vornelith::db {
namespace {

using testing::error_text_of;

// A valid input shared by the tests. It leaves out url_expiry_hours and public_url_base so that
// their defaults can be observed.
constexpr const char* kCreateJson =
    R"({"label":"Media","endpoint":"https://s3.example.invalid","region":"eu-1","bucket":"media",)"
    R"("access_key":"AKIA1","secret_key":"sk1","path_prefix":"uploads/"})";

struct Storage : testing::RowsDb {
  // Reads the column as it is stored, without the conversion that get_storage_provider applies;
  // the check on the encoded secret depends on this. A missing row and a NULL both give nullopt.
  std::optional<std::string> column(const std::string& name, const std::string& id) const {
    return db.query_value<std::optional<std::string>>("SELECT " + name + " FROM storage_providers WHERE id = ?1", id)
        .value_or(std::nullopt);
  }
  // COUNT returns a row even for an empty table, so the dereference holds.
  int64_t count() const { return *db.query_value<int64_t>("SELECT COUNT(*) FROM storage_providers"); }
};

TEST_F(Storage, CreateStoresS3AndTheDefaultExpiry) {
  auto created = create_storage_provider(db, codec::from_json_text<CreateStorageProvider>(kCreateJson));
  EXPECT_TRUE(is_uuid(created.id));
  auto p = *get_storage_provider(db, created.id);
  EXPECT_EQ(p.provider_type, "s3");
  // The input names no expiry, so this is the default: 168 hours, or seven days.
  EXPECT_EQ(p.url_expiry_hours, 168);
  EXPECT_EQ(p.label, "Media");
  EXPECT_EQ(p.access_key, "AKIA1");
  EXPECT_EQ(p.secret_key, "sk1");
  EXPECT_EQ(p.path_prefix, "uploads/");
  EXPECT_FALSE(p.public_url_base);
  // Both times must be equal at creation, which lets other tests recognise a row that was never
  // updated.
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(p.created_at, created.created_at);
  // The record returned by the create call carries the secret in readable form, like the one read
  // back.
  EXPECT_EQ(created.secret_key, "sk1");

  // Three decoding rules at once: a given expiry of 24 replaces the default, null is accepted for
  // an optional field, and an unknown key is ignored.
  auto input = codec::from_json_text<CreateStorageProvider>(
      R"({"label":"Archive","endpoint":"e","region":"r","bucket":"b","access_key":"a","secret_key":"s",)"
      R"("url_expiry_hours":24,"public_url_base":null,"unknown":1})");
  EXPECT_EQ(get_storage_provider(db, create_storage_provider(db, input).id)->url_expiry_hours, 24);

  std::vector<std::string> labels;
  for (const auto& row : list_storage_providers(db)) labels.push_back(row.label);
  // Archive was created second but is listed first, so the list does not follow creation order.
  EXPECT_EQ(labels, (std::vector<std::string>{"Archive", "Media"}));
  EXPECT_FALSE(get_storage_provider(db, "missing"));
}

TEST_F(Storage, UpdateChangesOnlyWhatIsGiven) {
  const std::string id = create_storage_provider(db, codec::from_json_text<CreateStorageProvider>(kCreateJson)).id;
  // 'before' can never be a real time, so any stamp is noticed. The public URL is filled in to see
  // whether an update that omits it leaves it alone.
  db.execute("UPDATE storage_providers SET updated_at = 'before', public_url_base = 'https://cdn'");

  update_storage_provider(db, id, codec::from_json_text<UpdateStorageProvider>(R"({"url_expiry_hours":48})"));
  auto p = *get_storage_provider(db, id);
  EXPECT_EQ(p.url_expiry_hours, 48);
  EXPECT_NE(p.updated_at, "before");
  EXPECT_EQ(p.label, "Media");
  EXPECT_EQ(p.access_key, "AKIA1");
  EXPECT_EQ(p.path_prefix, "uploads/");
  EXPECT_EQ(p.public_url_base, "https://cdn");

  // JSON null leaves the clearable columns; only a caller inside the program clears one.
  update_storage_provider(db, id,
                          codec::from_json_text<UpdateStorageProvider>(
                              R"({"path_prefix":null,"public_url_base":"https://cdn2","secret_key":"sk2"})"));
  p = *get_storage_provider(db, id);
  // The null in the JSON counted as "not given", so the prefix from creation is still there.
  EXPECT_EQ(p.path_prefix, "uploads/");
  EXPECT_EQ(p.public_url_base, "https://cdn2");
  EXPECT_EQ(p.secret_key, "sk2");
  // The stored secret begins with the marker enc:v1:, while the line above reads it back as sk2:
  // the encoding is undone on reading.
  EXPECT_EQ(column("secret_key", id)->rfind("enc:v1:", 0), 0u);

  // This field is an optional inside an optional. An empty outer one means "leave the column",
  // while a filled outer one holding an empty inner one means "set it to NULL".
  UpdateStorageProvider clear;
  clear.path_prefix = std::optional<std::string>{};
  update_storage_provider(db, id, clear);
  p = *get_storage_provider(db, id);
  EXPECT_FALSE(p.path_prefix);
  // Clearing the prefix does not clear the other clearable column, whose outer optional is still
  // empty.
  EXPECT_EQ(p.public_url_base, "https://cdn2");

  // Nothing given still stamps the time; a missing row is no error.
  db.execute("UPDATE storage_providers SET updated_at = 'before'");
  update_storage_provider(db, id, {});
  EXPECT_NE(column("updated_at", id), "before");
  update_storage_provider(db, "missing", codec::from_json_text<UpdateStorageProvider>(R"({"label":"x"})"));
  // Updating an id that does not exist must not insert a row for it.
  EXPECT_EQ(count(), 1);
}

TEST_F(Storage, BadInputFailsNamingTheKeyAndWritesNothing) {
  // The column is how far the decoder had read. A missing field is noticed at the closing brace,
  // character 76 of the first text. A duplicate is noticed once the second key is read, at 62,
  // before its value. A wrong type is noticed at the end of the value, so the null ends at 88.
  const std::pair<const char*, const char*> create_cases[] = {
      {R"({"endpoint":"e","region":"r","bucket":"b","access_key":"a","secret_key":"s"})",
       "missing field `label` at line 1 column 76"},
      {R"({"label":"l","endpoint":"e","region":"r","bucket":"b","bucket":"c","access_key":"a","secret_key":"s"})",
       "duplicate field `bucket` at line 1 column 62"},
      {R"({"label":"l","endpoint":"e","region":"r","bucket":"b","access_key":"a","secret_key":null})",
       "secret_key: invalid type: null, expected a string at line 1 column 88"},
      {R"({"label":"l","endpoint":"e","region":"r","bucket":"b","access_key":"a","secret_key":"s","url_expiry_hours":"24"})",
       "url_expiry_hours: invalid type: string \"24\", expected i64 at line 1 column 111"},
  };
  for (const auto& [json, message] : create_cases) {
    EXPECT_EQ(testing::decode_failure<CreateStorageProvider>(json), message) << json;
  }
  const std::string id = create_storage_provider(db, codec::from_json_text<CreateStorageProvider>(kCreateJson)).id;
  // A null still counts as the key being present: the second path_prefix is refused at column 32,
  // right after its name and before the null is read.
  const std::pair<const char*, const char*> update_cases[] = {
      {R"({"label":"a","label":"b"})", "duplicate field `label` at line 1 column 20"},
      {R"({"path_prefix":"a","path_prefix":null})", "duplicate field `path_prefix` at line 1 column 32"},
      {R"({"url_expiry_hours":1.5})",
       "url_expiry_hours: invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {R"({"public_url_base":7})", "public_url_base: invalid type: integer `7`, expected a string at line 1 column 20"},
  };
  for (const auto& [json, message] : update_cases) {
    EXPECT_EQ(testing::decode_failure<UpdateStorageProvider>(json), message) << json;
  }
  // The one row comes from the valid input; none of the refused ones added another.
  EXPECT_EQ(count(), 1);
  auto p = *get_storage_provider(db, id);
  EXPECT_EQ(p.label, "Media");
  EXPECT_EQ(p.path_prefix, "uploads/");
  // Equal times show that no update has stamped the row since it was created.
  EXPECT_EQ(p.created_at, p.updated_at);
}

TEST_F(Storage, AccountLinksAndDeletion) {
  const std::string id = create_storage_provider(db, codec::from_json_text<CreateStorageProvider>(kCreateJson)).id;
  // The three accounts give the link query one match on each of two hosts, plus one that belongs
  // elsewhere.
  create_forge_token(db, {"t1", "github.com", "github", "tok1", "Work", {}, {}, {}});
  create_forge_token(db, {"t2", "gitlab.com", "gitlab", "tok2", {}, {}, {}, {}});
  create_forge_token(db, {"t3", "github.com", "github", "tok3", {}, {}, {}, {}});
  // t2 is linked before t1, so the expected result, t1 then t2, is not the order of linking.
  set_forge_token_storage_provider(db, "t2", id);
  set_forge_token_storage_provider(db, "t1", id);
  // No provider has this id. The link is accepted all the same, and t3 must stay out of the list
  // for the real one.
  set_forge_token_storage_provider(db, "t3", "another");

  auto linked = list_forge_tokens_for_storage_provider(db, id);
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].id, "t1");
  EXPECT_EQ(linked[0].token, "tok1");
  EXPECT_EQ(linked[1].id, "t2");
  EXPECT_TRUE(list_forge_tokens_for_storage_provider(db, "none").empty());

  db.execute("UPDATE forge_tokens SET updated_at = 'before'");
  // nullopt removes the link from t1 only, which leaves t2 as the single account found below.
  set_forge_token_storage_provider(db, "t1", std::nullopt);
  auto t1 = *get_forge_token(db, "t1");
  EXPECT_FALSE(t1.storage_provider_id);
  EXPECT_NE(t1.updated_at, "before");
  EXPECT_EQ(list_forge_tokens_for_storage_provider(db, id).size(), 1u);

  delete_storage_provider(db, id);
  // The repeated call finds nothing to delete and must not fail.
  delete_storage_provider(db, id);
  EXPECT_FALSE(get_storage_provider(db, id));
  EXPECT_EQ(get_forge_token(db, "t2")->storage_provider_id, id);  // a plain text, no foreign key
}

// Covers rows whose keys were stored as plain text, without the enc:v1: marker: they have to be
// returned unchanged instead of failing to decode.
TEST(StorageProviderRows, LegacyPlainKeysStillRead) {
  vornelith::testing::TempDir tmp;
  auto db = Database::open(tmp / "vornelith.db");
  db.migrate();
  // The row is inserted directly because create_storage_provider would not leave the keys in plain
  // form. Neither provider_type nor url_expiry_hours is named, yet they must read as s3 and 168.
  db.execute(
      "INSERT INTO storage_providers (id, label, endpoint, region, bucket, access_key, secret_key, created_at, "
      "updated_at) VALUES ('s', 'L', 'e', 'r', 'b', 'plain-access', 'plain-secret', 't', 't')");
  auto p = *get_storage_provider(db, "s");
  EXPECT_EQ(p.access_key, "plain-access");
  EXPECT_EQ(p.secret_key, "plain-secret");
  EXPECT_EQ(p.provider_type, "s3");
  EXPECT_EQ(p.url_expiry_hours, 168);
}

}  // namespace
}  // namespace vornelith::db
