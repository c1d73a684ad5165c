#include "ruzorivuv/recording_codec.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornelith::ruzorivuv::recording_codec {
namespace {

std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string zstd_frame(const std::string& plan) {
  std::string out(ZSTD_compressBound(plan.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), plan.data(), plan.size(), 3);
  out.resize(n);
  return out;
}

std::string chunk_of_plan(const std::string& plan) { return std::string(kChunkMagic) + zstd_frame(plan); }

// A zstd stream of `total` zero bytes, produced without holding them.
std::string zero_bomb(size_t total) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  std::string zeros(1 << 20, '\0'), out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (size_t done = 0; done < total; done += zeros.size()) {
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
      out.append(buf.data(), o.pos);
    }
  }
  for (;;) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    size_t left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    out.append(buf.data(), o.pos);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(c);
  return out;
}

TEST(RecordingCodec, CompactThenExpandGivesBackEveryInputExactly) {
  std::string big_header = "{\"version\": 2, \"width\": 80, \"height\": 24}\n";
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "[" + std::to_string(i) + ".5, \"o\", \"line " + std::to_string(i % 7) + "\"]\n";
  const std::string cases[] = {
      "",
      "a",
      "\n",
      "\n\n\n",
      "{\"version\": 2}",
      "{\"version\": 2}\n",
      big_header + "[0.1, \"o\", \"hi\"]\n[0.2, \"o\", \"hi\"]\n",
      big_header + "[0.1, \"o\", \"no final line break\"]",
      "[abc\n",
      "[,\"o\",\"x\"]\n",
      "plain text line\nanother\n",
      "[1,\r\n[2,\r\n",
      std::string("\0\x01\xff[\x00,\n", 7),
      "1234567",
      big_header + many,
  };
  for (const auto& input : cases) {
    std::string chunk = compact_recording_chunk(input);
    EXPECT_TRUE(is_compacted_chunk(chunk));
    EXPECT_EQ(expand_recording_chunk(chunk), input) << input.substr(0, 40);
  }
}

TEST(RecordingCodec, RepeatedPayloadsShareOneFrameAndRawInputPassesThrough) {
  std::string rec = "{\"v\":2}\n[1.0, \"o\", \"same\"]\n[2.0, \"o\", \"same\"]\n";
  // Header length, header, one frame, two events with their times as literals.
  std::string frame = ", \"o\", \"same\"]\n";
  std::string plan = u32(8) + "{\"v\":2}\n" + u32(1) + u32(frame.size()) + frame + u32(2) + '\x00' + u32(3) +
                     "1.0" + u32(0) + '\x00' + u32(3) + "2.0" + u32(0);
  EXPECT_EQ(expand_recording_chunk(chunk_of_plan(plan)), rec);
  std::string ours = compact_recording_chunk(rec);
  std::string decoded(ZSTD_getFrameContentSize(ours.data() + 8, ours.size() - 8), '\0');
  ZSTD_decompress(decoded.data(), decoded.size(), ours.data() + 8, ours.size() - 8);
  EXPECT_EQ(decoded, plan);

  for (std::string raw : {"", "x", "1234567", "{\"v\":2}\n[1, \"o\", \"a\"]\n"}) {
    EXPECT_EQ(expand_recording_chunk(raw), raw);
  }
}

TEST(RecordingCodec, MalformedPlansGiveTheirReasons) {
  struct Case {
    std::string plan;
    std::string reason;
  } cases[] = {
      {u32(0) + u32(3) + u32(1) + "a", "truncated compacted recording plan"},
      {u32(5) + "ab", "truncated compacted recording plan"},
      {u32(0) + u32(1) + u32(1) + "a" + u32(1) + '\x02' + u32(0), "unknown event kind"},
      {u32(0) + u32(1) + u32(1) + "a" + u32(1) + '\x01' + u32(1), "event references unknown frame"},
      {u32(0) + u32(1) + u32(1) + "a" + u32(2) + '\x01' + u32(0), "truncated compacted recording plan"},
      {u32(0) + u32(1) + u32(1) + "a" + u32(1) + '\x00' + u32(9) + "12", "truncated compacted recording plan"},
      {u32(0) + u32(2) + u32(1) + "a" + u32(0) + u32(1) + '\x01' + u32(1), "empty frame in the frame table"},
  };
  for (const auto& c : cases) {
    try {
      expand_recording_chunk(chunk_of_plan(c.plan));
      ADD_FAILURE() << "no error for " << c.reason;
    } catch (const RecordingCodecError& e) {
      EXPECT_EQ(e.kind(), RecordingCodecError::Kind::Malformed);
      EXPECT_EQ(std::string(e.what()), "malformed compacted recording chunk: " + c.reason);
    }
  }
  // Bytes after the last event are ignored; an event count of 0 gives the header alone.
  EXPECT_EQ(expand_recording_chunk(chunk_of_plan(u32(2) + "{\n" + u32(0) + u32(0) + "junk")), "{\n");
}

