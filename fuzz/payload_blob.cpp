// Payload blob decompression: any stored bytes either decode within the limit or fail with a
// RecordingCodecError; the streaming and the whole-string forms agree, a sink that stops is
// obeyed, and every input compressed (by our encoder, or as any zstd frame behind the magic)
// decodes back to itself.

#include <zstd.h>

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ruzorivuv/recording_codec.hpp"

using namespace vornelith;
namespace rc = vornelith::ruzorivuv::recording_codec;

namespace {

// Small enough that a bomb costs little, large enough for every input this target is given.
constexpr size_t kLimit = size_t{1} << 20;

void check_decode(std::string_view bytes) {
  std::string whole;
  try {
    whole = rc::decode_payload_blob(bytes, kLimit);
  } catch (const rc::RecordingCodecError&) {
    return;
  }
  FUZZ_CHECK(whole.size() <= kLimit || !rc::is_compressed_blob(bytes), std::to_string(whole.size()));
  std::string streamed;
  bool done = false;
  try {
    done = rc::decode_payload_blob_to(bytes, kLimit, [&](std::string_view piece) {
      FUZZ_CHECK(!piece.empty(), "an empty piece handed on");
      streamed.append(piece);
      return true;
    });
  } catch (const rc::RecordingCodecError& e) {
    fuzz::fail(__FILE__, __LINE__, "the streaming form failed where the whole one did not", e.what());
  }
  FUZZ_CHECK(done && streamed == whole, "streamed and whole decodings differ");

  size_t calls = 0;
  done = rc::decode_payload_blob_to(bytes, kLimit, [&](std::string_view) { return ++calls > 1; });
  FUZZ_CHECK(done == (calls != 1), "a sink that stopped was not obeyed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decode(input);

  // The input as the content of a zstd frame made elsewhere (level 1, no checksum).
  std::string foreign(rc::kBlobMagic);
  foreign.resize(foreign.size() + ZSTD_compressBound(size));
  size_t n = ZSTD_compress(foreign.data() + rc::kBlobMagic.size(), foreign.size() - rc::kBlobMagic.size(), data, size, 1);
  FUZZ_CHECK(!ZSTD_isError(n), ZSTD_getErrorName(n));
  foreign.resize(rc::kBlobMagic.size() + n);
  FUZZ_CHECK(rc::decode_payload_blob(foreign, kLimit) == input, "a foreign frame decodes to other bytes");

  const std::string blob = rc::compress_payload_blob(input);
  FUZZ_CHECK(rc::is_compressed_blob(blob), "our blob lacks its magic");
  FUZZ_CHECK(rc::decode_payload_blob(blob, kLimit) == input, "our blob decodes to other bytes");
  check_decode(blob);
  return 0;
}
