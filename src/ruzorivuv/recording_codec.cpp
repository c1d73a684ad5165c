#include "ruzorivuv/recording_codec.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vornelith::ruzorivuv::recording_codec {

RecordingCodecError RecordingCodecError::zstd(std::string_view operation, std::string_view cause) {
  return {Kind::Zstd, fmt::format("zstd {} failed: {}", operation, cause)};
}

RecordingCodecError RecordingCodecError::malformed(std::string_view reason) {
  return {Kind::Malformed, fmt::format("malformed compacted recording chunk: {}", reason)};
}

RecordingCodecError RecordingCodecError::too_large(std::string_view what, size_t limit) {
  return {Kind::TooLarge, fmt::format("{} exceeds the limit of {} bytes", what, limit)};
}

namespace {

constexpr std::string_view kTruncated = "truncated compacted recording plan";
constexpr std::string_view kUnknownFrame = "event references unknown frame";
constexpr std::string_view kUnknownKind = "unknown event kind";
constexpr std::string_view kEmptyFrame = "empty frame in the frame table";

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// A compression stream at the codec's level with checksums on, so a damaged frame is detected.
// Large inputs are compressed by worker threads, a job of a few megabytes each: at this level a
// checkpoint's 50 MiB recording otherwise keeps one core busy for seconds while the user waits.
// Two workers with small jobs, because each worker holds its job's input and output beside its
// tables: with the library's own job size (four windows) four workers held 160 MiB for a 64 MiB
// recording; two with these jobs hold 40 MiB and still take half the time of one thread. The
// frame is the same for any number of workers; a library built without threads ignores them.
// What it writes goes to `out` piece by piece.
class Compressor {
 public:
  Compressor(const char* operation, const Sink& out, size_t pledged) : op_(operation), out_(out) {
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) throw RecordingCodecError::zstd(op_, "out of memory");
    check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, kZstdLevel));
    check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1));
    check(ZSTD_CCtx_setPledgedSrcSize(cctx_.get(), pledged));
    if (pledged >= kParallelFrom) {
      const unsigned cores = std::thread::hardware_concurrency();
      (void)ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, static_cast<int>(std::clamp(cores, 1u, kMaxWorkers)));
      (void)ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_jobSize, static_cast<int>(kJobBytes));
    }
    buffer_.reset(new char[ZSTD_CStreamOutSize()]);
  }

  void write(std::string_view data) { run(data, ZSTD_e_continue); }
  void finish() { run({}, ZSTD_e_end); }

 private:
  void check(size_t rc) const {
    if (ZSTD_isError(rc)) throw RecordingCodecError::zstd(op_, ZSTD_getErrorName(rc));
  }

  void run(std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{buffer_.get(), ZSTD_CStreamOutSize(), 0};
      size_t rc = ZSTD_compressStream2(cctx_.get(), &out, &in, mode);
      check(rc);
      if (out.pos > 0) out_(std::string_view(buffer_.get(), out.pos));
      bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
      if (done) return;
    }
  }

  static constexpr size_t kParallelFrom = 8u << 20;
  static constexpr unsigned kMaxWorkers = 2;
  static constexpr size_t kJobBytes = 2u << 20;
  const char* op_;
  const Sink& out_;
  CCtxPtr cctx_;
  std::unique_ptr<char[]> buffer_;  // not zeroed: only what the stream wrote is handed on
};

