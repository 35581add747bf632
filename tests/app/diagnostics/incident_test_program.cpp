// A small stand-in for the game executable: it enters through the incident
// bootstrap like the real process entry, and its "application" does whatever
// the test asks with --mode=...: crash, exit with a code, hang, record events.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/bootstrap.h"
#include "diagnostics/channel.h"
#include "diagnostics/completion_exit.h"
#include "diagnostics/session.h"
#include "platform/minidump.h"
#include "platform/process.h"

namespace incidents = quenmark::incidents;

namespace {

std::string Option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback = "") {
  for (const auto& a : args)
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  return fallback;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each event's detail repeats its own identity, so a torn copy cannot pass as whole.
std::string StressDetail(int thread, int index) {
  std::string unit = "t" + std::to_string(thread) + "i" + std::to_string(index) + ";";
  std::string detail;
  std::size_t length = 40 + static_cast<std::size_t>((thread * 131 + index * 17) % 900);
  while (detail.size() < length) detail += unit;
  return detail;
}

std::int32_t Application(std::vector<std::string> args) {
  const std::string mode = Option(args, "mode");
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (mode == "exit0") {
    incidents::RecordMetadata("title", "stand-in");
    std::uint64_t id = incidents::BeginOperation("load", "level 1");
    incidents::RecordEvent("load", "end", "", id);
    std::fputs("exiting normally\n", stderr);
    return 0;
  }
  if (mode == "exit0-unrequested") std::_Exit(0);
  if (mode == "exit3") std::_Exit(3);
  // A diagnostics run's completion (exit 86 after its completion reason), the same reason
  // with another code, and 86 after another requested exit.
  if (mode == "complete86" || mode == "complete3") {
    incidents::RecordRequestedExit(incidents::kStateCaptureComplete);
    std::_Exit(mode == "complete86" ? 86 : 3);
  }
  if (mode == "requested86") {
    incidents::RecordRequestedExit("application-return");
    std::_Exit(86);
  }
  if (mode == "exit-as") quenmark::platform::ExitProcess(static_cast<std::uint32_t>(std::stoul(Option(args, "code"))));
  if (mode == "return1") return 1;
  if (mode == "segv") {
    incidents::BeginOperation("render", "frame 7");
    // No crash handler in this stand-in (also none of a sanitizer runtime).
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    return 0;
  }
  if (mode == "abort") {
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  if (mode == "throw") throw std::runtime_error("boom in the game");
  if (mode == "hang") {
    incidents::BeginOperation("load-level", "stuck");
    Sleep(std::stoi(Option(args, "ms", "3000")));
    incidents::RecordRequestedExit("test");
    std::_Exit(0);
  }
  if (mode == "request-snapshot") {
    incidents::RequestSnapshot();
    Sleep(std::stoi(Option(args, "ms", "1500")));
    return 0;
  }
  if (mode == "flood") {
    // Ask for a snapshot, then write far more than a pipe holds.
    incidents::RequestSnapshot();
    Sleep(300);
    std::string block(4096, 'x');
    std::size_t total = std::stoul(Option(args, "bytes", "1048576"));
    for (std::size_t done = 0; done < total; done += block.size())
      if (std::fwrite(block.data(), 1, std::min(block.size(), total - done), stderr) == 0) return 9;
    incidents::RecordEvent("flood", "end", "", 0);
    return 0;
  }
  if (mode == "output") {
    std::size_t total = std::stoul(Option(args, "bytes", "0"));
    std::string block(65536, 'o');
    for (std::size_t done = 0; done < total; done += block.size())
      std::fwrite(block.data(), 1, std::min(block.size(), total - done), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "guest") {
    std::uint64_t regs[32];
    for (int i = 0; i < 32; ++i) regs[i] = 0x1000 + i;
    incidents::WriteGuestContext(0xAB, 0xCD, 1, 0, 0, nullptr, 0, 0, 2);
    Sleep(300);
    incidents::WriteGuestContext(0xAB, 0xCD, 1, 7, 0x100000000ull, regs, 0x82001234, 0, 2);
    incidents::RecordFatal("guest-crash", "access violation \"write\"");
    Sleep(300);
    return 0;
  }
  if (mode == "log") {
    std::filesystem::path log = Option(args, "log");
    incidents::AttachSessionLog(log);
    return 0;
  }
  if (mode == "keyed") {
    // Operations without an id are keyed by their thread: an end from another
    // thread does not close them.
    std::thread([] { incidents::RecordEvent("scan", "begin", "a", 0); }).join();
    std::thread([] { incidents::RecordEvent("scan", "end", "b", 0); }).join();
    std::uint64_t id = incidents::BeginOperation("load", "");
    incidents::RecordEvent("load", "end", "", id);
    incidents::BeginOperation("open", "");
    incidents::RecordEvent("transport", "connected", "loopback", 0);
    incidents::RecordEvent("setup-screen", "begin", "", 0);
    return 0;
  }
  if (mode == "stress") {
    const int per_thread = std::stoi(Option(args, "events", "4000"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t, per_thread] {
        for (int i = 0; i < per_thread; ++i) incidents::RecordEvent("stress", "tick", StressDetail(t, i), 0);
      });
    for (auto& th : threads) th.join();
    return 0;
  }
  if (mode == "describe") {
    // Prints its arguments, one a line, and its open descriptors.
    for (const auto& a : args) std::printf("arg:%s\n", a.c_str());
    if (DIR* dir = opendir("/proc/self/fd")) {
      int own = dirfd(dir);
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        std::printf("fd:%s\n", e->d_name);
      }
      closedir(dir);
    }
    char buffer[16];
    std::printf("stdin-read:%zd\n", read(0, buffer, sizeof buffer));
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A snapshot worker that takes its time, for the tests of the supervisor's waits.
  if (argc == 4 && args[1] == "--incident-dump")
    if (const char* delay = std::getenv("QUENMARK_TEST_WORKER_DELAY_MS")) Sleep(std::atoi(delay));
  // A worker killed while it holds the target's threads stopped.
  // A worker that holds the target's threads for a while.
  if (argc == 4 && args[1] == "--incident-dump" && std::getenv("QUENMARK_TEST_WORKER_HOLD_MS")) {
    quenmark::platform::MinidumpOptions options;
    options.after_threads_stopped = [] { Sleep(std::atoi(std::getenv("QUENMARK_TEST_WORKER_HOLD_MS"))); };
    return static_cast<int>(quenmark::platform::WriteMinidump(std::stoul(args[2]), args[3], options));
  }
  if (argc == 4 && args[1] == "--incident-dump" && std::getenv("QUENMARK_TEST_KILL_WORKER_AFTER_STOP")) {
    quenmark::platform::MinidumpOptions options;
    options.after_threads_stopped = [] { std::raise(SIGKILL); };
    return static_cast<int>(quenmark::platform::WriteMinidump(std::stoul(args[2]), args[3], options));
  }
  // Plain process tests run the application without any incident role.
  if (argc >= 2 && args[1] == "--plain") {
    args.erase(args.begin() + 1);
    return Application(args);
  }
  incidents::BootstrapServices services;
  services.resolve_data_root = [](const std::filesystem::path&, const incidents::StorageOverrides& overrides,
                                  std::filesystem::path& root, std::string& error) {
    if (!overrides.data_root) {
      error = "no data folder given";
      return false;
    }
    root = *overrides.data_root;
    return true;
  };
  services.warn = [](const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "warning box: %s: %s\n", caption.c_str(), text.c_str());
  };
  if (const char* stall = std::getenv("QUENMARK_TEST_STALL_MS")) services.supervise.stall_threshold_ms = std::strtoull(stall, nullptr, 10);
  return incidents::Bootstrap(args, quenmark::platform::ExecutablePath(), Application, services);
}
