/*
 * Decodes the texture fetches of a shader's microcode and turns shader objects into hex text or
 * dump files for diagnosis. WalkTextureFetches steps through the control-flow instructions at the
 * front of the program and collects the fetches their exec instructions point to;
 * FirstFilterOverride and ListTextureFetches each read their own bit fields from that list. The
 * describing and dumping functions read guest memory again and answer with JSON values or hex
 * strings, so a failed read shows up in the text.
 */
#include "gpu/shaders/microcode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "gpu/host/engine_init.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/shaders/guest_shaders.h"
#include "vantor/byte_order.h"
#include "vantor/thread_state.h"
#include "platform/file_write.h"

namespace gpu {

using host::ReadGuestWord;
namespace {

bool IsExec(std::uint32_t opcode) { return (opcode >= 1 && opcode <= 6) || opcode == 13 || opcode == 14; }

// One 48-bit control-flow instruction.
struct ControlFlow {
  std::uint64_t value;
  std::uint32_t opcode;
};

// Reads one exec instruction: bits 0 to 11 are the address of its first instruction in groups of
// three words, bits 12 to 14 the count, and from bit 16 come two bits per instruction, the lower
// of which marks a fetch. 0x52004 means address 4, count 2, both fetches, at words 12 and 15.
void VisitExec(const std::vector<std::uint32_t>& words, const ControlFlow& cf, std::uint64_t& program_end,
               std::vector<TextureFetchWords>& out) {
  if (!IsExec(cf.opcode)) return;
  const std::uint32_t address = static_cast<std::uint32_t>(cf.value & 0xFFF);
  const std::uint32_t count = std::min<std::uint32_t>(static_cast<std::uint32_t>((cf.value >> 12) & 0x7), 6);
  // Control flow ends where the lowest exec address points, since instructions begin there; an
  // address of 4 leaves groups 0 to 3 to walk.
  if (address != 0 && address < program_end) program_end = address;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (((cf.value >> (16 + 2 * k)) & 1) == 0) continue;
    const std::uint64_t first = 3ull * (address + k);
    if (first + 2 >= words.size()) continue;
    if ((words[first] & 0x1F) != 1) continue;
    out.push_back({words[first], words[first + 1], words[first + 2]});
  }
}

}  // namespace

std::vector<TextureFetchWords> WalkTextureFetches(const std::vector<std::uint32_t>& words) {
  std::vector<TextureFetchWords> out;
  std::uint64_t program_end = words.size() / 3;
  for (std::uint64_t g = 0; 3 * g + 2 < words.size() && g < program_end; ++g) {
    // Three words hold two 48-bit instructions: the first is a and the low half of b, the second
    // the high half of b and c, each with its opcode in its top 4 bits.
    const std::uint32_t a = words[3 * g], b = words[3 * g + 1], c = words[3 * g + 2];
    const ControlFlow first{a | (std::uint64_t{b & 0xFFFF} << 32), (b >> 12) & 0xF};
    const ControlFlow second{(b >> 16) | (std::uint64_t{c} << 16), (c >> 28) & 0xF};
    VisitExec(words, first, program_end, out);
    VisitExec(words, second, program_end, out);
  }
  return out;
}

// A field with all its bits set counts as no override: mag_filter at 3 is passed over, at 1 its
// name is returned. Fetches are tried in program order and, within one, fields in table order.
std::optional<std::string> FirstFilterOverride(const std::vector<std::uint32_t>& words) {
  struct Field {
    const char* name;
    int shift;
    int bits;
  };
  static constexpr Field kFields[] = {{"mag_filter", 12, 2},    {"min_filter", 14, 2},     {"mip_filter", 16, 2},
                                      {"aniso_filter", 18, 3},  {"vol_mag_filter", 24, 2}, {"vol_min_filter", 26, 2}};
  for (const TextureFetchWords& fetch : WalkTextureFetches(words)) {
    for (const Field& field : kFields) {
      const std::uint32_t all_ones = (1u << field.bits) - 1;
      if (((fetch.w1 >> field.shift) & all_ones) != all_ones) return std::string(field.name);
    }
  }
  return std::nullopt;
}

