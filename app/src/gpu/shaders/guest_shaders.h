#pragma once
// The title's guest shader objects. Two hooks note every new vertex and pixel
// shader right after the title creates it: its microcode is read from guest
// memory, hashed into its identity key (FNV-1a 64 over the container, then
// over the microcode) and filed by object address. Draws find the entries of
// their bound shaders through a per-thread cache and identify them in the
// shader cache by stage, key and container size.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantor/ppc_context.h"

namespace gpu {

struct ShaderPackageEntry;

// Layout of a guest shader object and its container.
inline constexpr std::uint32_t ContainerOffset(std::uint8_t vertex) { return vertex != 0 ? 872 : 40; }
inline constexpr std::uint32_t CodeBaseOffset(std::uint8_t vertex) { return vertex != 0 ? 32 : 24; }
inline constexpr std::uint32_t kContainerLeast = 36;
inline constexpr std::uint32_t kContainerMost = 32768;
inline constexpr std::uint32_t kMicrocodeMost = 65536;
// Guest physical memory: 512 MiB, mapped a second time at base + 4 GiB.
inline constexpr std::uint64_t kPhysicalLimit = 0x20000000ull;
inline constexpr std::uint64_t kPhysicalViewOffset = 0x100000000ull;
inline std::uint32_t PhysicalAddress(std::uint32_t address) {
  return (address & 0x1FFFFFFFu) + (address >= 0xE0000000u ? 0x1000u : 0u);
}

struct ShaderMicrocode {
  std::uint32_t object = 0;
  std::uint32_t container = 0;
  std::uint32_t container_size = 0;
  std::uint32_t microcode_address = 0;  // physical
  std::uint32_t microcode_size = 0;
  std::vector<std::uint32_t> words;  // host order
  std::uint64_t container_hash = 0;
  std::uint64_t identity_key = 0;
};

struct ShaderSampler {
  std::uint32_t register_index = 0;
  std::uint32_t parameter_type = 0;
  std::string name;
};

struct ShaderEntry {
  ShaderMicrocode microcode;
  std::uint8_t stage = 0;  // 1 vertex, 0 pixel
  std::uint32_t code_base = 0;
  std::uint64_t generation = 0;
  std::uint32_t creating_lr = 0;
  bool identification_attempted = false;
  bool identified = false;
  ShaderPackageEntry* package_entry = nullptr;
  std::uint32_t candidates = 0;
  std::uint32_t fetch_words_differing = 0;
  bool samplers_read = false;
  bool samplers_ok = false;
  std::vector<ShaderSampler> samplers;

  // Identifies the entry once and keeps the answer.
  void Identify();
};

// The hook body of both creation routines (vertex 1, pixel 0).
void ShaderCreationHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated, std::uint8_t vertex);
void NoteShaderBirth(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex, std::uint32_t creating_lr);
bool ReadShaderMicrocode(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex, ShaderMicrocode& out,
                         std::string* reason);
std::shared_ptr<ShaderEntry> FindShaderEntry(std::uint8_t* base, std::uint32_t object, std::uint8_t stage);
ShaderPackageEntry* IdentifyShader(const ShaderMicrocode& record, std::uint8_t stage, std::uint32_t& candidates,
                                   std::uint32_t& fetch_words_differing);
bool ReadShaderSamplers(std::uint8_t* base, const ShaderMicrocode& record, std::vector<ShaderSampler>& out);
bool ForgetShaderObject(std::uint32_t object);
std::string LookupShaderKey(std::uint32_t object, std::uint8_t stage);
const std::string& ShaderCounts(std::string& out);

// The registry's counters, read at the stop; the vertex layout builder raises
// identified_tolerant.
struct ShaderRegistryCounters {
  std::atomic<std::uint64_t> births{0}, births_unreadable{0}, replaced{0}, forgotten{0}, binds_missed{0},
      binds_stale{0}, identified_exact{0}, identified_tolerant{0}, identified_missed{0}, births_journalled{0};
};
ShaderRegistryCounters& ShaderRegistryTotals();

}  // namespace gpu
