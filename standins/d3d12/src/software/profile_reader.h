// The software device's profile file: a JSON object whose "adapters" array
// lists the adapters the factory enumerates, and whose optional "report"
// names the file the system library writes its report to.
#pragma once

#include <string>
#include <vector>

#include "d3d12/software.h"

namespace d3d12::software {

// Reads the adapters and the report path of the profile file at `path`; false
// when the file is not such a profile. A member of the wrong type throws the
// JSON library's error.
bool ReadProfile(const char* path, std::vector<AdapterProfile>& adapters, std::string& report);

}  // namespace d3d12::software
