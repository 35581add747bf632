#pragma once
// The title's built-in pipeline list: one record per pipeline the title is
// known to draw with (shader names, layout value, element range, render-state
// block and the key the record must hash to), the shared element table, and
// the worlds' slices of record indices. The tables are generated at build from
// app/generated/<title>/pipelines.json by tools/pipeline_list, which checks
// every layout and key.

#include <cstddef>
#include <cstdint>
#include <span>

#include "gpu/host/pipeline_desc.h"

namespace gpu {

struct PipelineRecord {
  const char* vertex_shader;  // package entry name
  const char* pixel_shader;   // entry name, optionally "+spec" and a variant, or "depth-only"
  std::uint64_t key;          // the expected HashPipelineDesc
  std::uint64_t layout;       // HashVertexElements of the element range
  std::uint32_t first_element;
  std::uint32_t element_count;
  PipelineStateBlock block;
};

struct WorldPipelineList {
  std::uint32_t world_key;  // the resource key the title loads the world with
  std::uint32_t first;      // position in the record-index table
  std::uint32_t count;
};

struct PipelineList {
  std::span<const PipelineRecord> records;
  std::span<const VertexElement> elements;
  std::span<const std::uint16_t> world_records;
  std::span<const WorldPipelineList> worlds;
  std::size_t layouts = 0;     // distinct layout values
  const char* identity = "";   // SHA-256 of the list file, 64 lower-case hexadecimal digits
};

// The list compiled into the program.
const PipelineList& BuiltInPipelineList();

}  // namespace gpu
