// The file the profile names for the system library's report.
#pragma once

#include <string>
#include <string_view>

namespace d3d12::software {

// Replaces the report at `path` with `text` through a temporary beside it, so that a
// link or a FIFO put at either name is replaced or removed, never written through or
// waited on. False (with the reason on standard error) when it could not be written.
bool WriteReportFile(const std::string& path, std::string_view text);

}  // namespace d3d12::software
