#pragma once
// The reader of a title's pipelines.json: an object whose "records" are the
// objects of a pipeline report (key, vs, ps, layout, elements, state) and whose
// "worlds" give world keys with record indices. Every layout value and key is
// recomputed with this tool's own FNV-1a and must agree with the file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenmark::tools {

struct ListElement {
  std::string semantic;
  std::uint32_t index = 0, format = 0, stream = 0, offset = 0;
};

struct ListRecord {
  std::string vs, ps;
  std::uint64_t key = 0, layout = 0;
  std::vector<ListElement> elements;
  std::uint32_t state[21] = {};
};

struct ListWorld {
  std::uint32_t key = 0;
  std::vector<std::uint16_t> records;
};

struct PipelineListFile {
  std::vector<ListRecord> records;
  std::vector<ListWorld> worlds;
};

// False with a message naming the first fault.
bool ReadPipelineList(std::string_view text, PipelineListFile& list, std::string& error);

// 64-bit FNV-1a, the tool's own, to cross-check the renderer's keys.
std::uint64_t ListLayoutValue(const std::vector<ListElement>& elements);
std::uint64_t ListPipelineKey(const ListRecord& record);

// The C++ source of the tables (gpu::BuiltInPipelineList) with the identity.
std::string PipelineListSource(const PipelineListFile& list, std::string_view identity);

}  // namespace quenmark::tools
