/*
 * Chooses from the command line what this process does: serve a snapshot or export command, run
 * the game as a supervised child, or act as supervisor. The supervisor creates a session folder
 * with a channel file and starts the executable again with a child argument naming the session;
 * that second process comes back through the same entry point, attaches to the channel and runs
 * the application. If supervision cannot be set up, the application runs directly in the first
 * process, so diagnostics do not keep the game from starting.
 */
#include "diagnostics/bootstrap.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <vantor/cvar.h>

#include "diagnostics/channel.h"
#include "diagnostics/export.h"
#include "diagnostics/retention.h"
#include "diagnostics/session.h"
#include "diagnostics/snapshots.h"
#include "platform/process.h"

namespace quenmark::incidents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChildPrefix = "--incident-child=";
constexpr const char* kWarningCaption = "Quenmark diagnostics";
constexpr const char* kWarningText =
    "Local diagnostics could not start. Check write access to the selected data folder. The game will continue "
    "without the incident supervisor.";

std::int32_t RunChild(std::vector<std::string> arguments, std::size_t index, const ApplicationMain& application_main) {
  // Must be read before the erase below, because the view points into the argument's own text.
  const fs::path session = PathFromText(std::string_view(arguments[index]).substr(kChildPrefix.size()));
  // The application gets the player's command line without the supervisor's addition.
  arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(index));
  // Without the channel nothing could be recorded, so the child returns 3 and the application is
  // not started.
  if (!AttachChannel(session)) {
    std::fputs("Cannot attach incident supervisor channel\n", stderr);
    return 3;
  }
  std::int32_t code = 0;
  try {
    code = application_main(std::move(arguments));
  } catch (const std::exception& e) {
    RecordFatal("unhandled-cpp-exception", e.what());
    // Rethrown after being recorded, so the exception still leaves this function as it would have
    // without the record.
    throw;
  } catch (...) {
    RecordFatal("unhandled-cpp-exception", "non-std exception");
    throw;
  }
  // A nonzero return is recorded as fatal, and only zero counts as a requested exit.
  if (code != 0) {
    RecordFatal("application-startup-return", std::to_string(code));
    return code;
  }
  RecordRequestedExit("application-return");
  return 0;
}

std::uint64_t UnixMicroseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::int32_t RunSupervisor(const std::vector<std::string>& arguments, const fs::path& executable,
                           const ApplicationMain& application_main, const BootstrapServices& services) {
  fs::path data_root;
  std::string error;
  // Without a data folder there is no place for a session, so the game runs unsupervised in this
  // process. The reason goes to stderr only; the warning service is not called.
  if (!services.resolve_data_root ||
      !services.resolve_data_root(executable.parent_path(), ParseStorageOverrides(arguments), data_root, error)) {
    std::fprintf(stderr, "Diagnostics bootstrap: %s\n", error.c_str());
    return application_main(arguments);
  }
  // Declared outside the try block so that the handler can tell whether a game process already
  // exists.
  bool child_started = false;
  std::int32_t code = 0;
  try {
    const fs::path incidents = data_root / "incidents";
    fs::create_directories(incidents);
    // Runs before this session's folder is created, so the new folder cannot be among those
    // pruned.
    PruneSessions(incidents);
    const fs::path session = incidents / SessionFolderName(UnixMicroseconds(), platform::CurrentProcessId());
    // False means the name exists already. That is refused, so two runs never share one channel
    // file.
    if (!fs::create_directory(session)) throw std::runtime_error("Session directory already exists");
    Channel channel;
    if (!channel.Open(session / "channel.bin", true)) throw std::runtime_error("Cannot create diagnostics channel");
    SuperviseOptions options = services.supervise;
    // Keeps the caller's hook, which the assignment below would otherwise replace; the new hook
    // calls it after setting the flag.
    auto previous = options.after_child_started;
    options.after_child_started = [&child_started, previous] {
      child_started = true;
      if (previous) previous();
    };
    code = Supervise(channel, session, executable, arguments, options);
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Local incident collection degraded: %s\n", e.what());
    if (child_started) return code;  // the game already ran under the supervisor; never start a second copy
    if (services.warn) services.warn(kWarningCaption, kWarningText);
    return application_main(arguments);
  }
}

}  // namespace

