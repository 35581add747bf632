// The software device as the system's Direct3D 12 library: a program that
// loads it gets the adapters of the profile file named by
// QUENMARK_D3D12_SOFTWARE_PROFILE (see README.md), read once when the library
// is loaded; without the variable it keeps the default profile.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "d3d12/software.h"
#include "software/profile_reader.h"

namespace d3d12::software {
namespace {

struct ProfileFile {
  ProfileFile() {
    const char* path = std::getenv("QUENMARK_D3D12_SOFTWARE_PROFILE");
    if (path == nullptr || *path == '\0') return;
    std::vector<AdapterProfile> adapters;
    bool read = false;
    try {
      read = ReadProfile(path, adapters);
    } catch (const nlohmann::json::exception&) {
      // A member of the wrong type: the file is not a profile.
    }
    if (read) {
      TestProfile().adapters = std::move(adapters);
    } else {
      std::fprintf(stderr, "d3d12 software: profile %s unreadable; the default profile is used\n", path);
    }
  }
};

const ProfileFile profile_file;

}  // namespace
}  // namespace d3d12::software
