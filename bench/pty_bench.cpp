// Runs `cat` of a generated 200 MiB file through the terminal engine (pseudo-terminal, reader,
// scrollback, state detector, "pty:data:" events on the event bus with a subscriber draining
// them) beside `cat` of the same file into a raw pipe, in the same run; compare their
// bytes_per_second (target: the terminal at least 0.8 of the pipe). A third run reads the same
// `cat` through a bare pseudo-terminal (4096-byte reads, nothing done with them): the kernel's
// terminal layer alone, which bounds what the engine can reach. The file goes to /dev/shm when it
// exists, so the disk does not take part.
//
//   build/bin/vornelith_pty_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "pty/pty_manager.hpp"
#include "state/app_state.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr size_t kFileBytes = 200u * 1024 * 1024;

const stdfs::path& input_file() {
  static const stdfs::path path = [] {
    stdfs::path dir = stdfs::exists("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    stdfs::path file = dir / ("vornelith-pty-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line.push_back(static_cast<char>('a' + i % 26));
    line.push_back('\n');
    for (size_t written = 0; written < kFileBytes; written += line.size()) out << line;
    return file;
  }();
  return path;
}

void BM_PipeCat(benchmark::State& state) {
  const auto& file = input_file();
  std::string buffer(4096, '\0');
  for (auto _ : state) {
    std::FILE* pipe = ::popen(("cat '" + file.string() + "'").c_str(), "r");
    size_t total = 0;
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) total += n;
    ::pclose(pipe);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stdfs::file_size(file)));
}

// `cat` on the other side of a bare pseudo-terminal, read 4096 bytes at a time until it closes.
void BM_RawPtyCat(benchmark::State& state) {
  const auto& file = input_file();
  std::string buffer(4096, '\0');
  for (auto _ : state) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      state.SkipWithError("no pseudo-terminal");
      break;
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    size_t total = 0;
    while (true) {
      ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once cat has closed its side
      total += static_cast<size_t>(n);
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stdfs::file_size(file)));
}

void BM_PtyCat(benchmark::State& state) {
  const auto& file = input_file();
  vornelith::state::AppState app;
  vornelith::pty::PtyManager manager;
  manager.set_app_handle(app);
  auto receiver = app.events->channel().subscribe();
  int round = 0;
  for (auto _ : state) {
    const std::string key = "bench" + std::to_string(round++);
    vornelith::pty::PtySpawnRequest request;
    request.key = key;
    request.command = "cat";
    request.args = {file.string()};
    request.cwd = file.parent_path().string();
    request.agent_type = "shell";
    manager.spawn(request);
    const std::string exit_name = "pty:exit:" + key;
    while (true) {
      auto item = receiver->recv(std::chrono::milliseconds(100));
      if (item && item->name == exit_name) break;
    }
    manager.kill(key);
  }
  manager.set_app_handle(std::nullopt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stdfs::file_size(file)));
}

BENCHMARK(BM_PipeCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_RawPtyCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PtyCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  stdfs::remove(input_file(), ec);
  return 0;
}
