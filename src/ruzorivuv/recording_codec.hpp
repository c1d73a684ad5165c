#pragma once
// The two encodings of stored chunks: the compressed payload blob (a zstd frame behind an 8-byte
// magic, for history chunks) and the compacted recording chunk (an asciicast text turned into a
// plan that stores each distinct event payload once, then zstd). Both are recognised by their
// magic, so chunks stored raw by older versions still read. Pure: bytes in, bytes out.
//
// Payloads arrive from other devices, so every decoder is bounded: the decoded size may not exceed
// `max_output` and the work spent on a plan is bounded by it too (no decompression bombs).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The bytes of a recording chunk where they lie: views of strings in memory and ranges of open
// files (read piece by piece with pread, never held whole), one after another. A checkpoint's
// chunk is the file its tape was cut into: tens of megabytes that only ever pass in pieces.
class ChunkSource {
 public:
  ChunkSource() = default;
  ChunkSource(std::string_view bytes);  // NOLINT(google-explicit-constructor): a view, as the bytes are
  // `size` bytes of the open file `fd` from `offset`; the descriptor stays the caller's.
  static ChunkSource file(int fd, uint64_t size, uint64_t offset = 0);

  uint64_t size() const { return size_; }
  // The bytes [from, from + n), cut at the end: a view into the source's own string when they lie
  // in one, else into `scratch`, filled. Throws std::system_error for a failed or short read.
  std::string_view bytes(uint64_t from, size_t n, std::string& scratch) const;
  // The offset just after the first line feed at or after `from`; size() when there is none.
  uint64_t line_end(uint64_t from) const;
  // Every line of [from, size()) (up to and including its line feed; the last may lack one) with
  // its offset; the view lives for the call only.
  void for_each_line(uint64_t from, const std::function<void(std::string_view line, uint64_t at)>& f) const;
  // `prefix` (a header repeated where a recording is split) followed by [from, to) of this one.
  ChunkSource part(std::string_view prefix, uint64_t from, uint64_t to) const;
  // Calls f(piece, at) over [from, to) piece by piece (files in pieces of a mebibyte) until it
  // returns false.
  void for_each_piece(uint64_t from, uint64_t to, const std::function<bool(std::string_view, uint64_t)>& f) const;

 private:
  struct Segment {
    std::string_view text;  // in memory, when fd < 0
    int fd = -1;
    uint64_t offset = 0;  // in the file
    uint64_t size = 0;
  };
  std::vector<Segment> segments_;
  uint64_t size_ = 0;
};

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
// The same read from `source` piece by piece (a file read three times over, never held whole).
void compact_recording_chunk_to(const ChunkSource& source, const Sink& sink);
// The stored bytes read piece by piece: `first`, then what `more` gives until it gives an empty
// piece (a file read in pieces, never held whole); `first` holds at least the 8-byte magic of a
// compacted chunk, or the chunk is taken as raw.
using Source = std::function<std::string_view()>;
bool expand_recording_chunk_from(std::string_view first, const Source& more, size_t max_output, const Sink& sink);

}  // namespace vornelith::ruzorivuv::recording_codec
