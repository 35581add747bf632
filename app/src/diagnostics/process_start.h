// Starting copies of the executable for the incident side: the supervised
// child, whose standard output and error go into the supervisor's pipe, and
// the snapshot worker, which gets no standard handles.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quenmark::incidents {

using ProcessInformation = platform::Process;

// Starts executable with arguments[1..] (arguments[0], the program name, is not
// used; the new process's element 0 is the executable path). With a standard
// handle it becomes standard output and standard error; standard input is the
// null device; nothing else is inherited. On false the caller reads
// platform::LastSystemError() right away.
bool StartProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  ProcessInformation& process, const platform::Descriptor* standard_handle = nullptr);

// The command-line quoting of the restart and the supervisor (CommandLineToArgvW rules).
inline std::u16string QuoteArgument(std::u16string_view text) { return platform::QuoteArgument(text); }

}  // namespace quenmark::incidents
