// The software device as the system's Direct3D 12 library: a program that
// loads it gets the adapters of the profile file named by
// QUENMARK_D3D12_SOFTWARE_PROFILE (see README.md), read once when the library
// is loaded; without the variable it keeps the default profile.

#include <nlohmann/json.hpp>
#include <utf8.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "d3d12/software.h"

namespace d3d12::software {
namespace {

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

bool ReadProfile(const char* path, std::vector<AdapterProfile>& adapters) {
  std::ifstream in(path);
  const nlohmann::json file = nlohmann::json::parse(in, nullptr, false);
  if (!file.is_object() || !file.contains("adapters") || !file["adapters"].is_array()) return false;
  std::uint32_t luid = 0x1234;
  for (const nlohmann::json& entry : file["adapters"]) {
    if (!entry.is_object()) return false;
    AdapterProfile adapter;
    adapter.description = Utf16(entry.value("description", std::string("Quenmark Software Adapter")));
    adapter.flags = entry.value("flags", adapter.flags);
    adapter.direct3d12 = entry.value("direct3d12", adapter.direct3d12);
    adapter.luid = LUID{luid++, 0};
    adapters.push_back(std::move(adapter));
  }
  return true;
}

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