TEST(RecordingCodec, PayloadBlobsRoundTripAndDamageIsReported) {
  for (std::string content : {std::string(), std::string("{\"a\":1}\n"), std::string(100000, 'x')}) {
    std::string blob = compress_payload_blob(content);
    EXPECT_EQ(blob.substr(0, 8), kBlobMagic);
    EXPECT_EQ(decode_payload_blob(blob), content);
  }
  // Content that is not a blob (7 bytes, or no magic) is the content itself.
  EXPECT_EQ(decode_payload_blob("VLRGZS\x01"), "VLRGZS\x01");
  EXPECT_EQ(decode_payload_blob("plain\n"), "plain\n");

  std::string damaged = std::string(kBlobMagic) + "this is not a zstd frame";
  std::string flipped = compress_payload_blob(std::string(5000, 'y') + "tail");
  flipped[flipped.size() - 6] ^= 0x55;
  std::string cut = compress_payload_blob(std::string(100000, 'z'));
  cut.resize(cut.size() / 2);
  for (const auto& bad : {damaged, flipped, cut}) {
    try {
      decode_payload_blob(bad);
      ADD_FAILURE() << "damaged blob decoded";
    } catch (const RecordingCodecError& e) {
      EXPECT_EQ(e.kind(), RecordingCodecError::Kind::Zstd);
      EXPECT_EQ(std::string(e.what()).rfind("zstd decode payload blob failed: ", 0), 0u) << e.what();
    }
  }
}

