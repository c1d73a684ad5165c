// Tool server environment values: sealing under the vault-derived key (and reading values sealed
// under the machine identifier by an earlier release), `${NAME}` references and server names.
#include "agent_setup/mcp_server_sync.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::agent_setup {
namespace {

// Checks the sealing of tool server environment values, the replacement of `${NAME}` references
// and the clean-up of server names. The sealing tests share this fixture, whose vault is installed
// as the process-wide default and backed by a key file in a temp directory. The destructor body
// takes the vault away before the directory member is destroyed, so no later test finds a default
// vault whose directory is gone.
struct Sealing : ::testing::Test {
  testing::TempDir dir;
  Sealing() { secrets::set_default_vault(std::make_shared<secrets::Vault>(dir / "secret.key")); }
  ~Sealing() override { secrets::set_default_vault(nullptr); }
};

// Turns the outcome into text, so an unexpected success shows up as "(opened)" in the failed
// comparison instead of passing unnoticed.
std::string failure_of(std::string_view sealed) {
  try {
    decrypt_env_vars(sealed);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(opened)";
}

TEST_F(Sealing, RoundTripFreshNonceAndSizes) {
  const std::vector<McpEnvVarValue> values{{"API_KEY", "s3cr3t", true}, {"URL", "${BASE}/v1", false}};
  const std::string a = encrypt_env_vars(values), b = encrypt_env_vars(values);
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_env_vars(a), values);
  EXPECT_EQ(decrypt_env_vars(b), values);
  // An empty list still seals its two-byte text `[]`. Forty characters of padded base64 hold at
  // most 30 bytes, which leaves room for 28 bytes around the text.
  EXPECT_EQ(encrypt_env_vars({}).size(), 40u);
  // The plaintext is the compact list with its keys in order; not the machine identifier's key.
  auto blob = *base64_decode(a);
  EXPECT_EQ(decrypt_payload(env_vars_key_material(), blob),
            R"([{"name":"API_KEY","value":"s3cr3t","isSecret":true},{"name":"URL","value":"${BASE}/v1","isSecret":false}])");
  EXPECT_THROW(decrypt_payload(get_machine_id(), blob), std::runtime_error);
}

TEST_F(Sealing, DamagedTextsGiveTheirMessages) {
  const std::string sealed = encrypt_env_vars({{"A", "1", false}});
  const std::string blob = *base64_decode(sealed);
  // Picks bytes at the front, on both sides of offset 12 and at the very end, so a change at any
  // of these places must be noticed.
  for (size_t byte : {size_t{0}, size_t{11}, size_t{12}, blob.size() - 1}) {
    std::string flipped = blob;
    flipped[byte] ^= 0x01;
    EXPECT_EQ(failure_of(base64_encode(flipped)), "Decryption failed (wrong machine or tampered data)") << byte;
  }
  // Eleven bytes are rejected by length alone; the 20 bytes below pass that check and fail only
  // when decrypted.
  EXPECT_EQ(failure_of(base64_encode(blob.substr(0, 11))), "Encrypted blob too short");
  EXPECT_EQ(failure_of(base64_encode(blob.substr(0, 20))), "Decryption failed (wrong machine or tampered data)");
  // Four bytes encode to eight characters ending in `==`; dropping one leaves seven, which is not
  // valid padded base64.
  std::string unpadded = base64_encode("abcd");
  unpadded.pop_back();
  EXPECT_TRUE(failure_of(unpadded).starts_with("Failed to decode base64: ")) << failure_of(unpadded);
  // Sealed with the right key, so decryption succeeds and the error comes from reading the list.
  const std::string no_flag = base64_encode(encrypt_payload(env_vars_key_material(), R"([{"name":"A","value":"1"}])"));
  EXPECT_NE(failure_of(no_flag).find("missing field `isSecret`"), std::string::npos) << failure_of(no_flag);
}

TEST_F(Sealing, ValuesSealedUnderTheMachineIdentifierStillOpen) {
  const std::string legacy =
      base64_encode(encrypt_payload(get_machine_id(), R"([{"name":"TOKEN","value":"old","isSecret":true}])"));
  EXPECT_EQ(decrypt_env_vars(legacy), (std::vector<McpEnvVarValue>{{"TOKEN", "old", true}}));
  // The key is the digest of the material as given: case matters.
  EXPECT_EQ(decrypt_payload("id", encrypt_payload("id", "x")), "x");
  EXPECT_THROW(decrypt_payload("ID", encrypt_payload("id", "x")), std::runtime_error);
}

TEST(EnvReferences, OnlyTheBracedFormIsReplaced) {
  // Only A is set, so `${B}` gives nothing. An unclosed `${A` takes the rest of the text as the
  // name, and the space in `${ A}` belongs to the name, which is therefore unset.
  const EnvMap env{{"A", "1"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x${A}y", "x1y"}, {"x${B}y", "xy"}, {"$A", "$A"}, {"$${A}", "$1"}, {"${A", "1"},
      {"a$", "a$"},      {"${}", ""},      {"${A}${A}", "11"}, {"${ A}", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(resolve_env_references(value, env), want) << value;
}

// A run of other characters becomes one dash and outer dashes go: " (" in the first case gives
// "-", while ")!" at its end disappears. Only ASCII letters are lowercased, so "Ä" and "Ω" stay. A
// name without letters or digits ends up empty.
TEST(ServerNames, SanitisedToLettersDigitsAndSingleDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Server (v2)!", "my-server-v2"},
      {"Straße_API", "straße-api"},
      {"--x--", "x"},
      {"vornelith-custom/my-server", "vornelith-custom-my-server"},
      {"!!!", ""},
      {"ÄBC Ω9", "Äbc-Ω9"},
      {"٣ servers", "٣-servers"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(sanitize_server_name(name), want) << name;
}

}  // namespace
}  // namespace vornelith::agent_setup