// A sink appending to `out`.
Sink append_to(std::string& out) {
  return [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
}

// Pulls decompressed bytes from one zstd stream on demand, never holding more than one block, and
// refuses to produce more than `limit` bytes in total.
class Decompressor {
 public:
  // `more` (when given) hands on the rest of the compressed bytes piece by piece after
  // `compressed`, the first of them; an empty piece is their end.
  Decompressor(std::string_view compressed, const char* operation, size_t limit, const char* what,
               const Source* more = nullptr)
      : op_(operation), what_(what), limit_(limit), in_{compressed.data(), compressed.size(), 0}, more_(more) {
    dctx_.reset(ZSTD_createDCtx());
    if (!dctx_) throw RecordingCodecError::zstd(op_, "out of memory");
    unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    // A first piece too short for the frame's header leaves its size unknown; the stream itself
    // then tells a bad frame.
    if (size == ZSTD_CONTENTSIZE_ERROR && more_) size = ZSTD_CONTENTSIZE_UNKNOWN;
    if (size == ZSTD_CONTENTSIZE_ERROR) throw RecordingCodecError::zstd(op_, "Unknown frame descriptor");
    if (size != ZSTD_CONTENTSIZE_UNKNOWN) {
      if (size > limit_) throw RecordingCodecError::too_large(what_, limit_);
      // The declared size tells what remains only when the input is that one frame.
      if (!more_ && ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) == compressed.size()) {
        declared_ = static_cast<size_t>(size);
      }
    }
    // A block at most, no more than a small frame declares: a line of checkpoints holds many
    // chunks of a few bytes each, and a full block for each would cost more than their decoding.
    cap_ = ZSTD_DStreamOutSize();
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size < cap_) cap_ = std::max<size_t>(static_cast<size_t>(size), 1);
    buf_.reset(new char[cap_]);  // not zeroed: only what the stream wrote is ever read
  }

  // The next decompressed piece; empty at the end of the stream.
  std::string_view next() {
    if (pos_ < len_) {
      std::string_view piece(buf_.get() + pos_, len_ - pos_);
      pos_ = len_;
      return piece;
    }
    if (!fill()) return {};
    pos_ = len_;
    return {buf_.get(), len_};
  }

  // Reads exactly n bytes, appending them to dst; false when the stream ends first.
  bool read(size_t n, std::string& dst) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      size_t take = std::min(n, len_ - pos_);
      dst.append(buf_.get() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  bool read_u32(uint32_t& v) {
    unsigned char b[4];
    if (!read_raw(b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
  }

  bool read_u8(uint8_t& v) { return read_raw(&v, 1); }

  // Reads the stream to its end, discarding it: a frame cut short or damaged after the last byte
  // the caller needed (its checksum above all) fails here instead of passing unnoticed.
  void drain() {
    pos_ = len_;
    while (fill()) pos_ = len_;
  }

  // Bytes still to come when the frame declared its size.
  std::optional<size_t> remaining() const {
    if (!declared_) return std::nullopt;
    size_t consumed = produced_ - (len_ - pos_);
    return *declared_ >= consumed ? *declared_ - consumed : 0;
  }

 private:
  bool read_raw(void* dst, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      size_t take = std::min(n, len_ - pos_);
      std::memcpy(d, buf_.get() + pos_, take);
      pos_ += take;
      d += take;
      n -= take;
    }
    return true;
  }

  bool fill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
      if (in_.pos == in_.size && more_) {
        const std::string_view piece = (*more_)();
        in_ = {piece.data(), piece.size(), 0};
      }
      if (in_.pos == in_.size && frame_done_) return false;
      ZSTD_outBuffer out{buf_.get(), cap_, 0};
      size_t before = in_.pos;
      size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in_);
      if (ZSTD_isError(rc)) throw RecordingCodecError::zstd(op_, ZSTD_getErrorName(rc));
      frame_done_ = rc == 0;
      produced_ += out.pos;
      if (produced_ > limit_) throw RecordingCodecError::too_large(what_, limit_);
      if (out.pos > 0) {
        len_ = out.pos;
        return true;
      }
      if (in_.pos == in_.size && !frame_done_ && in_.pos == before) {
        throw RecordingCodecError::zstd(op_, "incomplete frame");
      }
    }
  }

  const char* op_;
  const char* what_;
  size_t limit_;
  ZSTD_inBuffer in_;
  const Source* more_;
  DCtxPtr dctx_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;  // bytes of the last block in buf_
  size_t pos_ = 0;
  size_t produced_ = 0;
  bool frame_done_ = false;
  std::optional<size_t> declared_;
};

// Collects output in a block and hands it to the sink, refusing to go past the limit.
class Output {
 public:
  // The block grows as it fills: a chunk of a few bytes does not reserve a whole one.
  Output(size_t limit, const Sink& sink) : limit_(limit), sink_(sink) {}

