#pragma once
// The shader-key census: which shaders the title looks up, from which call
// sites, in which vertex/pixel pairs, and which materials it applies with
// them. The hooks on the title's two shader lookups and its three material
// routines always run the routine they replace; with diagnostics on they also
// count what it looked up or applied. WriteShaderKeys writes the three tables
// as "shader-keys.json" and answers the summary the pipeline record journals.

#include <cstdint>
#include <string>

#include <vantor/ppc_context.h>

#include "gpu/diagnostics/guest_reads.h"

namespace gpu {

// A translated title routine.
using CensusRoutine = void (*)(PPCContext& ctx, std::uint8_t* base);

inline constexpr std::uint8_t kCensusVertex = 1;
inline constexpr std::uint8_t kCensusPixel = 0;

// Hook bodies. A lookup takes its key record in r4 and answers a record whose
// word at +4 is the shader object (r3 = 0: none found). A material routine of
// `kind` (5, 10 or 14) applies the scene's current material; `material_record`
// is the title's routine that answers a material's record.
void CensusShaderLookup(PPCContext& ctx, std::uint8_t* base, std::uint8_t stage, CensusRoutine routine);
void CensusMaterial(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind, CensusRoutine routine,
                    CensusRoutine material_record);

// What the hooks record once the routine returned.
void NoteShaderLookup(std::uint8_t* base, std::uint8_t stage, std::uint32_t lr, std::uint32_t key_record,
                      std::uint32_t result, GuestReader read = ReadCheckedGuest);
void NoteMaterialCapture(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind, std::uint32_t lr,
                         CensusRoutine material_record, GuestReader read = ReadCheckedGuest);

// Empty with diagnostics off; otherwise the summary members, "file" naming the
// written "shader-keys.json" or null (no frame folder, or the file could not
// be written whole).
std::string WriteShaderKeys();
// The same with the diagnostics switch given.
std::string WriteShaderKeys(bool diagnostics);

// Tests: empties the tables, the counters and the calling thread's pairing.
void ResetShaderCensusForTest();

}  // namespace gpu
