#include <limits>

#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/siphash.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vornelith {
namespace {

TEST(HashTest, Sha256HexOfKnownInputs) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, Base64RoundTripsAndRefusesBadPadding) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v!g==", "Zg=a"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(HashTest, Base64FaultNamesWhatTheDecoderRefuses) {
  struct Case {
    const char* text;
    std::optional<std::string> fault;
  } cases[] = {
      {"", std::nullopt},
      {"Zm9vYg==", std::nullopt},
      {"Zm9v!g==", "Invalid symbol 33, offset 4."},
      {"Zg=a", "Invalid symbol 97, offset 3."},
      {"Zm9vY", "Invalid input length."},
      {"Zm9vYg=", "Invalid padding"},
      {"Zm9vY===", "Invalid padding"},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
      {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode_fault(c.text), c.fault);
    EXPECT_EQ(base64_decode(c.text).has_value(), !c.fault.has_value());
  }
}

TEST(HashTest, SipHashMatchesPublishedVectorsAndFeedsInPieces) {
  // SipHash-2-4 reference vectors: key 00..0f, messages "" and 00..0e.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  BasicSipHasher<2, 4> empty(k0, k1);
  EXPECT_EQ(empty.finish(), 0x726fdb47dd0e0e31ULL);
  BasicSipHasher<2, 4> fifteen(k0, k1);
  for (int i = 0; i < 15; ++i) fifteen.write_byte(static_cast<uint8_t>(i));
  EXPECT_EQ(fifteen.finish(), 0xa129ca6149be45e5ULL);

  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
  // Pieces of any size give the one-shot hash, across the 8-byte blocks; finish() leaves the
  // hasher as it was.
  const std::string text = "the quick brown fox jumps over the lazy dog";
  for (size_t cut = 0; cut <= text.size(); cut += 3) {
    SipHasher13 h;
    h.write(std::string_view(text).substr(0, cut));
    (void)h.finish();
    h.write(std::string_view(text).substr(cut));
    EXPECT_EQ(h.finish(), siphash13(text)) << cut;
  }
  EXPECT_NE(siphash13("a"), siphash13(std::string_view("a\0", 2)));
  EXPECT_NE(siphash13("abc", 1, 0), siphash13("abc"));
}

TEST(IdsTest, UuidV4FormAndStrictParse) {
  auto id = new_uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, format_uuid(*parse_uuid(id)));
  EXPECT_NE(new_uuid_v4(), id);
  for (const char* bad : {"", "not-a-uuid", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400g",
                          "{123e4567-e89b-12d3-a456-426614174000}"})
    EXPECT_FALSE(is_uuid(bad)) << bad;
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-426614174000"));
}

TEST(IdsTest, UuidAnyFormAcceptsCommonSpellingsOnly) {
  const auto expected = parse_uuid("123e4567-e89b-12d3-a456-426614174000");
  for (const char* good : {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
                           "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000"})
    EXPECT_EQ(parse_uuid_any_form(good), expected) << good;
  for (const char* bad : {"", "abc", " 123e4567-e89b-12d3-a456-426614174000", "{123e4567e89b12d3a456426614174000}",
                          "123e4567-e89b-12d3-a456-42661417400g", "URN:UUID:123e4567-e89b-12d3-a456-426614174000",
                          "123e4567e89b12d3a45642661417400"})
    EXPECT_FALSE(parse_uuid_any_form(bad)) << bad;
}

TEST(TimeTest, Rfc3339UsesPlusZeroOffsetAndMinimalFraction) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1700000000LL * 1000000000 + 120000000, "2023-11-14T22:13:20.120+00:00"},
      {1700000000LL * 1000000000 + 123456000, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000LL * 1000000000 + 123456789, "2023-11-14T22:13:20.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SystemTime t{std::chrono::nanoseconds(c.ns)};
    EXPECT_EQ(format_rfc3339(t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), t);
  }
  EXPECT_EQ(parse_rfc3339("2023-11-14T23:13:20+01:00"), parse_rfc3339("2023-11-14T22:13:20Z"));
  EXPECT_FALSE(parse_rfc3339("2023-11-14"));
  EXPECT_FALSE(parse_rfc3339("2023-11-14T22:13:20"));
  // Times that nanoseconds since 1970 cannot hold in 64 bits are refused, not wrapped round.
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775807Z"),
            SystemTime(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())));
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16.854775808Z"));
  EXPECT_FALSE(parse_rfc3339("1058-01-31T10:05:07Z"));
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z"));
}

