// The bootstrap as the process entry calls it: storage paths from the data
// layer, the system's warning box.
#include "data/environment.h"
#include "data/paths.h"
#include "diagnostics/bootstrap.h"
#include "platform/dialogs.h"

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

std::int32_t Bootstrap(std::vector<std::string> arguments, const std::filesystem::path& executable,
                       const ApplicationMain& application_main) {
  return Bootstrap(std::move(arguments), executable, application_main, DefaultBootstrapServices());
}

}  // namespace quenmark::incidents
