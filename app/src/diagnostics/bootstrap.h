// The incident bootstrap: the first thing every start of the executable runs.
// From the command line alone it makes the process one of four roles for its
// whole life: an incident command (snapshot request, snapshot worker, export),
// the supervised child that runs the game, the supervisor of such a child, or
// the game alone in this process when supervision cannot be prepared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/supervisor.h"

namespace quenmark::incidents {

// Runs the whole game session in the calling thread and returns its exit code.
using ApplicationMain = std::function<std::int32_t(std::vector<std::string>)>;

// The storage overrides of the command line, read as the game's settings are read
// (vantor::cvar::ReadCommandLine), so that the supervisor's data folder is the game's.
// Prints nothing: the game reports what it refuses.
struct StorageOverrides {
  std::optional<std::string> data_root;
  std::optional<std::string> user_data_root;
  std::optional<std::string> cache_root;
};
StorageOverrides ParseStorageOverrides(const std::vector<std::string>& arguments);

// The role a command line gives the process, in the order the bootstrap
// tries them: the supervised child (an element beginning "--incident-child="),
// the three incident commands (each only with exactly its number of
// arguments), and otherwise the supervisor.
enum class ProcessRole { kSnapshotRequest, kSnapshotWorker, kExport, kChild, kSupervisor };
ProcessRole RoleOf(const std::vector<std::string>& arguments);

// What the bootstrap uses of its surroundings.
struct BootstrapServices {
  // The data root for the executable's folder and the overrides; false with
  // the data layer's error text when the storage paths cannot be resolved.
  std::function<bool(const std::filesystem::path& executable_folder, const StorageOverrides& overrides,
                     std::filesystem::path& data_root, std::string& error)>
      resolve_data_root;
  // The one warning of the degraded path.
  std::function<void(const std::string& caption, const std::string& text)> warn;
  SuperviseOptions supervise;
};

// The storage layer's resolution of the data root and the system's warning box.
BootstrapServices DefaultBootstrapServices();

// The stall limit a value of VANTOR_INCIDENT_STALL_SECONDS gives: 1 to 3600
// whole seconds, in decimal digits alone; none for anything else (the
// supervisor then keeps its own limit).
std::optional<std::uint64_t> StallLimitMilliseconds(const std::optional<std::string>& variable);

// The only entry: called once, first thing in the process, on the main thread,
// with the command line as UTF-8 (element 0 the program name), the full path
// of the running executable and the application's main. Returns the process
// exit code. The first form uses the default services, and a supervisor takes
// its stall limit from VANTOR_INCIDENT_STALL_SECONDS when that holds one.
std::int32_t Bootstrap(std::vector<std::string> arguments, const std::filesystem::path& executable,
                       const ApplicationMain& application_main);
std::int32_t Bootstrap(std::vector<std::string> arguments, const std::filesystem::path& executable,
                       const ApplicationMain& application_main, const BootstrapServices& services);

// The session folder name for a wall-clock time and a process id.
std::string SessionFolderName(std::uint64_t unix_microseconds, std::uint32_t process_id);

}  // namespace quenmark::incidents