  bool add(std::string_view piece) {
    total_ += piece.size();
    if (total_ > limit_) throw RecordingCodecError::too_large("expanded recording", limit_);
    if (buf_.size() + piece.size() > kBlock && !flush()) return false;
    if (piece.size() >= kBlock) return sink_(piece);
    buf_.append(piece);
    return true;
  }

  bool flush() {
    if (buf_.empty()) return true;
    bool go_on = sink_(buf_);
    buf_.clear();
    return go_on;
  }

 private:
  static constexpr size_t kBlock = 1 << 18;
  size_t limit_;
  const Sink& sink_;
  std::string buf_;
  size_t total_ = 0;
};

struct Line {
  std::string_view literal;  // without the "["; only when has_literal
  std::string_view frame;
  bool has_literal = false;
};

Line classify(std::string_view line) {
  Line l;
  if (!line.empty() && line[0] == '[') {
    size_t comma = line.find(',');
    if (comma != std::string_view::npos) {
      l.has_literal = true;
      l.literal = line.substr(1, comma - 1);
      l.frame = line.substr(comma);
      return l;
    }
  }
  l.frame = line;
  return l;
}

// Distinct frames in first-seen order, found by content (open addressing: no node per frame).
// A frame is kept as where it lies in the source, and read again only to tell two of one hash
// apart.
class FrameTable {
 public:
  FrameTable(const ChunkSource& source, size_t expected) : source_(source) {
    size_t cap = 1024;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
  }

  // The frame's index, and whether it was new.
  std::pair<uint32_t, bool> find_or_add(std::string_view frame, uint64_t at) {
    uint64_t h = std::hash<std::string_view>{}(frame);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t slot = slots_[i];
      if (slot == 0) {
        uint32_t index = static_cast<uint32_t>(frames_.size());
        frames_.push_back({at, frame.size(), h});
        slots_[i] = index + 1;
        if (frames_.size() * 2 > slots_.size()) grow();
        return {index, true};
      }
      const Frame& f = frames_[slot - 1];
      if (f.hash == h && f.size == frame.size() && source_.bytes(f.at, f.size, scratch_) == frame) {
        return {slot - 1, false};
      }
    }
  }

  size_t size() const { return frames_.size(); }

 private:
  struct Frame {
    uint64_t at;
    size_t size;
    uint64_t hash;
  };

  void grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    size_t mask = bigger.size() - 1;
    for (uint32_t index = 0; index < frames_.size(); ++index) {
      size_t i = frames_[index].hash & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = index + 1;
    }
    slots_.swap(bigger);
  }

  const ChunkSource& source_;
  std::vector<uint32_t> slots_;
  std::vector<Frame> frames_;
  std::string scratch_;
};

void put_u32(std::string& s, uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) {
    throw RecordingCodecError::too_large("recording plan field", std::numeric_limits<uint32_t>::max());
  }
  char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  s.append(b, 4);
}

// Decompressed plans may be larger than their expansion (small events cost up to 9 bytes each);
// this bounds the bytes a plan may hold while leaving room for every plan the encoder makes. The
// work on its events is bounded by the output limit itself: each adds at least one byte.
size_t plan_limit(size_t max_output) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  return max_output > (kMax - (1u << 20)) / 8 ? kMax : max_output * 8 + (1u << 20);
}

}  // namespace

ChunkSource::ChunkSource(std::string_view bytes) : size_(bytes.size()) {
  if (!bytes.empty()) segments_.push_back({bytes, -1, 0, bytes.size()});
}

ChunkSource ChunkSource::file(int fd, uint64_t size, uint64_t offset) {
  ChunkSource s;
  if (size > 0) s.segments_.push_back({{}, fd, offset, size});
  s.size_ = size;
  return s;
}

