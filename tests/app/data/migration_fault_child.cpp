// A start of the data-folder preparation that dies by SIGKILL at a chosen step.
//
//   migration_fault_child <machine folder> <kill step>
//
// The machine folder holds "install" (its "data" is the data folder), "Documents", "home" and
// "local". Steps are counted, in order, over the preparation's progress reports and its
// flushes to the storage device; at step <kill step> (0: never) the process writes
// "killed at step <n> after <last report>" to stderr and kills itself. Otherwise it traces
// every step and prints "steps <n> commits <c>" and exits 0, or prints the failure and exits 1.
//
// A killed process keeps everything it wrote in the page cache, so flushes to the device
// change nothing here: this program counts them without performing them, which keeps the
// many runs of the fault-injection test fast.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/bootstrap.h"

namespace {

long step = 0;
long kill_step = 0;
std::string last_report = "start";

// Without a kill step, every step is traced on stdout as "trace <n> <what>", so that a test can
// aim at the steps it wants.
void Step(const std::string& what) {
  ++step;
  if (kill_step == 0) std::printf("trace %ld %s\n", step, what.c_str());
  if (step != kill_step) return;
  std::fprintf(stderr, "killed at step %ld after %s\n", step, last_report.c_str());
  std::fflush(stderr);
  ::raise(SIGKILL);
}

}  // namespace

// Every flush of the storage layer ends up here instead of in the C library.
extern "C" int fsync(int) {
  Step("flush after " + last_report);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <machine folder> <kill step>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path machine = argv[1];
  kill_step = std::strtol(argv[2], nullptr, 10);

  quenmark::data::Environment environment;
  environment.platform = quenmark::data::Platform::Windows;
  environment.install_dir = machine / "install";
  environment.working_dir = machine;
  environment.home_dir = machine / "home";
  environment.local_app_data = machine / "local";

  int commits = 0;
  quenmark::data::BootstrapOptions options;
  options.documents_folder = [&](std::filesystem::path& folder) { folder = machine / "Documents"; };
  options.observer = [&](const std::string& stage, const std::filesystem::path&) {
    last_report = stage;
    if (stage == "committed") ++commits;
    Step(stage);
  };

  quenmark::data::Prepared paths = quenmark::data::ResolvePaths(environment, {});
  if (!paths.paths) {
    std::fprintf(stderr, "failed: %s\n", paths.error.c_str());
    return 1;
  }
  quenmark::data::BootstrapResult result = quenmark::data::Bootstrap(*paths.paths, environment, {}, options);
  if (!result.lease) {
    std::fprintf(stderr, "failed: %s\n", result.error.c_str());
    return 1;
  }
  std::printf("steps %ld commits %d\n", step, commits);
  return 0;
}
