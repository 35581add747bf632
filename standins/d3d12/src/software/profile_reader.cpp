#include "software/profile_reader.h"

#include <nlohmann/json.hpp>
#include <utf8.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace d3d12::software {
namespace {

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

}  // namespace

bool ReadProfile(const char* path, std::vector<AdapterProfile>& adapters, std::string& report) {
  std::ifstream in(path);
  const nlohmann::json file = nlohmann::json::parse(in, nullptr, false);
  if (!file.is_object() || !file.contains("adapters") || !file["adapters"].is_array()) return false;
  report = file.value("report", std::string());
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

}  // namespace d3d12::software
