#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "common/hash.hpp"
#include "sharing/crypto.hpp"
#include "sharing/invite.hpp"

namespace vornelith::sharing {
namespace {

std::string fixed_token() {
  std::string t;
  for (int i = 0; i < 32; ++i) t.push_back(static_cast<char>(i));
  return t;
}

TEST(SharingCrypto, FixedTokenGivesThePinnedKeyAndItsHashIsOfTheRawBytes) {
  auto key = derive_session_key(fixed_token());
  EXPECT_EQ(hex_encode(key->bytes()), "b8457eeb5c206104790bb342afee6c220006d1d8ff89716ad58b24a056900ea7");
  EXPECT_EQ(token_hash(fixed_token()), "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
  EXPECT_NE(token_hash(fixed_token()), sha256_hex(hex_encode(fixed_token())));
}

TEST(SharingCrypto, SealedBlobsOpenOnlyWhole) {
  auto key = derive_session_key(fixed_token());
  auto other = derive_session_key(std::string(32, 'x'));
  struct Case {
    const char* name;
    std::string blob;
    const char* error;
  };
  std::string sealed = encrypt(*key, "hello");
  std::string flipped = sealed;
  flipped[14] ^= 0x01;
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  const std::vector<Case> cases = {
      {"27 bytes", std::string(27, 'a'), "Encrypted blob too short"},
      {"28 arbitrary bytes", std::string(28, 'a'), "Decryption failed"},
      {"a flipped ciphertext bit", flipped, "Decryption failed"},
      {"a flipped tag bit", flipped_tag, "Decryption failed"},
      {"the wrong key", encrypt(*other, "hello"), "Decryption failed"},
      {"truncated", sealed.substr(0, sealed.size() - 1), "Decryption failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decrypt(*key, c.blob);
      ADD_FAILURE() << "opened";
    } catch (const CryptoError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(decrypt(*key, sealed), "hello");
}

TEST(SharingCrypto, LengthsOfBlobsAndFrames) {
  auto key = derive_session_key(fixed_token());
  std::string empty = encrypt(*key, "");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(decrypt(*key, empty), "");
  std::string typed = encrypt_binary_frame(*key, kFrameTerminal, "");
  EXPECT_EQ(typed.size(), 29u);
  EXPECT_EQ(typed[0], 1);
  // Fresh nonce per seal: the same plaintext never seals the same way.
  std::string a = encrypt(*key, "same"), b = encrypt(*key, "same");
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt(*key, a), decrypt(*key, b));
  std::string whole = encrypt_whole(*key, kKindScreen, "screen");
  EXPECT_EQ(whole.size(), 1 + 6 + 28u);
  EXPECT_EQ(decrypt(*key, whole), "\x02screen");
  std::string addressed = guest_addressed_frame("g1", "inner");
  EXPECT_EQ(addressed, std::string("\x03\x00\x00\x00\x02g1inner", 12));
}

// Nonces are drawn ahead in pools; no two seals may share one: not past a pool's refill, not
// between threads, not between a process and the child it forks after sealing.
TEST(SharingCrypto, NoncesNeverRepeat) {
  auto key = derive_session_key(fixed_token());
  auto nonce = [&] { return encrypt(*key, "k").substr(0, kNonceLen); };
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(seen.insert(nonce()).second) << "seal " << i;
  std::string other_thread;
  std::thread([&] { other_thread = nonce(); }).join();
  EXPECT_TRUE(seen.insert(other_thread).second);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string n = nonce();
    _exit(write(pipe_fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string from_child(kNonceLen, '\0');
  EXPECT_EQ(read(pipe_fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(kNonceLen));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(from_child, nonce());
}

TEST(SharingCrypto, ControlTextMustBeUtf8) {
  auto key = derive_session_key(fixed_token());
  EXPECT_EQ(decrypt_control(*key, encrypt(*key, R"({"type":"PtyExit"})")), R"({"type":"PtyExit"})");
  try {
    decrypt_control(*key, encrypt(*key, "\xff\xfe"));
    ADD_FAILURE();
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 in decrypted control message");
  }
}

TEST(SharingInvite, CodesUseTheAlphabetAndTokensDecodeStrictly) {
  const std::regex pattern("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string code = generate_invite_code();
    ASSERT_TRUE(std::regex_match(code, pattern)) << code;
    EXPECT_TRUE(is_invite_code(code));
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 490u);
  for (const char* bad : {"ABCD-EFG", "ABCD-EFGI", "abcd-efgh", "ABCD_EFGH", "ABCD-EFG1", "ABCD-EFGH&x=1", ""})
    EXPECT_FALSE(is_invite_code(bad)) << bad;

  const std::string hex = hex_encode(fixed_token());
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_invite_token(hex), fixed_token());
  EXPECT_EQ(decode_invite_token(upper), fixed_token());
  struct Case {
    std::string token;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{hex.substr(0, 62), "Invite token must be 32 bytes"},
                                         {hex + "00", "Invite token must be 32 bytes"},
                                         {hex.substr(0, 63), "Invalid invite token hex: "},
                                         {"zz" + hex.substr(2), "Invalid invite token hex: "}}) {
    try {
      decode_invite_token(c.token);
      ADD_FAILURE() << c.token;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace vornelith::sharing
