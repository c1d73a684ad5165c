#pragma once
// What the fuzz targets share: a check that aborts (so libFuzzer keeps the input) whatever the
// build type, value-tree comparison that treats NaN as equal to itself, and private scratch
// directories.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                       \
  do {                                                                 \
    if (!(cond)) ::vornelith::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// Equal value trees: integers by value whatever their signedness, floats by value with NaN equal
// to NaN, objects in member order.
inline bool same_tree(const codec::Json& a, const codec::Json& b) {
  using T = codec::Json::value_t;
  auto integral = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (integral(a.type()) && integral(b.type())) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_tree(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same_tree(x.value(), y.value())) return false;
      return true;
    }
    default: return a == b;
  }
}

// A record's JSON reads back to a record that writes the same JSON.
template <class T>
void check_reads_back(const T& record) {
  const codec::Json written = codec::encode(record);
  const std::string json = codec::dump(written);
  T again;
  try {
    again = codec::from_json_text<T>(json);
  } catch (const codec::DecodeError& e) {
    fail(__FILE__, __LINE__, "written JSON does not read back", json + "\n" + e.what());
  }
  FUZZ_CHECK(same_tree(codec::encode(again), written), json);
}

// Whether the tree holds NaN or an infinity (which JSON text cannot carry).
inline bool has_non_finite(const codec::Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& child : v)
      if (has_non_finite(child)) return true;
  return false;
}

inline std::string show(const codec::Json& v) { return codec::dump(v); }

// The input cut at every `separator` byte (empty pieces kept).
inline std::vector<std::string_view> split(std::string_view data, char separator) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = data.find(separator, from);
    if (at == std::string_view::npos) {
      out.push_back(data.substr(from));
      return out;
    }
    out.push_back(data.substr(from, at - from));
    from = at + 1;
  }
}

// The next piece of `rest` up to a NUL byte (or its end), taken off `rest`.
inline std::string_view take_part(std::string_view& rest) {
  const size_t end = rest.find('\0');
  std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

// Writes `text` as the whole of `path`, its directories made.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A private directory under the temporary directory, removed with everything in it when the
// owner goes (at exit for a static one).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view purpose) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vornelith-fuzz-" + std::string(purpose) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Empties the directory, keeping it.
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(entry.path(), ec);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vornelith::fuzz
