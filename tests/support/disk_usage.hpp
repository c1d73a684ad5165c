#pragma once
// What du, the disk's own count (blocks, a file of several names once), says a directory takes:
// the figure a test holds the library cache's own count to. Something removed meanwhile (an
// eviction beside) makes du say it could not read it; the rest is counted all the same.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "common/subprocess.hpp"

namespace vornelith::testing {

inline uint64_t du_bytes(const std::filesystem::path& dir) {
  ProcessOptions o;
  o.argv = {"du", "-s", "-B1", dir.string()};
  o.timeout = std::chrono::minutes(2);
  const ProcessResult r = run_process(o);
  EXPECT_TRUE(!r.out.empty() && std::isdigit(static_cast<unsigned char>(r.out.front()))) << "du: " << r.err;
  return r.out.empty() ? UINT64_MAX : std::strtoull(r.out.c_str(), nullptr, 10);
}

}  // namespace vornelith::testing
