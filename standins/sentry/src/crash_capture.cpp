// Crash capture in the crashing process. At start it launches the handler
// process (only its socket inherited), lets it trace this process, and takes
// the fault signals on an alternate stack. On a crash the signal handler fills
// the request reserved at start (the scope copied only when its lock is free),
// lets the crash hook add its facts from the value arena, hands the request to
// the handler, waits for its answer and re-raises the signal with the action
// that was installed before.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <execinfo.h>

#include "crash_request.h"
#include "internal.h"

extern char** environ;

namespace sentry_standin {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr std::size_t kAlternateStackBytes = 256 * 1024;
constexpr int kAnswerWaitMs = 30000;
constexpr int kReadyWaitMs = 10000;

int handler_socket = -1;
pid_t handler_pid = 0;
sentry_crash_function_t on_crash = nullptr;
void* on_crash_data = nullptr;
struct sigaction previous[kSignalCount];
bool installed = false;
CrashRequest* request = nullptr;
std::mutex scope_mutex;
char* scope_copy = nullptr;
std::size_t scope_length = 0;
std::atomic<bool> handling{false};
char* alternate_stack = nullptr;

void RestorePrevious(int signal) {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal) sigaction(signal, &previous[i], nullptr);
  }
}

void FillEvent(int signal, siginfo_t* info, void* context) {
  if (!on_crash) return;
  UseCrashArena();
  ValueJson event = ValueJson::object();
  event["level"] = "fatal";
  sentry_ucontext_t crash{signal, info, static_cast<ucontext_t*>(context)};
  sentry_value_t result = on_crash(&crash, Wrap(std::move(event)), on_crash_data);
  const ValueJson* tree = Node(result);
  if (!tree || !tree->is_object()) return;
  const ValueString text = tree->dump(-1, ' ', false, ValueJson::error_handler_t::replace);
  if (text.size() > kCrashEventBytes) return;
  std::memcpy(request->event, text.data(), text.size());
  request->event_length = static_cast<std::uint32_t>(text.size());
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  if (handling.exchange(true)) {
    RestorePrevious(signal);
    return;
  }
  request->pid = static_cast<std::uint32_t>(getpid());
  request->tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
  request->signal = signal;
  request->signal_code = info ? info->si_code : 0;
  if (const auto* ucontext = static_cast<const ucontext_t*>(context)) {
    for (int i = 0; i < 23; ++i) request->registers[i] = static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[i]);
    request->address = request->registers[REG_RIP];
  }
  // A sent signal's si_addr is its sender's pid, not an address.
  if (info && info->si_code > 0 && (signal == SIGSEGV || signal == SIGBUS)) {
    request->fault_address = reinterpret_cast<std::uint64_t>(info->si_addr);
  }
  if (scope_mutex.try_lock()) {
    std::memcpy(request->scope, scope_copy, scope_length);
    request->scope_length = static_cast<std::uint32_t>(scope_length);
    scope_mutex.unlock();
  }
  FillEvent(signal, info, context);
  if (send(handler_socket, request, sizeof *request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof *request)) {
    pollfd answer{handler_socket, POLLIN, 0};
    char reply = 0;
    if (poll(&answer, 1, kAnswerWaitMs) > 0) {
      [[maybe_unused]] ssize_t got = recv(handler_socket, &reply, 1, 0);
    }
  }
  RestorePrevious(signal);
  // A sent signal (abort, raise) is raised again; a fault repeats itself when
  // the instruction runs again.
  if (!info || info->si_code <= 0) raise(signal);
}

bool LaunchHandler(const sentry_options_s& options, const std::optional<Dsn>& dsn) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the socket is inherited: the standard streams (which may be a
  // supervisor's pipe) are the null device in the handler.
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string handler = options.handler_path.string();
  std::vector<char*> arguments{const_cast<char*>(handler.c_str()), nullptr};
  const int spawned = posix_spawn(&handler_pid, handler.c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(sockets[1]);
  if (spawned != 0) {
    close(sockets[0]);
    return false;
  }
  handler_socket = sockets[0];
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(handler_pid), 0, 0, 0);
  Json config = Json::object();
  config["database"] = options.database_path.string();
  config["dsn"] = dsn ? options.dsn : "";
  config["attachments"] = Json::array();
  for (const auto& path : options.attachments) config["attachments"].push_back(path.string());
  const std::string text = Dump(config);
  pollfd ready{handler_socket, POLLIN, 0};
  char reply = 0;
  if (send(handler_socket, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()) ||
      poll(&ready, 1, kReadyWaitMs) <= 0 || recv(handler_socket, &reply, 1, 0) != 1 || reply != 'R') {
    StopCrashCapture();
    return false;
  }
  return true;
}

}  // namespace

bool StartCrashCapture(const sentry_options_s& options, const std::optional<Dsn>& dsn, const std::string& scope_json) {
  if (installed || options.handler_path.empty()) return false;
  if (!LaunchHandler(options, dsn)) return false;
  ReserveCrashArena();
  if (!request) request = new CrashRequest{};
  request->magic = kCrashRequestMagic;
  request->version = kCrashRequestVersion;
  std::snprintf(request->event_id, sizeof request->event_id, "%s", UuidHex(NewUuid()).c_str());
  if (!scope_copy) scope_copy = new char[kCrashScopeBytes];
  handling.store(false);
  UpdateCrashScope(scope_json);
  void* frames[4];
  backtrace(frames, 4);  // loads the unwinder now rather than inside a crash
  on_crash = options.on_crash;
  on_crash_data = options.on_crash_data;
  if (!alternate_stack) alternate_stack = new char[kAlternateStackBytes];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = kAlternateStackBytes;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &previous[i]);
  installed = true;
  return true;
}

void UpdateCrashScope(const std::string& scope_json) {
  if (!scope_copy) return;
  std::lock_guard lock(scope_mutex);
  // A scope too large for the request keeps the last one that fitted.
  if (scope_json.size() > kCrashScopeBytes) return;
  std::memcpy(scope_copy, scope_json.data(), scope_json.size());
  scope_length = scope_json.size();
}

void StopCrashCapture() {
  if (installed) {
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &previous[i], nullptr);
    installed = false;
  }
  if (handler_socket >= 0) {
    close(handler_socket);  // the handler ends when its socket closes
    handler_socket = -1;
  }
  if (handler_pid > 0) {
    waitpid(handler_pid, nullptr, 0);
    handler_pid = 0;
  }
}

}  // namespace sentry_standin