void ChunkSource::for_each_piece(uint64_t from, uint64_t to,
                                 const std::function<bool(std::string_view, uint64_t)>& f) const {
  constexpr size_t kPiece = 1 << 20;
  std::string buffer;
  uint64_t base = 0;
  for (const Segment& seg : segments_) {
    const uint64_t end = base + seg.size;
    if (end > from && base < to) {
      uint64_t at = std::max(from, base);
      const uint64_t stop = std::min(to, end);
      if (seg.fd < 0) {
        if (!f(seg.text.substr(static_cast<size_t>(at - base), static_cast<size_t>(stop - at)), at)) return;
      } else {
        while (at < stop) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, stop - at));
          buffer.resize(n);
          size_t got = 0;
          while (got < n) {
            const ssize_t r = ::pread(seg.fd, buffer.data() + got, n - got, static_cast<off_t>(seg.offset + at - base + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw std::system_error(errno, std::generic_category(), "read of a recording chunk");
            if (r == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "recording chunk file ended early");
            got += static_cast<size_t>(r);
          }
          if (!f(buffer, at)) return;
          at += n;
        }
      }
    }
    base = end;
    if (base >= to) return;
  }
}

std::string_view ChunkSource::bytes(uint64_t from, size_t n, std::string& scratch) const {
  const uint64_t to = std::min<uint64_t>(size_, from + n);
  if (from >= to) return {};
  // Within one string: a view of it.
  uint64_t base = 0;
  for (const Segment& seg : segments_) {
    if (from >= base && to <= base + seg.size && seg.fd < 0) {
      return seg.text.substr(static_cast<size_t>(from - base), static_cast<size_t>(to - from));
    }
    if (base + seg.size > from) break;
    base += seg.size;
  }
  scratch.clear();
  scratch.reserve(static_cast<size_t>(to - from));
  for_each_piece(from, to, [&](std::string_view piece, uint64_t) {
    scratch.append(piece);
    return true;
  });
  return scratch;
}

uint64_t ChunkSource::line_end(uint64_t from) const {
  uint64_t end = size_;
  for_each_piece(from, size_, [&](std::string_view piece, uint64_t at) {
    const size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) return true;
    end = at + nl + 1;
    return false;
  });
  return end;
}

void ChunkSource::for_each_line(uint64_t from, const std::function<void(std::string_view, uint64_t)>& f) const {
  // A line that runs on past its piece is gathered in `carry`.
  std::string carry;
  uint64_t carry_at = 0;
  for_each_piece(from, size_, [&](std::string_view piece, uint64_t at) {
    size_t pos = 0;
    if (!carry.empty()) {
      const size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(piece);
        return true;
      }
      carry.append(piece.substr(0, nl + 1));
      f(carry, carry_at);
      carry.clear();
      pos = nl + 1;
    }
    while (pos < piece.size()) {
      const size_t nl = piece.find('\n', pos);
      if (nl == std::string_view::npos) {
        carry.assign(piece.substr(pos));
        carry_at = at + pos;
        break;
      }
      f(piece.substr(pos, nl + 1 - pos), at + pos);
      pos = nl + 1;
    }
    return true;
  });
  if (!carry.empty()) f(carry, carry_at);
}

ChunkSource ChunkSource::part(std::string_view prefix, uint64_t from, uint64_t to) const {
  ChunkSource out(prefix);
  to = std::min(to, size_);
  uint64_t base = 0;
  for (const Segment& seg : segments_) {
    const uint64_t end = base + seg.size;
    if (end > from && base < to) {
      const uint64_t a = std::max(from, base), b = std::min(to, end);
      Segment piece = seg;
      if (seg.fd < 0) {
        piece.text = seg.text.substr(static_cast<size_t>(a - base), static_cast<size_t>(b - a));
      } else {
        piece.offset = seg.offset + (a - base);
      }
      piece.size = b - a;
      out.segments_.push_back(piece);
      out.size_ += piece.size;
    }
    base = end;
  }
  return out;
}

std::string compress_payload_blob(std::string_view bytes) {
  std::string out(kBlobMagic);
  const Sink sink = append_to(out);
  Compressor c("encode payload blob", sink, bytes.size());
  c.write(bytes);
  c.finish();
  return out;
}

