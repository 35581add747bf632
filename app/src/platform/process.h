// Processes of this program: starting copies of the executable with a chosen
// set of standard handles and nothing else inherited, waiting for them through
// a process descriptor, and the Windows command-line quoting rules that the
// restart and the incident supervisor share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmark::platform {

using ProcessId = std::uint32_t;

ProcessId CurrentProcessId();
std::uint64_t CurrentThreadId();

// The last system error code of the calling thread (errno on this platform).
std::uint32_t LastSystemError();
// The system's message text for an error code.
std::string SystemErrorText(std::uint32_t code);

// Quotes one argument so that the standard Windows command-line splitting
// (the rules of CommandLineToArgvW) gives back exactly the given text.
// Every argument is quoted, also one without spaces; "" is the empty argument.
std::u16string QuoteArgument(std::u16string_view text);
// The same rules on UTF-8 text (backslash and double quote are single bytes).
std::string QuoteArgument(std::string_view text);
// The quoted executable path, then for each of arguments[1..] one space and
// the quoted argument (arguments[0], the program name, is not used).
std::string BuildCommandLine(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
// Splits a command line by the CommandLineToArgvW rules (the inverse of
// BuildCommandLine; element 0 is the program name).
std::vector<std::string> SplitCommandLine(std::string_view line);

// An owned file descriptor, closed on destruction.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor; false when the close reported an error.
  bool Close();

 private:
  int fd_ = -1;
};

// An anonymous pipe. Neither end is inherited by started processes unless it is
// handed to StartProcess as the standard handle.
struct Pipe {
  Descriptor read;
  Descriptor write;
};
bool CreatePipe(Pipe& pipe);
// Bytes waiting in the pipe; nullopt when the query fails.
std::optional<std::size_t> PipeBytesAvailable(const Descriptor& read_end);
// Reads up to size bytes; returns the count, 0 at end of file, -1 on error.
long ReadPipe(const Descriptor& read_end, void* buffer, std::size_t size);

enum class WaitResult { kExited, kTimeout, kFailed };

// A started process: its id and a process descriptor to wait on.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  // Closes the process descriptor; a process that has not been waited for
  // keeps running.
  ~Process();

  ProcessId Id() const { return pid_; }
  bool Valid() const { return pid_ != 0; }
  // Waits up to timeout_ms (negative: forever) for the process to end and, when
  // it ended, reaps it and keeps its exit code.
  WaitResult Wait(int timeout_ms);
  bool Exited() const { return exited_; }
  // The exit code in the Windows sense (see ExitCodeFromStatus).
  std::uint32_t ExitCode() const { return exit_code_; }
  // Ends the process at once (a kill that cannot be caught).
  bool Terminate();

 private:
  friend bool StartProcess(const std::filesystem::path&, const std::vector<std::string>&, Process&,
                           const Descriptor*, const std::filesystem::path&);
  void Reset();
  ProcessId pid_ = 0;
  int pidfd_ = -1;
  bool exited_ = false;
  std::uint32_t exit_code_ = 0;
};

// The mapping from a POSIX end of a process to the 32-bit exit codes the
// program records and classifies (Windows exit statuses):
// - a normal exit keeps its code (0..255);
// - SIGSEGV and SIGBUS become 0xC0000005 (access violation);
// - SIGILL becomes 0xC000001D (illegal instruction);
// - SIGFPE becomes 0xC0000094 (integer divide by zero);
// - SIGABRT becomes 0xC0000409 (the fast-fail status abort raises on Windows);
// - SIGTRAP becomes 0x80000003 (breakpoint);
// - SIGINT becomes 0xC000013A (console interrupt);
// - any other signal n (SIGKILL, SIGTERM, ...) becomes 128 + n, as a shell reports it.
std::uint32_t ExitCodeFromStatus(bool killed_by_signal, int code_or_signal);

// The signal whose end ExitCodeFromStatus records as this code, or 0 when the
// code is what a normal exit records (128 + SIGSEGV, for one, is not the code
// of a SIGSEGV end, which records 0xC0000005).
int SignalOfExitCode(std::uint32_t code);

// Ends this process so that its parent sees the given exit code as
// ExitCodeFromStatus would have recorded it: the statuses mapped from signals
// end the process by that signal (with its default action, without a core
// file), any other code becomes the exit status (its low 8 bits on this
// platform).
[[noreturn]] void ExitProcess(std::uint32_t code);

// The full path of the running executable.
std::filesystem::path ExecutablePath();

// Starts the executable with argv[0] = the executable path and arguments[1..]
// after it (arguments[0] is not used), in this process's environment, in
// `working_folder` (this process's folder when empty; a folder that cannot be
// entered fails the start). Standard input is always /dev/null. With a standard handle, it
// becomes standard output and standard error; without one they are /dev/null.
// No other descriptor of this process reaches the new one. On false,
// LastSystemError() tells why.
bool StartProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  Process& process, const Descriptor* standard_handle = nullptr,
                  const std::filesystem::path& working_folder = {});

// True while a process of that id exists (also when it belongs to another user).
bool IsProcessRunning(ProcessId pid);

// How a wait for a process that is not a child of this one ended.
enum class ProcessEndWait { kNotRunning, kEnded, kTimedOut };

// Waits up to timeout_ms (at least 0) for the process of that id to end,
// watched through a process descriptor. kNotRunning when no such process could
// be opened (it has already ended, or the id is unknown or 0).
ProcessEndWait WaitForProcessEnd(ProcessId pid, int timeout_ms);

// Lets the given process and its descendants read this process for a dump on
// systems that restrict tracing to ancestors. Failures are ignored.
void AllowDumpsBy(ProcessId pid);

}  // namespace quenmark::platform