TEST(Utf8Test, ValidityAndLossyDecoding) {
  EXPECT_TRUE(utf8::is_valid("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},        // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(utf8::is_valid(c.in));
    EXPECT_EQ(utf8::to_valid(c.in), c.out);
    // Characters counted in the raw bytes are the characters of the text as written out.
    EXPECT_EQ(utf8::char_count(c.in), utf8::char_count(c.out)) << c.in;
  }
  EXPECT_EQ(utf8::char_count("plain \xC3\xA9 \xF0\x9F\x98\x80"), 9u);
  EXPECT_EQ(utf8::char_at("a\xC3\xA9", 1).code_point, U'\u00E9');
  EXPECT_EQ(utf8::char_at("\xF0\x9F\x98\x80", 0).code_point, U'\U0001F600');
  EXPECT_EQ(utf8::char_at("\xE2\x82x", 0).length, 2u);
}

TEST(Utf8Test, UnicodeLowerCasing) {
  EXPECT_EQ(utf8::to_lower("FIX Bug"), "fix bug");
  EXPECT_EQ(utf8::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");        // ÉTÉ
  EXPECT_EQ(utf8::to_lower("\xCE\xA3\xCE\x99\xCE\xA3"), "\xCF\x83\xCE\xB9\xCF\x82");  // final sigma
  EXPECT_EQ(utf8::to_lower("A\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vornelith

#include "common/session_ids.hpp"

namespace vornelith {
namespace {

TEST(SessionIdsTest, ShortSidFromUuidAndCrockford) {
  EXPECT_EQ(encode_crockford13(0), "0000000000000");
  EXPECT_EQ(encode_crockford13(UINT64_MAX), "fzzzzzzzzzzzz");
  EXPECT_EQ(encode_crockford13(31), "000000000000z");
  // A hyphenated UUID gives its first 16 hex digits, in either case.
  EXPECT_EQ(short_sid_from_uuid("0123456789abcdef-0000-0000-0000"), encode_crockford13(0x0123456789abcdefULL));
  EXPECT_EQ(short_sid_from_uuid("01234567-89AB-CDEF-0000-000000000000"), encode_crockford13(0x0123456789abcdefULL));
  EXPECT_EQ(short_sid_from_uuid("ff"), encode_crockford13(0xff));
  EXPECT_EQ(short_sid_from_uuid("+ff"), encode_crockford13(0xff));
  // Not hex, a lone sign, or nothing at all: the SHA-256 of the whole text.
  for (std::string_view odd : {"session-xyz", "+", "-", "", "---"}) {
    auto d = sha256(odd);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
    EXPECT_EQ(short_sid_from_uuid(odd), encode_crockford13(v)) << odd;
  }
}

TEST(SessionIdsTest, IsShortSidAcceptsOnlyLowerCrockford) {
  EXPECT_TRUE(is_short_sid("0123456789abc"));
  EXPECT_TRUE(is_short_sid(short_sid_from_uuid(new_uuid_v4())));
  for (std::string_view bad : {"0123456789ab", "0123456789abcd", "0123456789abi", "0123456789abl", "0123456789abo",
                               "0123456789abu", "0123456789ABC"})
    EXPECT_FALSE(is_short_sid(bad)) << bad;
}

TEST(SessionIdsTest, DeterministicCliSessionUuid) {
  auto a = deterministic_cli_session_uuid("codex", "k1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, deterministic_cli_session_uuid("codex", "k1"));
  EXPECT_NE(a, deterministic_cli_session_uuid("claude-code", "k1"));
  EXPECT_NE(a, deterministic_cli_session_uuid("codex", "k2"));
  EXPECT_FALSE(deterministic_cli_session_uuid("opencode", "k1"));
  EXPECT_FALSE(deterministic_cli_session_uuid("Codex", "k1"));
  EXPECT_EQ((*a)[14], '4');
  auto d = sha256("vornelith-codex-cli-session:k1");
  EXPECT_EQ(a->substr(0, 8), hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 4)));
}

}  // namespace
}  // namespace vornelith
