/*
 * Forwards process starts for the incident side to the platform layer and hands its result
 * straight back.
 */
#include "diagnostics/process_start.h"

namespace quenmark::incidents {

bool StartProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  ProcessInformation& process, const platform::Descriptor* standard_handle) {
  return platform::StartProcess(executable, arguments, process, standard_handle);
}

}  // namespace quenmark::incidents
