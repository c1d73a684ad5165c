#pragma once
// What the shell benchmark's two programs share: the counts, the terminal chunk and the page
// scripts that drive the bridge, so that both run exactly the same page-side work.

#include <string>

namespace shell_bench {

inline constexpr int kRoundTrips = 10000;
inline constexpr int kEvents = 10000;
inline constexpr size_t kChunkBytes = 4096;

// 4 KiB that look like terminal output: text, colour sequences, line ends and UTF-8.
inline std::string pty_chunk() {
  const std::string pattern = "\x1b[32m$\x1b[0m cargo build --release\r\n   Compiling vornelith v2.3.14 \xe2\x9c\x93\r\n";
  std::string chunk;
  while (chunk.size() < kChunkBytes) chunk += pattern;
  chunk.resize(kChunkBytes);
  return chunk;
}

// Runs kRoundTrips calls one after the other, then "bench_done".
inline std::string round_trip_script(const std::string& bridge) {
  return "(async () => { const b = " + bridge + "; for (let i = 0; i < " + std::to_string(kRoundTrips) +
         "; i++) { const r = await b.invoke('get_network_status', {}); if (r !== true)"
         " throw new Error('unexpected reply ' + JSON.stringify(r)); } await b.invoke('bench_done', {}); })(); undefined";
}

// Counts "pty:data:" events; at kEvents of kChunkBytes each, calls "bench_done".
inline std::string event_listener_script(const std::string& bridge) {
  return "(() => { const b = " + bridge + "; let n = 0; let bytes = 0; b.listen((name, payload) => {"
         " if (!name.startsWith('pty:data:')) return; n++; bytes += payload.length; if (n === " +
         std::to_string(kEvents) + ") { if (bytes !== " + std::to_string(kEvents * kChunkBytes) +
         ") throw new Error('lost bytes'); b.invoke('bench_done', {bytes}); } }); })(); undefined";
}

}  // namespace shell_bench
