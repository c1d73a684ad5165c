#pragma once
// The two encodings of stored chunks: the compressed payload blob (a zstd frame behind an 8-byte
// magic, for history chunks) and the compacted recording chunk (an asciicast text turned into a
// plan that stores each distinct event payload once, then zstd). Both are recognised by their
// magic, so chunks stored raw by older versions still read. Pure: bytes in, bytes out.
//
// Payloads arrive from other devices, so every decoder is bounded: the decoded size may not exceed
// `max_output` and the work spent on a plan is bounded by it too (no decompression bombs).

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::recording_codec {

inline constexpr std::string_view kBlobMagic{"VLRGZS\x01\x01", 8};
inline constexpr std::string_view kChunkMagic{"VLRCAST\x01", 8};
inline constexpr int kZstdLevel = 9;
// No stored chunk decodes to more than this: the writers keep every raw chunk within 100 MiB.
inline constexpr size_t kMaxDecodedBytes = 104'857'600;

class RecordingCodecError : public std::runtime_error {
 public:
  enum class Kind { Zstd, Malformed, TooLarge };
  RecordingCodecError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  // "zstd {operation} failed: {cause}"
  static RecordingCodecError zstd(std::string_view operation, std::string_view cause);
  // "malformed compacted recording chunk: {reason}"
  static RecordingCodecError malformed(std::string_view reason);
  // "{what} exceeds the limit of {limit} bytes"
  static RecordingCodecError too_large(std::string_view what, size_t limit);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

inline bool is_compressed_blob(std::string_view bytes) { return bytes.substr(0, 8) == kBlobMagic; }
inline bool is_compacted_chunk(std::string_view bytes) { return bytes.substr(0, 8) == kChunkMagic; }

// The magic, then one zstd frame (level 9) of the whole input.
std::string compress_payload_blob(std::string_view bytes);
// A compressed blob is decompressed (failure: zstd "decode payload blob"); anything else is
// returned as it is (stored raw).
std::string decode_payload_blob(std::string_view bytes, size_t max_output = kMaxDecodedBytes);

// The magic, then one zstd frame (level 9) of the recording plan of the input. Exact for any input.
std::string compact_recording_chunk(std::string_view bytes);
// A compacted chunk is expanded; anything else (a raw recording, inputs of 0 to 7 bytes) is
// returned unchanged. A plan whose frame table holds an empty frame is malformed (the encoder
// never writes one), so every event adds at least one byte and `max_output` bounds their number.
std::string expand_recording_chunk(std::string_view bytes, size_t max_output = kMaxDecodedBytes);

// Streaming forms: the decoded bytes go to `sink` piece by piece instead of into one string. The
// sink returns false to stop early (then the function returns false); true when all was handed on.
using Sink = std::function<bool(std::string_view)>;
bool decode_payload_blob_to(std::string_view bytes, size_t max_output, const Sink& sink);
bool expand_recording_chunk_to(std::string_view bytes, size_t max_output, const Sink& sink);
// The compacted chunk handed to `sink` piece by piece (its return value is not looked at): the
// same bytes as compact_recording_chunk, never held whole.
void compact_recording_chunk_to(std::string_view bytes, const Sink& sink);
// The stored bytes read piece by piece: `first`, then what `more` gives until it gives an empty
// piece (a file read in pieces, never held whole); `first` holds at least the 8-byte magic of a
// compacted chunk, or the chunk is taken as raw.
using Source = std::function<std::string_view()>;
bool expand_recording_chunk_from(std::string_view first, const Source& more, size_t max_output, const Sink& sink);

}  // namespace vornelith::ruzorivuv::recording_codec
