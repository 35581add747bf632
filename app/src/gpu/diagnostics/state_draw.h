#pragma once
// The per-draw side of the state capture: each title draw reduced to nine
// component hashes folded into the frame's running digest, and for chosen
// frames a binary dump of the draw's inputs and a JSON raster record. It only
// reads guest memory; what is drawn does not change.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/diagnostics/guest_reads.h"
#include "vantor/ppc_context.h"

namespace gpu {

struct ShaderMicrocode;

// One vertex element the vertex shader fetches (stride and offset in words).
struct StateFetchElement {
  std::uint32_t slot = 0;
  std::uint32_t stride = 0;
  std::uint32_t offset = 0;
  std::uint32_t format = 0;
  std::uint32_t bytes = 0;
};

// args, vs, ps, vsc, psc, fetch, regs, vb, ib.
using StateDrawComponents = std::array<std::uint64_t, 9>;

// What the draws of one frame left; exchanged for a fresh one at every swap.
struct StateFrameAccumulator {
  std::uint64_t digest = 0xcbf29ce484222325ull;
  std::uint32_t draws = 0;
  std::uint32_t red = 0;
  std::uint32_t white = 0;
  std::vector<StateDrawComponents> components;
  std::vector<std::uint8_t> dump;
  std::string raster;
};

// The process's accumulator and the mutex every change of it takes.
StateFrameAccumulator& CurrentStateFrame();
std::mutex& StateFrameMutex();
// The frame record the following swap appends; -1 until recording starts.
std::atomic<std::int64_t>& StateFrameIndex();

// Size in bytes of an element of the title's vertex format code as the state
// records count it (formats draw translation does not cover too); 0 unknown.
std::uint32_t StateVertexFormatBytes(std::uint32_t format);
// Walks the vertex shader's fetch binding table: the microcode word indices of
// its fetch instructions and the elements they fetch.
bool ReadVertexFetches(std::uint8_t* base, const ShaderMicrocode& shader, const std::vector<std::uint32_t>& words,
                       std::vector<std::uint32_t>& word_indices, std::vector<StateFetchElement>& elements,
                       GuestReader read = ReadCheckedGuest);
// The microcode as the title's fetch patch at 0x82140540 leaves it for this
// device's declaration, run in a guest scratch area on the calling thread.
bool ApplyTitleFetchPatch(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, const ShaderMicrocode& shader,
                          std::vector<std::uint32_t>& patched, GuestReader read = ReadCheckedGuest);
// FNV-1a 64 over the microcode with the listed words zeroed, one zero byte
// more, XOR the container hash.
std::uint64_t HashShaderProgram(const ShaderMicrocode& shader, const std::vector<std::uint32_t>& zeroed);

// Reads of guest memory the record makes: the virtual view and the physical
// window (true with `size` bytes copied).
struct StateDrawReads {
  GuestReader guest = ReadCheckedGuest;
  bool (*physical)(std::uint8_t* base, std::uint32_t physical, void* destination, std::uint32_t size) = nullptr;
  // Reads of the two shaders; the default reads the bound objects.
  bool (*shader)(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex, ShaderMicrocode& out) = nullptr;
};

// What one draw's record takes: the frame selection and the frame it goes into.
struct StateDrawTarget {
  std::int64_t frame_index = -1;
  std::int64_t dump_first = -1, dump_last = -1;
  std::int64_t raster_first = -1, raster_last = -1;
  StateFrameAccumulator* frame = nullptr;
  std::mutex* mutex = nullptr;
};

// One draw of kind 0 (DrawIndexedVertices), 1 (DrawVertices) or 2
// (BeginVertices) into `target`.
void RecordStateDrawInto(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind, const StateDrawTarget& target,
                         const StateDrawReads& reads);
// The draw hooks' call: nothing without a configured frame count.
void RecordStateDraw(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind);

// A 32-bit float in the shortest text that reads back the same; null when not finite.
std::string StateFloatText(float value);

}  // namespace gpu
