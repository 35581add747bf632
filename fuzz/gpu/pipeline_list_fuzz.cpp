// Random documents as a title's pipelines.json: the reader must never crash,
// and every list it accepts keeps the rules it checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "list_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quenmark::tools::PipelineListFile list;
  std::string error;
  if (!quenmark::tools::ReadPipelineList(text, list, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (list.records.empty()) std::abort();
  for (const auto& record : list.records) {
    if (record.elements.empty() || record.elements.size() > 7) std::abort();
    if (quenmark::tools::ListLayoutValue(record.elements) != record.layout) std::abort();
    if (quenmark::tools::ListPipelineKey(record) != record.key) std::abort();
  }
  for (const auto& world : list.worlds) {
    for (const std::uint16_t index : world.records) {
      if (index >= list.records.size()) std::abort();
    }
  }
  if (quenmark::tools::PipelineListSource(list, "x").empty()) std::abort();
  return 0;
}
