// Recording chunk expansion: any stored bytes, and any recording plan in a well-formed frame,
// either expand within the output limit or fail with a RecordingCodecError; the streaming and
// the whole-string forms agree (the stored bytes handed over in pieces too); compacting any bytes
// (whole or in pieces) and expanding them gives the same bytes.

#include <zstd.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ruzorivuv/recording_codec.hpp"

using namespace vornelith;
namespace rc = vornelith::ruzorivuv::recording_codec;

namespace {

constexpr size_t kLimit = size_t{1} << 20;

void check_identity(std::string_view bytes) {
  const std::string chunk = rc::compact_recording_chunk(bytes);
  FUZZ_CHECK(rc::is_compacted_chunk(chunk), "a compacted chunk without its magic");
  std::string back;
  try {
    back = rc::expand_recording_chunk(chunk, kLimit);
  } catch (const rc::RecordingCodecError& e) {
    fuzz::fail(__FILE__, __LINE__, "a compacted chunk does not expand", e.what());
  }
  FUZZ_CHECK(back == bytes, "compact then expand changed the bytes");
  // The same bytes as two pieces (its lines, its header even, cut anywhere) compact alike.
  const size_t cut = bytes.empty() ? 0 : static_cast<size_t>(bytes[0]) % (bytes.size() + 1);
  std::string pieced;
  rc::compact_recording_chunk_to(rc::ChunkSource(bytes).part(bytes.substr(0, cut), cut, bytes.size()),
                                 [&](std::string_view piece) {
                                   pieced.append(piece);
                                   return true;
                                 });
  FUZZ_CHECK(pieced == chunk, "bytes in two pieces compact differently");
}

// The expansion of `bytes` handed over in pieces of `piece` bytes after a first of `first`, as
// a chunk read from its file; nullopt when refused.
std::optional<std::string> expand_in_pieces(std::string_view bytes, size_t first, size_t piece) {
  size_t at = std::min(first, bytes.size());
  const rc::Source more = [&] {
    const std::string_view next = bytes.substr(at, piece);
    at += next.size();
    return next;
  };
  std::string out;
  try {
    rc::expand_recording_chunk_from(bytes.substr(0, at), more, kLimit, [&](std::string_view p) {
      out.append(p);
      return true;
    });
  } catch (const rc::RecordingCodecError&) {
    return std::nullopt;
  }
  return out;
}

// The expansion, or nullopt when it is refused; the streaming forms agree.
std::optional<std::string> check_expand(std::string_view bytes) {
  std::string whole;
  try {
    whole = rc::expand_recording_chunk(bytes, kLimit);
  } catch (const rc::RecordingCodecError&) {
    FUZZ_CHECK(!expand_in_pieces(bytes, 8, 5), "the piecewise form expanded what the whole one refused");
    return std::nullopt;
  }
  FUZZ_CHECK(expand_in_pieces(bytes, 8, 5) == whole, "piecewise and whole expansions differ");
  FUZZ_CHECK(whole.size() <= kLimit || !rc::is_compacted_chunk(bytes), std::to_string(whole.size()));
  std::string streamed;
  bool done = false;
  try {
    done = rc::expand_recording_chunk_to(bytes, kLimit, [&](std::string_view piece) {
      streamed.append(piece);
      return true;
    });
  } catch (const rc::RecordingCodecError& e) {
    fuzz::fail(__FILE__, __LINE__, "the streaming form failed where the whole one did not", e.what());
  }
  FUZZ_CHECK(done && streamed == whole, "streamed and whole expansions differ");
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_expand(input);

  // The input as a plan inside a well-formed frame, which the fuzzer could hardly make itself.
  std::string plan(rc::kChunkMagic);
  plan.resize(plan.size() + ZSTD_compressBound(size));
  size_t n = ZSTD_compress(plan.data() + rc::kChunkMagic.size(), plan.size() - rc::kChunkMagic.size(), data, size, 1);
  FUZZ_CHECK(!ZSTD_isError(n), ZSTD_getErrorName(n));
  plan.resize(rc::kChunkMagic.size() + n);
  if (auto expanded = check_expand(plan)) check_identity(*expanded);

  check_identity(input);
  return 0;
}
