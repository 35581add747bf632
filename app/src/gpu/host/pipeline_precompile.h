#pragma once
// The built-in pipeline list put to work: records turned into descriptions
// (shaders looked up in the loaded package), the once-per-process precompile
// of the whole list on the compiler pool, the world prefetch when the title
// starts loading a listed world, and the record of every pipeline the draws
// took (journal and "pipelines.json").

#include <cstddef>
#include <cstdint>
#include <string>

#include "gpu/host/pipeline_desc.h"

namespace gpu {

class Engine;
struct PipelineList;
struct ShaderCache;

struct WorldPrefetch {
  std::uint64_t listed = 0;
  std::uint64_t posted = 0;
  std::uint64_t present = 0;
  std::uint64_t unresolved = 0;
};

enum class PrecompileCounter { kUnresolved, kMismatched, kFailed };

// Published for the interface's shader-activity indicator.
struct PrecompileProgress {
  bool running = false;
  std::uint32_t total = 0;
  std::uint32_t finished = 0;
};

// At every captured draw: starts the precompile once per process (a start
// that throws is tried again at the next draw).
void StartPipelinePrecompileOnce();
void StartPipelinePrecompile();
// Before each resource load of the title: posts the world's pipelines the set
// does not know yet to its workers. All zeros unless the world is listed.
WorldPrefetch PrefetchWorldPipelines(std::uint32_t world_key);
// At the close and at a stop: journals the pipeline statistics and report and
// writes "pipelines.json" into VANTOR_NATIVE_FRAME_DIR.
void RecordPipelines();
// "loud": failures are noted (the jobs); the world prefetch resolves quietly.
bool ResolvePipelineRecord(std::size_t index, PipelineDesc& description, std::uint32_t& variant,
                           bool& variant_changed, bool loud);
void RunPipelineJob(std::uint64_t index, Engine& engine);
void NotePrecompileFailure(PrecompileCounter counter, std::string text);
// False only when VANTOR_NATIVE_PSO_WORLD is exactly "0"; read once.
bool WorldPrefetchEnabled();
PrecompileProgress PipelinePrecompileProgress();

// The path "pipelines.json" is written to for a frame folder: every backslash
// turned into a slash.
std::string PipelinesFilePath(const std::string& frame_dir);

// Tests: forget the process's precompile (totals, layouts, the one start) and
// read the given list and shader cache instead of the built-in ones (null: the
// built-in ones again).
void ResetPipelinePrecompileForTest(const PipelineList* list, ShaderCache* cache);

}  // namespace gpu