bool decode_payload_blob_to(std::string_view bytes, size_t max_output, const Sink& sink) {
  if (!is_compressed_blob(bytes)) {
    if (bytes.empty()) return true;
    return sink(bytes);
  }
  Decompressor d(bytes.substr(8), "decode payload blob", max_output, "decoded payload blob");
  for (std::string_view piece = d.next(); !piece.empty(); piece = d.next()) {
    if (!sink(piece)) return false;
  }
  return true;
}

std::string decode_payload_blob(std::string_view bytes, size_t max_output) {
  if (!is_compressed_blob(bytes)) return std::string(bytes);
  std::string out;
  decode_payload_blob_to(bytes, max_output, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::string compact_recording_chunk(std::string_view x) {
  std::string out;
  out.reserve(8 + x.size() / 8 + 64);
  compact_recording_chunk_to(x, append_to(out));
  return out;
}

void compact_recording_chunk_to(std::string_view x, const Sink& sink) { compact_recording_chunk_to(ChunkSource(x), sink); }

void compact_recording_chunk_to(const ChunkSource& x, const Sink& sink) {
  std::string header_scratch;
  const uint64_t header_size = [&]() -> uint64_t {
    std::string first;
    if (x.size() == 0 || x.bytes(0, 1, first) != "{") return 0;
    return x.line_end(0);
  }();
  const std::string header(x.bytes(0, static_cast<size_t>(header_size), header_scratch));
  header_scratch = {};

  // First pass: the frame table and each event's frame index, and the plan's exact size; both
  // sized by the lines there are (a terminal printing fast writes long ones).
  size_t lines = 1;
  x.for_each_line(header_size, [&](std::string_view line, uint64_t) { lines += line.back() == '\n'; });
  FrameTable table(x, lines);
  std::vector<uint32_t> event_frames;
  event_frames.reserve(lines);
  uint64_t plan_size = 4 + header.size() + 4 + 4;
  x.for_each_line(header_size, [&](std::string_view line, uint64_t at) {
    Line l = classify(line);
    auto [index, inserted] = table.find_or_add(l.frame, at + (line.size() - l.frame.size()));
    if (inserted) plan_size += 4 + l.frame.size();
    event_frames.push_back(index);
    plan_size += l.has_literal ? 1 + 4 + l.literal.size() + 4 : 1 + 4;
  });

  sink(kChunkMagic);
  Compressor c("encode recording plan", sink, plan_size);
  std::string stage;
  constexpr size_t kStage = 1 << 20;
  auto flush_if_full = [&] {
    if (stage.size() >= kStage) {
      c.write(stage);
      stage.clear();
    }
  };
  put_u32(stage, header.size());
  stage.append(header);
  put_u32(stage, table.size());
  // The frames in first-seen order: a frame is new at the first line of its index.
  size_t e = 0;
  uint32_t written = 0;
  x.for_each_line(header_size, [&](std::string_view line, uint64_t) {
    if (event_frames[e++] != written) return;
    ++written;
    std::string_view f = classify(line).frame;
    put_u32(stage, f.size());
    flush_if_full();
    if (f.size() >= kStage) {
      c.write(stage);
      stage.clear();
      c.write(f);
    } else {
      stage.append(f);
    }
  });
  put_u32(stage, event_frames.size());
  e = 0;
  x.for_each_line(header_size, [&](std::string_view line, uint64_t) {
    Line l = classify(line);
    if (l.has_literal) {
      stage.push_back('\x00');
      put_u32(stage, l.literal.size());
      flush_if_full();
      if (l.literal.size() >= kStage) {
        c.write(stage);
        stage.clear();
        c.write(l.literal);
      } else {
        stage.append(l.literal);
      }
    } else {
      stage.push_back('\x01');
    }
    put_u32(stage, event_frames[e++]);
    flush_if_full();
  });
  c.write(stage);
  c.finish();
}

bool expand_recording_chunk_to(std::string_view bytes, size_t max_output, const Sink& sink) {
  return expand_recording_chunk_from(bytes, {}, max_output, sink);
}

bool expand_recording_chunk_from(std::string_view first, const Source& more, size_t max_output, const Sink& sink) {
  // The magic whole in the first piece: a caller reads pieces far larger than it.
  if (first.size() < 8 || !is_compacted_chunk(first)) {
    if (!first.empty() && !sink(first)) return false;
    if (more)
      for (std::string_view piece = more(); !piece.empty(); piece = more())
        if (!sink(piece)) return false;
    return true;
  }
  Decompressor d(first.substr(8), "decode recording plan", plan_limit(max_output), "decoded recording plan",
                 more ? &more : nullptr);
  Output out(max_output, sink);
  auto truncated = [] { return RecordingCodecError::malformed(kTruncated); };
  auto fits = [&](uint64_t need) {
    auto left = d.remaining();
    return !left || need <= *left;
  };

  uint32_t header_len;
  if (!d.read_u32(header_len)) throw truncated();
  if (!fits(header_len)) throw truncated();
  if (header_len > max_output) throw RecordingCodecError::too_large("expanded recording", max_output);
  std::string scratch;
  if (!d.read(header_len, scratch)) throw truncated();
  if (!out.add(scratch)) return false;

  uint32_t frame_count;
  if (!d.read_u32(frame_count)) throw truncated();
  if (!fits(uint64_t(frame_count) * 4)) throw truncated();
  // Every frame a real plan holds is a distinct line of the expansion, so their number is bounded
  // by the expansion's size; this keeps a forged count from costing memory.
  if (frame_count > max_output / 4 + 65'792) {
    throw RecordingCodecError::too_large("recording frame table", max_output);
  }
  std::string table;
  std::vector<uint32_t> offsets;
  offsets.reserve(std::min<size_t>(frame_count, 1 << 16) + 1);
  offsets.push_back(0);
  for (uint32_t i = 0; i < frame_count; ++i) {
    uint32_t len;
    if (!d.read_u32(len)) throw truncated();
    // Every frame is the rest of a line, so never empty: each event then adds at least one byte
    // and the output limit bounds the number of events, not only the bytes they produce.
    if (len == 0) throw RecordingCodecError::malformed(kEmptyFrame);
    if (!fits(len)) throw truncated();
    if (table.size() + len > max_output) throw RecordingCodecError::too_large("recording frame table", max_output);
    if (!d.read(len, table)) throw truncated();
    offsets.push_back(static_cast<uint32_t>(table.size()));
  }
  auto frame = [&](uint32_t i) {
    return std::string_view(table).substr(offsets[i], offsets[i + 1] - offsets[i]);
  };

  uint32_t event_count;
  if (!d.read_u32(event_count)) throw truncated();
  for (uint32_t e = 0; e < event_count; ++e) {
    uint8_t kind;
    if (!d.read_u8(kind)) throw truncated();
    if (kind == 0x01) {
      uint32_t idx;
      if (!d.read_u32(idx)) throw truncated();
      if (idx >= frame_count) throw RecordingCodecError::malformed(kUnknownFrame);
      if (!out.add(frame(idx))) return false;
    } else if (kind == 0x00) {
      uint32_t lit_len;
      if (!d.read_u32(lit_len)) throw truncated();
      if (!fits(lit_len)) throw truncated();
      if (lit_len > max_output) throw RecordingCodecError::too_large("expanded recording", max_output);
      scratch.clear();
      if (!d.read(lit_len, scratch)) throw truncated();
      uint32_t idx;
      if (!d.read_u32(idx)) throw truncated();
      if (idx >= frame_count) throw RecordingCodecError::malformed(kUnknownFrame);
      if (!out.add("[") || !out.add(scratch) || !out.add(frame(idx))) return false;
    } else {
      throw RecordingCodecError::malformed(kUnknownKind);
    }
  }
  d.drain();
  return out.flush();
}

std::string expand_recording_chunk(std::string_view bytes, size_t max_output) {
  if (bytes.size() < 8 || !is_compacted_chunk(bytes)) return std::string(bytes);
  std::string out;
  expand_recording_chunk_to(bytes, max_output, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

}  // namespace vornelith::ruzorivuv::recording_codec
