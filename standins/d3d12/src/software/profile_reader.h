// The software device's profile file: a JSON object whose "adapters" array
// lists the adapters the factory enumerates.
#pragma once

#include <vector>

#include "d3d12/software.h"

namespace d3d12::software {

// Reads the adapters of the profile file at `path`; false when the file is not
// such a profile. A member of the wrong type throws the JSON library's error.
bool ReadProfile(const char* path, std::vector<AdapterProfile>& adapters);

}  // namespace d3d12::software