StorageOverrides ParseStorageOverrides(const std::vector<std::string>& arguments) {
  // Read as the game reads its settings, so that the incident records go to the data
  // folder the game takes: a later value wins, nothing after "--" counts, and a value
  // setting followed by another setting has no value. The game says what it refuses.
  StorageOverrides overrides;
  // Each name points at the field it fills. Assigning overwrites, so data_root given as "a" and
  // then "b" ends as "b".
  const std::pair<std::string_view, std::optional<std::string>*> names[] = {
      {"data_root", &overrides.data_root}, {"user_data_root", &overrides.user_data_root}, {"cache_root", &overrides.cache_root}};
  for (const vantor::cvar::CommandLineSetting& setting : vantor::cvar::ReadCommandLine(arguments)) {
    // A setting without a value is passed over and does not clear an earlier one.
    if (setting.missing_value) continue;
    for (const auto& [name, target] : names) {
      if (setting.name == name) *target = setting.value;
    }
  }
  return overrides;
}

std::string SessionFolderName(std::uint64_t unix_microseconds, std::uint32_t process_id) {
  return "session-" + std::to_string(unix_microseconds) + "-" + std::to_string(process_id);
}

namespace {

// The first element after the program name that begins "--incident-child=", 0 when none does.
std::size_t ChildArgumentIndex(const std::vector<std::string>& arguments) {
  // Starting at 1 skips the program name, which leaves 0 free to mean "not found".
  for (std::size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i].compare(0, kChildPrefix.size(), kChildPrefix) == 0) return i;
  return 0;
}

}  // namespace

ProcessRole RoleOf(const std::vector<std::string>& arguments) {
  // The supervisor appends the child argument to the player's command line: a
  // command one argument short would otherwise come back as the full command
  // in the child, which would run it instead of the game.
  if (ChildArgumentIndex(arguments) != 0) return ProcessRole::kChild;
  // The count includes the program name, so a dump or export takes exactly two operands. With any
  // other number the command is not recognized and the process becomes a supervisor.
  const std::size_t n = arguments.size();
  if (n == 3 && arguments[1] == "--incident-request-snapshot") return ProcessRole::kSnapshotRequest;
  if (n == 4 && arguments[1] == "--incident-dump") return ProcessRole::kSnapshotWorker;
  if (n == 4 && arguments[1] == "--incident-export") return ProcessRole::kExport;
  return ProcessRole::kSupervisor;
}

std::int32_t Bootstrap(std::vector<std::string> arguments, const fs::path& executable,
                       const ApplicationMain& application_main, const BootstrapServices& services) {
  switch (RoleOf(arguments)) {
    case ProcessRole::kSnapshotRequest: {
      std::string error;
      // Stays 2 if the request throws before giving a code of its own.
      int code = 2;
      try {
        code = RequestSnapshotOfSession(PathFromText(arguments[2]), error);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (code != 0) std::fprintf(stderr, "Incident snapshot request: %s\n", error.c_str());
      return code;
    }
    case ProcessRole::kSnapshotWorker: {
      std::string reason;
      const std::uint32_t code = RunSnapshotWorker(arguments[2], arguments[3], reason);
      if (code != 0) std::fprintf(stderr, "Incident dump: %s\n", reason.c_str());
      return static_cast<std::int32_t>(code);
    }
    case ProcessRole::kExport: {
      std::string error;
      if (!ExportSession(PathFromText(arguments[2]), PathFromText(arguments[3]), error)) {
        std::fprintf(stderr, "Incident export: %s\n", error.c_str());
        return 2;
      }
      return 0;
    }
    case ProcessRole::kChild: {
      // Found before the vector is moved into the call, while its elements are still there.
      const std::size_t index = ChildArgumentIndex(arguments);
      return RunChild(std::move(arguments), index, application_main);
    }
    case ProcessRole::kSupervisor:
      break;
  }
  return RunSupervisor(arguments, executable, application_main, services);
}

}  // namespace quenmark::incidents
