// The bootstrap as the process entry calls it: storage paths from the data
// layer, the system's warning box, the supervisor's stall limit from the
// environment.
#include <cstdio>

#include "data/environment.h"
#include "data/paths.h"
#include "diagnostics/bootstrap.h"
#include "platform/dialogs.h"
#include "platform/environment.h"

namespace quenmark::incidents {

BootstrapServices DefaultBootstrapServices() {
  BootstrapServices services;
  services.resolve_data_root = [](const std::filesystem::path& executable_folder, const StorageOverrides& overrides,
                                  std::filesystem::path& data_root, std::string& error) {
    data::EnvironmentResult environment = data::ReadEnvironment(executable_folder);
    if (!environment.environment) {
      error = environment.error;
      return false;
    }
    data::SessionOverrides session{overrides.data_root, overrides.user_data_root, overrides.cache_root};
    data::Prepared prepared = data::ResolvePaths(*environment.environment, session);
    if (!prepared.paths) {
      error = prepared.error;
      return false;
    }
    data_root = prepared.paths->data_root;
    return true;
  };
  services.warn = [](const std::string& caption, const std::string& text) { platform::ShowWarningMessage(caption, text); };
  return services;
}

std::optional<std::uint64_t> StallLimitMilliseconds(const std::optional<std::string>& variable) {
  if (!variable || variable->empty() || variable->size() > 4) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : *variable) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (seconds == 0 || seconds > 3600) return std::nullopt;
  return seconds * 1000;
}

std::int32_t Bootstrap(std::vector<std::string> arguments, const std::filesystem::path& executable,
                       const ApplicationMain& application_main) {
  BootstrapServices services = DefaultBootstrapServices();
  // A developer's shorter (or longer) stall limit, for watching the automatic
  // snapshot of a stalled child without waiting two minutes. Only the
  // supervisor judges stalls, so only it reads the variable.
  if (RoleOf(arguments) == ProcessRole::kSupervisor) {
    const std::optional<std::string> stall = platform::GetEnvironmentVariable("VANTOR_INCIDENT_STALL_SECONDS");
    if (const auto limit = StallLimitMilliseconds(stall)) {
      services.supervise.stall_threshold_ms = *limit;
    } else if (stall && !stall->empty()) {
      std::fprintf(stderr, "VANTOR_INCIDENT_STALL_SECONDS ignored (1 to 3600 seconds): %s\n", stall->c_str());
    }
  }
  return Bootstrap(std::move(arguments), executable, application_main, services);
}

}  // namespace quenmark::incidents
