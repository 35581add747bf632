#pragma once
// The release-failure exit shared by the dispatcher and both backends: an
// engine or device that cannot be released ends the process with code 88.

#include <string_view>

namespace gpu {

// Writes the fatal incident record (what, detail), logs "[quenmark] <what>: the
// engine could not be released: <detail>" on "core", flushes logging and ends
// the process at once with exit code 88.
[[noreturn]] void ExitUnreleased(std::string_view what, std::string_view detail);

}  // namespace gpu
