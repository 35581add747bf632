#pragma once
// Choosing where the next start keeps its data (the default folder, the portable folder beside
// the executable, or a custom folder). A request validates the new folder and records it in a
// location descriptor; it never moves data and never changes the running session's folders.
// The next start's preparation moves the data.

#include <cstdint>
#include <filesystem>

#include "data/bootstrap.h"
#include "data/environment.h"
#include "data/paths.h"

namespace quenmark::data {

// The storage paths the next start would resolve after choosing `mode` (a Mode value;
// `custom_folder` is used only for Custom, resolved against the working folder). Never throws.
Prepared PlanLocation(const Paths& active, const Environment& environment, std::uint32_t mode,
                      const std::filesystem::path& custom_folder);

// Validates the planned location against the session's lease (a separate folder that no other
// running copy holds, writable) and writes the descriptor the next start reads. Returns the
// planned record or the failure's text; a failed request leaves the previous descriptor as it
// was. Never throws.
Prepared RequestLocation(const Lease& lease, const Environment& environment, std::uint32_t mode,
                         const std::filesystem::path& custom_folder, const SessionOverrides& overrides);

}  // namespace quenmark::data