TEST(RecordingCodec, CutOrDamagedChunksAreReportedEvenWhenThePlanIsWhole) {
  std::string rec = "{\"v\":2}\n[1.0, \"o\", \"hello\"]\n[2.0, \"o\", \"world\"]\n";
  std::string chunk = compact_recording_chunk(rec);
  // The plan ends before the frame does: cutting the frame's last bytes (its checksum) or adding
  // bytes after it leaves every event readable, and must still fail.
  std::vector<std::string> bad;
  for (size_t cut = 1; cut <= 4; ++cut) bad.push_back(chunk.substr(0, chunk.size() - cut));
  bad.push_back(chunk + "junk");
  std::string flipped = chunk;
  flipped.back() ^= 0x01;
  bad.push_back(flipped);
  for (const auto& b : bad) {
    try {
      expand_recording_chunk(b);
      ADD_FAILURE() << "damaged chunk of " << b.size() << " bytes expanded";
    } catch (const RecordingCodecError& e) {
      EXPECT_EQ(e.kind(), RecordingCodecError::Kind::Zstd);
      EXPECT_EQ(std::string(e.what()).rfind("zstd decode recording plan failed: ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(expand_recording_chunk(chunk), rec);
}

// A chunk read from its file piece by piece, as the chunk writer proves what it stored: the
// expansion does not depend on where the pieces end, and a chunk cut or damaged is reported.
std::string expand_in_pieces(const std::string& chunk, size_t first, size_t piece) {
  size_t at = std::min(first, chunk.size());
  const Source more = [&]() -> std::string_view {
    const std::string_view next = std::string_view(chunk).substr(at, piece);
    at += next.size();
    return next;
  };
  std::string out;
  expand_recording_chunk_from(std::string_view(chunk).substr(0, at), more, kMaxDecodedBytes, [&](std::string_view p) {
    out.append(p);
    return true;
  });
  return out;
}

TEST(RecordingCodec, ChunksWrittenAndReadInPiecesAreTheChunksOfOneString) {
  std::string rec = "{\"version\": 2}\n";
  // Large enough for the compressor's worker threads.
  for (int i = 0; rec.size() < (12u << 20); ++i)
    rec += "[" + std::to_string(i) + ".5,\"o\",\"" + std::to_string(i * 7919 % 100003) + std::string(i % 90, 'z') + "\"]\n";
  for (const std::string& input : {std::string("{\"v\":2}\n[1.0, \"o\", \"same\"]\n"), rec}) {
    const std::string whole = compact_recording_chunk(input);
    std::string pieces;
    compact_recording_chunk_to(input, [&](std::string_view p) {
      pieces.append(p);
      return true;
    });
    EXPECT_EQ(pieces, whole);
    for (auto [first, piece] : {std::pair<size_t, size_t>{8, 1}, {9, 7}, {64, 4096}, {1 << 20, 1 << 20}}) {
      if (piece == 1 && whole.size() > (1u << 16)) continue;  // byte by byte only for the small one
      EXPECT_EQ(expand_in_pieces(whole, first, piece), input) << first << " " << piece;
    }
    EXPECT_THROW(expand_in_pieces(whole.substr(0, whole.size() - 3), 8, 4096), RecordingCodecError);
  }
  // Raw bytes, read in pieces, pass through as they are.
  EXPECT_EQ(expand_in_pieces("{\"v\":2}\n[1, \"o\", \"a\"]\n", 3, 5), "{\"v\":2}\n[1, \"o\", \"a\"]\n");
}

TEST(RecordingCodec, DecompressionBombsAreRefused) {
  // 200 MiB of zeros in a few kilobytes: refused at the 100 MiB cap without holding it.
  std::string blob = std::string(kBlobMagic) + zero_bomb(200u << 20);
  ASSERT_LT(blob.size(), 1u << 20);
  try {
    decode_payload_blob(blob);
    ADD_FAILURE() << "bomb decoded";
  } catch (const RecordingCodecError& e) {
    EXPECT_EQ(e.kind(), RecordingCodecError::Kind::TooLarge);
    EXPECT_EQ(std::string(e.what()), "decoded payload blob exceeds the limit of 104857600 bytes");
  }

  // A small plan whose events repeat one large frame: the expansion is capped too.
  std::string frame(1 << 16, 'f');
  std::string plan = u32(0) + u32(1) + u32(frame.size()) + frame + u32(4000);
  for (int i = 0; i < 4000; ++i) plan += '\x01' + u32(0);
  try {
    expand_recording_chunk(chunk_of_plan(plan));
    ADD_FAILURE() << "bomb expanded";
  } catch (const RecordingCodecError& e) {
    EXPECT_EQ(e.kind(), RecordingCodecError::Kind::TooLarge);
  }
  // The same plan under a limit it fits.
  EXPECT_EQ(expand_recording_chunk(chunk_of_plan(plan), 300u << 20).size(), 4000u * frame.size());

  // An empty frame repeated by the plan would cost work without output: refused before any event.
  std::string empty_frame_plan = u32(0) + u32(1) + u32(0) + u32(167'000'000);
  for (int i = 0; i < 100'000; ++i) empty_frame_plan += '\x01' + u32(0);
  size_t handed_on = 0;
  try {
    expand_recording_chunk_to(chunk_of_plan(empty_frame_plan), kMaxDecodedBytes, [&](std::string_view piece) {
      handed_on += piece.size();
      return true;
    });
    ADD_FAILURE() << "empty frame expanded";
  } catch (const RecordingCodecError& e) {
    EXPECT_EQ(e.kind(), RecordingCodecError::Kind::Malformed);
    EXPECT_EQ(std::string(e.what()), "malformed compacted recording chunk: empty frame in the frame table");
  }
  EXPECT_EQ(handed_on, 0u);

  // A forged frame count cannot make the decoder reserve memory.
  std::string forged = u32(0) + u32(0xFFFFFFF0u);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(forged.size()) + 64, '\0');
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  size_t n = ZSTD_compress2(c, out.data(), out.size(), forged.data(), forged.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  EXPECT_THROW(expand_recording_chunk(std::string(kChunkMagic) + out), RecordingCodecError);
}

}  // namespace
}  // namespace vornelith::ruzorivuv::recording_codec
