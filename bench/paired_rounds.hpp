#pragma once
// Two pieces of work timed in the same rounds, taking turns at going first, so that whatever else
// the machine does in a moment slows both alike; the medians leave out the rounds it hit hardest.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vornelith::bench {

// The rounds asked with --rounds=N, else `rounds`; 0 (after the usage line) for any other argument.
inline int rounds_from_args(int argc, char** argv, int rounds) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) != 0 || std::atoi(arg.c_str() + 9) <= 0) {
      std::fprintf(stderr, "usage: %s [--rounds=N]   (N rounds of each pair, %d by default)\n", argv[0], rounds);
      return 0;
    }
    rounds = std::atoi(arg.c_str() + 9);
  }
  return rounds;
}

inline double milliseconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints both medians and their ratio beside the target; returns the ratio.
inline double compare(const char* what, const std::function<void()>& ours, const char* base_name,
                      const std::function<void()>& base, int rounds, const char* target) {
  std::vector<double> a, b;
  a.reserve(static_cast<size_t>(rounds));
  b.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      a.push_back(milliseconds_of(ours));
      b.push_back(milliseconds_of(base));
    } else {
      b.push_back(milliseconds_of(base));
      a.push_back(milliseconds_of(ours));
    }
  }
  const double ma = median(a), mb = median(b);
  std::printf("%-28s %9.3f ms  beside %-16s %9.3f ms   ratio %.2fx (target %s)\n", what, ma, base_name, mb, ma / mb,
              target);
  std::fflush(stdout);
  return ma / mb;
}

}  // namespace vornelith::bench