// Pairs w0 bits 20 to 24 with w2 bits 14 to 15, listing a pair once, in order of first use; at
// most 32 times 4 pairs keep the linear search short.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ListTextureFetches(const std::vector<std::uint32_t>& words) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const TextureFetchWords& fetch : WalkTextureFetches(words)) {
    const std::pair<std::uint32_t, std::uint32_t> pair{(fetch.w0 >> 20) & 0x1F, (fetch.w2 >> 14) & 0x3};
    if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(pair);
  }
  return out;
}

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string GuestBytesHex(std::uint8_t* base, std::uint32_t physical, std::uint32_t size) {
  // The sum is formed in 64 bits: physical 0x1FFFFFFF with size 1 just fits, with size 2 the
  // answer is empty.
  if (base == nullptr || size > 65536 || physical > 0x1FFFFFFFu || std::uint64_t{physical} + size > kPhysicalLimit) {
    return {};
  }
  return Hex(base + kPhysicalViewOffset + physical, size);
}

std::string GuestRangeHex(std::uint32_t address, std::uint32_t size) {
  const auto* thread = vantor::runtime::ThreadState::Get();
  // A thread without a ThreadState falls back on the renderer's memory.
  vantor::memory::Memory* memory = thread != nullptr ? thread->memory() : host::RendererMemory();
  if (address == 0 || memory == nullptr) return {};
  std::vector<std::uint8_t> bytes(size);
  if (size == 0 || !host::ReadGuestMemory(memory, address, bytes.data(), size)) return {};
  return Hex(bytes.data(), bytes.size());
}

// Reports whatever could be read: hex parts that fail a check stay empty instead of dropping the
// whole description. The object's own hex ends where its container starts, after 872 bytes for a
// vertex shader and 40 otherwise.
std::string DescribeShaderObject(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex) {
  if (object == 0) return "null";
  const std::uint32_t container = object + ContainerOffset(vertex);
  std::uint32_t flags = 0, virtual_size = 0, physical_size = 0, relative = 0, code_base = 0;
  const bool header = ReadGuestWord(container, flags) && ReadGuestWord(container + 4, virtual_size) &&
                      ReadGuestWord(container + 8, physical_size) && ReadGuestWord(container + 24, relative);
  ReadGuestWord(object + CodeBaseOffset(vertex), code_base);
  std::uint32_t code_offset = 0, code_size = 0;
  std::string virtual_hex, microcode_hex;
  if (header && virtual_size <= kContainerMost) {
    if (std::uint64_t{relative} + 8 <= virtual_size && ReadGuestWord(container + relative, code_offset) &&
        ReadGuestWord(container + relative + 4, code_size)) {
      microcode_hex = GuestBytesHex(base, PhysicalAddress(code_base + code_offset), code_size);
    }
    virtual_hex = GuestRangeHex(container, virtual_size);
  }
  return fmt::format(R"({{"object":{},"flags":{},"virtual_size":{},"physical_size":{},"relative":{},"code_base":{},)"
                     R"("code_offset":{},"code_size":{},"object_hex":"{}","virtual_hex":"{}","microcode_hex":"{}"}})",
                     object, flags, virtual_size, physical_size, relative, code_base, code_offset, code_size,
                     GuestRangeHex(object, ContainerOffset(vertex)), virtual_hex, microcode_hex);
}

std::string DumpShaderMicrocode(std::uint8_t* base, const ShaderMicrocode& microcode, bool vertex) {
  const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
  if (folder == nullptr || *folder == '\0') return "null";
  const std::string path =
      fmt::format("{}/shader-{}-{:016x}.bin", folder, vertex ? "vs" : "ps", microcode.container_hash);
  // One file per shader: later refusals of the same shader leave the first dump.
  std::error_code error;
  // symlink_status does not follow links, so a link to a missing file also counts as present.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) return "\"exists\"";
  std::vector<std::uint8_t> bytes(microcode.container_size);
  // A file holding the microcode alone would read as this shader's dump and
  // keep every later refusal at "exists": without the container, no file.
  if (!host::ReadGuestBytes(microcode.container, bytes.data(), bytes.size())) return "\"write-failed\"";
  const bool code_inside = std::uint64_t{microcode.microcode_address} + microcode.microcode_size <= kPhysicalLimit;
  if (base != nullptr && code_inside) {
    const std::uint8_t* code = base + kPhysicalViewOffset + microcode.microcode_address;
    bytes.insert(bytes.end(), code, code + microcode.microcode_size);
  }
  // Exclusive creation settles the race between two callers that both found no file: the later one
  // answers "exists".
  std::FILE* file = quenmark::platform::OpenOutputStdio(path, quenmark::platform::OutputMode::Exclusive, &error);
  if (file == nullptr) return error == std::errc::file_exists ? "\"exists\"" : "\"write-failed\"";
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so that the file is closed after a short write too, and a
  // failed flush at closing counts as a failed write.
  return std::fclose(file) == 0 && written ? "\"written\"" : "\"write-failed\"";
}

}  // namespace gpu
