#include "pty/line_capture.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "pty/recording_tape.hpp"

namespace vornelith::pty {

namespace stdfs = std::filesystem;

namespace line_capture {

stdfs::path history_path(const stdfs::path& data_dir, std::string_view session_id) {
  return data_dir / "scrollback" / (recording::sanitize_and_encode_for_filesystem(session_id) + ".jsonl");
}

void append_to_file(const stdfs::path& path, const std::vector<TerminalLine>& lines) {
  if (lines.empty()) return;
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw Error::internal(std::string("Failed to open history file: ") + std::strerror(errno));
  std::string buffer;
  for (const auto& line : lines) {
    std::string json;
    try {
      json = codec::to_json_text(line);
    } catch (const std::exception& e) {
      throw Error::internal(std::string("Failed to serialize history line: ") + e.what());
    }
    buffer += json;
    buffer += '\n';
    if (buffer.size() >= 8192) {
      if (!out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        throw Error::internal(std::string("Failed to write history line: ") + std::strerror(errno));
      }
      buffer.clear();
    }
  }
  if (!out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    throw Error::internal(std::string("Failed to write history line: ") + std::strerror(errno));
  }
  if (!out.flush()) throw Error::internal(std::string("Failed to flush history file: ") + std::strerror(errno));
}

std::vector<TerminalLine> read_from_file(const stdfs::path& path) {
  std::error_code ec;
  (void)stdfs::status(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::internal(std::string("Failed to open history file: ") + std::strerror(errno));
  std::vector<TerminalLine> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!utf8::is_valid(line)) continue;
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    try {
      out.push_back(codec::from_json_text<TerminalLine>(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace line_capture

std::string combine_stored_and_live_scrollback(const std::optional<std::string>& stored, std::string_view live,
                                               uint64_t* comparisons) {
  if (!stored) return std::string(live);
  if (live.empty()) return *stored;
  if (stored->empty()) return std::string(live);
  const size_t n = std::min(stored->size(), live.size());
  uint64_t count = 0;
  // The longest end of the stored copy that starts the live buffer: a prefix-function search of
  // the live buffer's first n bytes over the stored copy's last n bytes.
  std::string_view pattern = live.substr(0, n);
  std::vector<size_t> fail(n, 0);
  for (size_t i = 1, k = 0; i < n; ++i) {
    while (k > 0 && (++count, pattern[i] != pattern[k])) k = fail[k - 1];
    if (++count, pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }
  std::string_view text = std::string_view(*stored).substr(stored->size() - n);
  size_t k = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    while (k > 0 && (k == n || (++count, text[i] != pattern[k]))) k = fail[k - 1];
    if (++count, text[i] == pattern[k]) ++k;
  }
  if (comparisons) *comparisons = count;
  std::string out = *stored;
  out.append(live.substr(k));
  return out;
}

std::optional<std::string> merge_checkpoint_terminal_history(std::string_view checkpoint, std::string_view local) {
  if (checkpoint.empty()) return std::nullopt;
  if (local.empty()) return std::string(checkpoint);
  if (local.starts_with(checkpoint)) return std::nullopt;
  if (checkpoint.size() > local.size() && checkpoint.starts_with(local)) return std::string(checkpoint);
  std::string out(checkpoint);
  if (out.back() != '\n') out += '\n';
  out.append(local);
  return out;
}

}  // namespace vornelith::pty
