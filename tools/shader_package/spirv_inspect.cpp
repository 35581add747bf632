/*
 * Walks a SPIR-V module and fills a SpirvInterface with what it declares. InspectSpirv works in
 * two passes: the first goes through the instruction stream, sending capabilities, extensions and
 * entry points straight to the output and storing types, constants, decorations and variables by
 * id. The second visits the stored variables and resolves those ids into input locations, a
 * push-constant range or descriptor bindings. The split is needed because what describes one
 * variable is spread over several instructions that are linked only by id.
 */
#include "spirv_inspect.h"

#include <cstring>
#include <functional>
#include <unordered_map>

namespace quenmark::shaderpack {
namespace {

enum : std::uint32_t {
  kOpExtension = 10,
  kOpEntryPoint = 15,
  kOpCapability = 17,
  kOpTypeBool = 20,
  kOpTypeInt = 21,
  kOpTypeFloat = 22,
  kOpTypeVector = 23,
  kOpTypeMatrix = 24,
  kOpTypeImage = 25,
  kOpTypeSampler = 26,
  kOpTypeSampledImage = 27,
  kOpTypeArray = 28,
  kOpTypeRuntimeArray = 29,
  kOpTypeStruct = 30,
  kOpTypePointer = 32,
  kOpConstant = 43,
  kOpVariable = 59,
  kOpDecorate = 71,
  kOpMemberDecorate = 72,
};

enum : std::uint32_t {
  kDecorationArrayStride = 6,
  kDecorationMatrixStride = 7,
  kDecorationBuiltIn = 11,
  kDecorationLocation = 30,
  kDecorationBinding = 33,
  kDecorationDescriptorSet = 34,
  kDecorationOffset = 35,
};

enum : std::uint32_t {
  kStorageUniformConstant = 0,
  kStorageInput = 1,
  kStorageUniform = 2,
  kStoragePushConstant = 9,
  kStorageStorageBuffer = 12,
};

// A number outside the table stays readable in the result: 5301 becomes "Capability5301".
std::string CapabilityName(std::uint32_t capability) {
  switch (capability) {
    case 1: return "Shader";
    case 11: return "Int64";
    case 32: return "ClipDistance";
    case 49: return "StorageImageExtendedFormats";
    case 50: return "ImageQuery";
    case 5302: return "RuntimeDescriptorArray";
    case 5347: return "PhysicalStorageBufferAddresses";
    default: return "Capability" + std::to_string(capability);
  }
}

std::string ImageFormatName(std::uint32_t format) {
  switch (format) {
    case 0: return "Unknown";
    case 1: return "Rgba32f";
    case 2: return "Rgba16f";
    case 4: return "Rgba8";
    case 11: return "Rgb10A2";
    default: return "ImageFormat" + std::to_string(format);
  }
}

// SPIR-V packs a string's bytes into words and ends it with a NUL. The scan is bounded by count *
// 4 bytes, so a string without its NUL stops at the end of the instruction.
std::string LiteralString(const std::uint32_t* words, std::uint32_t count) {
  const char* text = reinterpret_cast<const char*>(words);
  const std::size_t max = static_cast<std::size_t>(count) * 4;
  return std::string(text, strnlen(text, max));
}

// A type instruction without its first word and result id, so operand indexes start after the id:
// a 32-bit integer type has its width, 32, in operands[0].
struct Type {
  std::uint32_t op = 0;
  std::vector<std::uint32_t> operands;  // the words after the result id
};

}  // namespace

bool InspectSpirv(const std::vector<std::uint32_t>& words, SpirvInterface& out, std::string& error) {
  if (words.size() < 5 || words[0] != 0x07230203u) {
    error = "not a SPIR-V module";
    return false;
  }
  std::unordered_map<std::uint32_t, Type> types;
  std::unordered_map<std::uint32_t, std::uint32_t> constants;
  std::unordered_map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> decorations;  // id -> decoration -> value
  // Struct id -> member index -> decoration -> value.
  std::unordered_map<std::uint32_t, std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>>> member_decorations;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> variables;  // id, pointer type

  // The module header takes the first five words, so instructions start at word 5. Each one holds
  // its length in words in the high half of its first word and its opcode in the low half.
  for (std::size_t pos = 5; pos < words.size();) {
    const std::uint32_t len = words[pos] >> 16;
    const std::uint32_t op = words[pos] & 0xFFFF;
    // A zero length would leave pos in place and loop forever. Comparing with the words that
    // remain keeps every w[i] below len inside the module. Entries gathered before a failure stay
    // in out.
    if (len == 0 || len > words.size() - pos) {
      error = "instruction runs past the module";
      return false;
    }
    const std::uint32_t* w = words.data() + pos;
    switch (op) {
      case kOpCapability:
        if (len >= 2) out.capabilities.push_back(CapabilityName(w[1]));
        break;
      case kOpExtension:
        if (len >= 2) out.extensions.push_back(LiteralString(w + 1, len - 1));
        break;
      case kOpEntryPoint:
        // w[2] is the function id and the name starts at w[3]. Interface ids follow the name, and
        // its NUL keeps them out of the string.
        if (len >= 4) out.entry_points.emplace_back(w[1], LiteralString(w + 3, len - 3));
        break;
      case kOpDecorate:
        // A decoration without an operand is stored as 0, so presence must be tested with count()
        // and not by the value.
        if (len >= 3) decorations[w[1]][w[2]] = len >= 4 ? w[3] : 0;
        break;
      case kOpMemberDecorate:
        if (len >= 4) member_decorations[w[1]][w[2]][w[3]] = len >= 5 ? w[4] : 0;
        break;
      case kOpConstant:
        // w[1] is the constant's type and w[2] its id. Just the first value word is kept, which
        // covers a 32-bit array length.
        if (len >= 4) constants[w[2]] = w[3];
        break;
      case kOpVariable:
        if (len >= 4) variables.emplace_back(w[2], w[1]);
        break;
      default:
        // Type instructions have no result type, so their own id comes first, at w[1], unlike
        // constants and variables, where it is w[2].
        if (op >= kOpTypeBool && op <= kOpTypePointer && len >= 2) {
          types[w[1]] = Type{op, std::vector<std::uint32_t>(w + 2, w + len)};
        }
        break;
    }
    pos += len;
  }

  // Byte size of a type, found by recursion, which is why the lambda is held in a std::function.
  // Unknown ids and types without a fixed size, such as run-time arrays, count as 0. The
  // operator[] lookups may insert entries, but references to map elements stay valid through that.
  std::function<std::uint32_t(std::uint32_t)> size_of = [&](std::uint32_t id) -> std::uint32_t {
    const auto found = types.find(id);
    if (found == types.end()) return 0;
    const Type& t = found->second;
    switch (t.op) {
      case kOpTypeBool: return 4;
      case kOpTypeInt:
      case kOpTypeFloat: return t.operands.empty() ? 0 : t.operands[0] / 8;
      case kOpTypeVector: return t.operands.size() < 2 ? 0 : size_of(t.operands[0]) * t.operands[1];
      case kOpTypeMatrix: {
        if (t.operands.size() < 2) return 0;
        return size_of(t.operands[0]) * t.operands[1];
      }
      case kOpTypeArray: {
        if (t.operands.size() < 2) return 0;
        // An explicit stride includes the padding between elements: four floats with stride 16
        // take 64 bytes, not 16. The length operand is the id of a constant, not the number
        // itself.
        const std::uint32_t stride = decorations[id].count(kDecorationArrayStride)
                                         ? decorations[id][kDecorationArrayStride]
                                         : size_of(t.operands[0]);
        return stride * constants[t.operands[1]];
      }
      // The size is the furthest member end, without tail padding: a 64-byte matrix at offset 0
      // and a three-float vector at 64 give 76. A trailing run-time array adds nothing beyond its
      // own offset.
      case kOpTypeStruct: {
        std::uint32_t end = 0;
        for (std::uint32_t m = 0; m < t.operands.size(); ++m) {
          const auto& member = member_decorations[id][m];
          const std::uint32_t offset = member.count(kDecorationOffset) ? member.at(kDecorationOffset) : 0;
          std::uint32_t size = size_of(t.operands[m]);
          // The stride is a decoration of the struct member, not of the matrix type, so it has to
          // be applied here: three columns with stride 16 take 48 bytes, where the packed size
          // would be 36.
          if (member.count(kDecorationMatrixStride)) {
            const Type& matrix = types[t.operands[m]];
            if (matrix.op == kOpTypeMatrix && matrix.operands.size() >= 2)
              size = member.at(kDecorationMatrixStride) * matrix.operands[1];
          }
          end = std::max(end, offset + size);
        }
        return end;
      }
      default: return 0;
    }
  };

  for (const auto& [variable, pointer_type] : variables) {
    const auto pointer = types.find(pointer_type);
    if (pointer == types.end() || pointer->second.op != kOpTypePointer || pointer->second.operands.size() < 2)
      continue;
    // Both operands are copied out because the types[...] lookups below may insert and rehash,
    // which would invalidate the iterator.
    const std::uint32_t storage = pointer->second.operands[0];
    std::uint32_t pointee = pointer->second.operands[1];
    const auto& decor = decorations[variable];

    if (storage == kStorageInput) {
      // Built-in inputs carry no Location and are left out.
      if (decor.count(kDecorationLocation)) out.input_locations.insert(decor.at(kDecorationLocation));
      continue;
    }
    if (storage == kStoragePushConstant) {
      const auto& block = types[pointee];
      if (block.op != kOpTypeStruct) continue;
      // The maximum value marks that no member was seen; an empty block then starts at 0. A block
      // whose only member is a 64-byte matrix at offset 16 gives the range (16, 80), since size_of
      // returns an end offset.
      std::uint32_t first = UINT32_MAX;
      for (std::uint32_t m = 0; m < block.operands.size(); ++m) {
        const auto& member = member_decorations[pointee][m];
        first = std::min(first, member.count(kDecorationOffset) ? member.at(kDecorationOffset) : 0u);
      }
      if (first == UINT32_MAX) first = 0;
      out.push_range = std::make_pair(first, size_of(pointee));
      continue;
    }
    if (storage != kStorageUniformConstant && storage != kStorageUniform && storage != kStorageStorageBuffer)
      continue;
    if (!decor.count(kDecorationDescriptorSet) || !decor.count(kDecorationBinding)) {
      error = "a resource variable without a descriptor set or binding";
      return false;
    }
    SpirvBinding binding;
    binding.set = decor.at(kDecorationDescriptorSet);
    binding.binding = decor.at(kDecorationBinding);
    // Only an array of run-time size is marked "[]"; a fixed array keeps the
    // plain kind and states its length in the format field.
    bool runtime_array = false;
    std::string array_length;
    const Type* type = &types[pointee];
    // One array level is peeled off so that the element decides the kind. An array of arrays
    // therefore ends up as "unknown".
    if (type->op == kOpTypeArray || type->op == kOpTypeRuntimeArray) {
      runtime_array = type->op == kOpTypeRuntimeArray;
      if (!runtime_array && type->operands.size() >= 2) array_length = std::to_string(constants[type->operands[1]]);
      pointee = type->operands.empty() ? 0 : type->operands[0];
      type = &types[pointee];
    }
    switch (type->op) {
      case kOpTypeSampler: binding.kind = "sampler"; break;
      case kOpTypeSampledImage: binding.kind = "combined-image-sampler"; break;
      case kOpTypeImage: {
        // Operands: sampled type, dim, depth, arrayed, ms, sampled, format.
        const std::uint32_t sampled = type->operands.size() > 5 ? type->operands[5] : 0;
        // 2 marks an image used without a sampler, for loads and stores. Other values, or a
        // missing operand, count as sampled.
        if (sampled == 2) {
          binding.kind = "storage-image";
          binding.format = ImageFormatName(type->operands.size() > 6 ? type->operands[6] : 0);
        } else {
          binding.kind = "sampled-image";
        }
        break;
      }
      case kOpTypeStruct:
        // The storage class alone separates the two buffer kinds. For a storage buffer that ends
        // in a run-time array, the size covers just the fixed part before it.
        binding.kind = storage == kStorageUniform ? "uniform-buffer" : "storage-buffer";
        binding.format = std::to_string(size_of(pointee));
        break;
      default: binding.kind = "unknown"; break;
    }
    if (runtime_array) binding.kind += "[]";
    // Runs last because the length replaces a format set by the element, such as a block size.
    if (!array_length.empty()) binding.format = array_length;
    out.bindings.push_back(binding);
  }
  return true;
}

}  // namespace quenmark::shaderpack
