/*
 * Turns a SPIR-V module into a smaller byte stream and back. Encode copies the input into words,
 * checks its header, writes a 24-byte header and lets EncodeStream walk the instructions; Decode
 * reads that header and rebuilds the instructions one by one. Both directions share the opcode
 * table, the opcode remapping, the length bias and the decoration rule, and keep matching running
 * values for the last result id and the last decorated id. Since the stream carries no field
 * markers, the decoder must read fields in exactly the order the encoder writes them. A change to
 * a shared table or to that order therefore changes the format for both sides.
 */
#include "smolv.h"

#include <array>
#include <cstring>

namespace smolv {
namespace {

constexpr std::uint32_t kSpirvMagic = 0x07230203u;
constexpr std::uint32_t kSmolvMagic = 0x534D4F4Cu;
constexpr std::uint32_t kSmolvEncodingVersion = 1;
constexpr std::uint32_t kSmolvHeaderBytes = 24;
// Both counts are exclusive upper bounds: a version 0 stream has table attributes for opcodes 0 to
// 330, a version 1 stream for 0 to 366. An opcode at or above the bound is stored as plain 4-byte
// words, so the decoder has to pick the bound by the stream's version or it would misread the
// operands.
constexpr std::uint32_t kKnownOpsVersion0 = 331;
constexpr std::uint32_t kKnownOpsVersion1 = 367;

constexpr std::uint32_t kOpSourceContinued = 2;
constexpr std::uint32_t kOpSource = 3;
constexpr std::uint32_t kOpSourceExtension = 4;
constexpr std::uint32_t kOpName = 5;
constexpr std::uint32_t kOpMemberName = 6;
constexpr std::uint32_t kOpString = 7;
constexpr std::uint32_t kOpLine = 8;
// A number SPIR-V does not assign, used inside the stream for a shuffle whose component literals
// fit in one byte. The decoder turns it back into 79 before writing the instruction.
constexpr std::uint32_t kOpVectorShuffleCompact = 13;
constexpr std::uint32_t kOpLoad = 61;
constexpr std::uint32_t kOpAccessChain = 65;
constexpr std::uint32_t kOpDecorate = 71;
constexpr std::uint32_t kOpMemberDecorate = 72;
constexpr std::uint32_t kOpVectorShuffle = 79;
constexpr std::uint32_t kOpNoLine = 317;
constexpr std::uint32_t kOpModuleProcessed = 330;
constexpr std::uint32_t kDecorationOffset = 35;

// Per-opcode encoding attributes: has result, has type, how many operands after
// the fixed ones are deltas from the result, and whether the rest are varints.
struct OpData {
  std::uint8_t has_result;
  std::uint8_t has_type;
  // An upper limit, not an exact count: the loops also stop at the end of the instruction. With 9,
  // a composite of 16 constituents gets nine deltas and the other seven go the way varrest
  // selects.
  std::uint8_t delta_from_result;
  std::uint8_t varrest;
};

struct OpRange {
  std::uint16_t first;
  std::uint16_t last;
  OpData data;
};

// These rows are part of the stream format, so altering one makes existing streams decode
// differently. Rows 13 and 79 must stay equal, because the encoder looks up a compact shuffle
// under 13 while the decoder looks it up under 79.
constexpr OpRange kOpRanges[] = {
    {0, 0, {0, 0, 0, 0}},       {1, 1, {1, 1, 0, 0}},       {2, 2, {0, 0, 0, 0}},
    {3, 3, {0, 0, 0, 1}},       {4, 7, {0, 0, 0, 0}},       {8, 8, {0, 0, 0, 1}},
    {9, 9, {1, 1, 0, 0}},       {10, 10, {0, 0, 0, 0}},     {11, 11, {1, 0, 0, 0}},
    {12, 12, {1, 1, 0, 1}},     {13, 13, {1, 1, 2, 1}},     {14, 17, {0, 0, 0, 1}},
    {18, 18, {1, 1, 0, 0}},     {19, 38, {1, 0, 0, 1}},     {39, 39, {0, 0, 0, 1}},
    {40, 43, {1, 1, 0, 0}},     {44, 44, {1, 1, 9, 0}},     {45, 45, {1, 1, 0, 1}},
    {46, 50, {1, 1, 0, 0}},     {51, 51, {1, 1, 9, 0}},     {52, 53, {1, 1, 0, 0}},
    {54, 54, {1, 1, 0, 1}},     {55, 55, {1, 1, 0, 0}},     {56, 56, {0, 0, 0, 0}},
    {57, 57, {1, 1, 9, 0}},     {58, 58, {1, 1, 0, 0}},     {59, 59, {1, 1, 0, 1}},
    {60, 60, {1, 1, 0, 0}},     {61, 61, {1, 1, 1, 1}},     {62, 62, {0, 0, 2, 1}},
    {63, 64, {0, 0, 0, 0}},     {65, 65, {1, 1, 0, 1}},     {66, 70, {1, 1, 0, 0}},
    {71, 72, {0, 0, 0, 1}},     {73, 73, {1, 0, 0, 0}},     {74, 75, {0, 0, 0, 0}},
    {76, 76, {1, 1, 0, 0}},     {77, 77, {1, 1, 1, 1}},     {78, 79, {1, 1, 2, 1}},
    {80, 80, {1, 1, 9, 0}},     {81, 81, {1, 1, 1, 1}},     {82, 82, {1, 1, 2, 1}},
    {83, 83, {1, 1, 1, 0}},     {84, 86, {1, 1, 0, 0}},     {87, 88, {1, 1, 2, 1}},
    {89, 90, {1, 1, 3, 1}},     {91, 92, {1, 1, 2, 1}},     {93, 94, {1, 1, 3, 1}},
    {95, 95, {1, 1, 2, 1}},     {96, 97, {1, 1, 3, 1}},     {98, 98, {1, 1, 2, 1}},
    {99, 99, {0, 0, 3, 1}},     {100, 102, {1, 1, 1, 0}},   {103, 103, {1, 1, 2, 0}},
    {104, 104, {1, 1, 1, 0}},   {105, 105, {1, 1, 2, 0}},   {106, 107, {1, 1, 1, 0}},
    {108, 108, {1, 1, 0, 0}},   {109, 122, {1, 1, 1, 0}},   {123, 123, {1, 1, 1, 1}},
    {124, 124, {1, 1, 1, 0}},   {125, 125, {1, 1, 0, 0}},   {126, 127, {1, 1, 1, 0}},
    {128, 152, {1, 1, 2, 0}},   {153, 153, {1, 1, 0, 0}},   {154, 160, {1, 1, 1, 0}},
    {161, 167, {1, 1, 2, 0}},   {168, 168, {1, 1, 1, 0}},   {169, 169, {1, 1, 3, 0}},
    {170, 191, {1, 1, 2, 0}},   {192, 193, {1, 1, 0, 0}},   {194, 199, {1, 1, 2, 0}},
    {200, 200, {1, 1, 1, 0}},   {201, 201, {1, 1, 4, 0}},   {202, 203, {1, 1, 3, 0}},
    {204, 205, {1, 1, 1, 0}},   {206, 217, {1, 1, 0, 0}},   {218, 221, {0, 0, 0, 0}},
    {222, 223, {1, 1, 0, 0}},   {224, 224, {0, 0, 3, 0}},   {225, 225, {0, 0, 2, 0}},
    {226, 227, {1, 1, 0, 0}},   {228, 228, {0, 0, 0, 0}},   {229, 245, {1, 1, 0, 0}},
    {246, 246, {0, 0, 2, 1}},   {247, 247, {0, 0, 1, 1}},   {248, 248, {1, 0, 0, 0}},
    {249, 249, {0, 0, 1, 0}},   {250, 250, {0, 0, 3, 1}},   {251, 257, {0, 0, 0, 0}},
    {258, 259, {1, 1, 0, 0}},   {260, 260, {0, 0, 0, 0}},   {261, 279, {1, 1, 0, 0}},
    {280, 281, {0, 0, 0, 0}},   {282, 286, {1, 1, 0, 0}},   {287, 288, {0, 0, 0, 0}},
    {289, 296, {1, 1, 0, 0}},   {297, 298, {0, 0, 0, 0}},   {299, 300, {1, 1, 0, 0}},
    {301, 302, {0, 0, 0, 0}},   {303, 304, {1, 1, 0, 0}},   {305, 306, {1, 1, 2, 1}},
    {307, 308, {1, 1, 3, 1}},   {309, 310, {1, 1, 2, 1}},   {311, 312, {1, 1, 3, 1}},
    {313, 313, {1, 1, 2, 1}},   {314, 315, {1, 1, 3, 1}},   {316, 316, {1, 1, 1, 0}},
    {317, 317, {0, 0, 0, 0}},   {318, 318, {1, 1, 0, 0}},   {319, 319, {0, 0, 0, 0}},
    {320, 327, {1, 1, 0, 0}},   {328, 328, {1, 1, 0, 1}},   {329, 329, {0, 0, 2, 1}},
    {330, 330, {1, 1, 0, 0}},   {331, 332, {0, 0, 0, 1}},   {333, 366, {1, 1, 1, 1}},
};

using OpTable = std::array<OpData, kKnownOpsVersion1>;

constexpr OpTable BuildOpTable() {
  // Value initialization gives an opcode outside the ranges all-zero attributes. As the table is
  // built at compile time, a range reaching past the last index would stop the build instead of
  // writing out of bounds.
  OpTable table{};
  for (const OpRange& range : kOpRanges) {
    for (std::uint32_t op = range.first; op <= range.last; ++op) table[op] = range.data;
  }
  return table;
}

constexpr OpTable kOpTable = BuildOpTable();

OpData LookupOp(std::uint32_t op, std::uint32_t known_ops) {
  // Guards the table index as well as the format: an unknown opcode has no type, result or deltas,
  // so its operands travel as raw words and still round-trip.
  if (op >= known_ops) return OpData{0, 0, 0, 0};
  return kOpTable[op];
}

// Frequent opcodes trade places with rarely used small ones so that they pack
// into one byte. The mapping is its own inverse.
std::uint32_t RemapOp(std::uint32_t op) {
  switch (op) {
    case 71: return 0;
    case 0: return 71;
    case 61: return 1;
    case 1: return 61;
    case 62: return 2;
    case 2: return 62;
    case 65: return 3;
    case 3: return 65;
    case 79: return 4;
    case 4: return 79;
    case 72: return 7;
    case 7: return 72;
    case 248: return 8;
    case 8: return 248;
    case 59: return 9;
    case 9: return 59;
    case 133: return 10;
    case 10: return 133;
    case 129: return 11;
    case 11: return 129;
    case 32: return 14;
    case 14: return 32;
    case 127: return 15;
    case 15: return 127;
    default: return op;
  }
}

// Instructions whose minimum length is implied, so their length is stored smaller.
std::uint32_t LengthBias(std::uint32_t op) {
  // The bias is subtracted when the length is written and added when it is read, so both sides
  // must pass the same opcode. The two shuffle forms share one value, which keeps the result the
  // same whichever of them is asked about.
  switch (op) {
    case kOpVectorShuffle:
    case kOpVectorShuffleCompact: return 4;
    case kOpDecorate: return 2;
    case kOpLoad:
    case kOpAccessChain: return 3;
    default: return 0;
  }
}

// Extra operands of a member decoration whose length the encoding implies, or -1.
int KnownDecorationExtraOps(std::uint32_t decoration) {
  if (decoration == 0 || (decoration >= 2 && decoration <= 5)) return 0;
  if (decoration >= 29 && decoration <= 37) return 1;
  // Tells the encoder to write the number of extra words explicitly, and the decoder to read it.
  return -1;
}

// Moves the sign into bit 0 so that small differences of either sign become small numbers: 0, -1,
// 1, -2 map to 0, 1, 2, 3. Differences are taken in wrapping 32-bit arithmetic, so any pair of ids
// survives the round trip.
std::uint32_t Zig(std::uint32_t value) {
  const std::int32_t i = static_cast<std::int32_t>(value);
  return (static_cast<std::uint32_t>(i) << 1) ^ static_cast<std::uint32_t>(i >> 31);
}

std::uint32_t Unzig(std::uint32_t u) { return (u & 1) ? ~(u >> 1) : (u >> 1); }

// OpString is dropped together with OpLine and OpSource, which refer to its id.
bool IsDebugOp(std::uint32_t op) {
  switch (op) {
    case kOpSourceContinued:
    case kOpSource:
    case kOpSourceExtension:
    case kOpName:
    case kOpMemberName:
    case kOpString:
    case kOpLine:
    case kOpNoLine:
    case kOpModuleProcessed: return true;
    default: return false;
  }
}

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ---------------------------------------------------------------- encoding

void WriteVarint(ByteArray& out, std::uint32_t v) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last byte. 300 becomes
  // 0xAC 0x02; a full 32-bit value can take five bytes.
  while (v > 127) {
    out.push_back(static_cast<std::uint8_t>((v & 127) | 128));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void WriteRaw4(ByteArray& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// Packs length and opcode into one number whose lowest seven bits hold the low three length bits
// and the low four opcode bits, so a remapped opcode below 16 with a reduced length below 8 takes
// one byte. An OpLoad of 4 words has bias 3 and code 1, giving l = 0 and v = 1. A length below the
// implied minimum wraps in l, but the first test rejects it before l is used.
bool WriteLengthOp(ByteArray& out, std::uint32_t len, std::uint32_t op) {
  const std::uint32_t l = len - 1 - LengthBias(op);
  if (len < 1 + LengthBias(op) || l > 0xFFFF) return false;
  const std::uint32_t code = RemapOp(op);
  const std::uint32_t v = ((l >> 4) << 20) | ((code >> 4) << 8) | ((l & 0xF) << 4) | (code & 0xF);
  WriteVarint(out, v);
  return true;
}

bool ValidSpirvHeader(const std::uint32_t* words, std::size_t word_count) {
  if (word_count < 5 || words[0] != kSpirvMagic) return false;
  // The accepted range also guarantees a zero top byte, which is where the encoding version is
  // stored in the output header.
  return words[1] >= 0x00010000u && words[1] <= 0x00010600u;
}

// The OpName string starts at word 2; it must end with a NUL inside the instruction.
bool KeepOpName(const std::uint32_t* inst, std::uint32_t len, StripOpNameFilterFunc filter) {
  // Without a filter, or without room for a name, the instruction is dropped like the other debug
  // instructions.
  if (!filter || len < 3) return false;
  const char* name = reinterpret_cast<const char*>(inst + 2);
  const std::size_t max_bytes = static_cast<std::size_t>(len - 2) * 4;
  if (std::memchr(name, 0, max_bytes) == nullptr) return false;
  return filter(name);
}

bool EncodeStream(const std::uint32_t* words, std::size_t word_count, ByteArray& out, std::uint32_t flags,
                  StripOpNameFilterFunc strip_filter, std::uint32_t& stripped_bytes) {
  std::uint32_t prev_result = 0;
  std::uint32_t prev_decorate = 0;
  const bool strip = (flags & kEncodeFlagStripDebugInfo) != 0;
  // The five header words are handled by Encode; instructions start right after them.
  std::size_t pos = 5;
  while (pos < word_count) {
    const std::uint32_t* inst = words + pos;
    std::uint32_t len = inst[0] >> 16;
    std::uint32_t op = inst[0] & 0xFFFF;
    // A zero length would never advance pos, and a length beyond the remaining words would read
    // past the input.
    if (len == 0 || len > word_count - pos) return false;

    // Dropped instructions are skipped before anything is written and before the running ids
    // change, so the decoder, which never sees them, computes its deltas from the same base. Their
    // size is collected because the stored decoded size must leave them out.
    if (strip && IsDebugOp(op) && !(op == kOpName && KeepOpName(inst, len, strip_filter))) {
      stripped_bytes += len * 4;
      pos += len;
      continue;
    }

    std::uint8_t swizzle = 0;
    // Nine words is a shuffle with four component literals. If each is below 4 they pack two bits
    // apiece, first one highest: 0, 1, 2, 3 gives 0x1B. Absent components count as 0, and the
    // decoder drops them again by the instruction length. A larger literal keeps the ordinary
    // form.
    if (op == kOpVectorShuffle && len <= 9) {
      std::uint32_t components[4] = {0, 0, 0, 0};
      for (std::uint32_t c = 0; c < 4 && 5 + c < len; ++c) components[c] = inst[5 + c];
      if (components[0] < 4 && components[1] < 4 && components[2] < 4 && components[3] < 4) {
        op = kOpVectorShuffleCompact;
        swizzle = static_cast<std::uint8_t>((components[0] << 6) | (components[1] << 4) | (components[2] << 2) |
                                            components[3]);
      }
    }

    if (!WriteLengthOp(out, len, op)) return false;
    const OpData data = LookupOp(op, kKnownOpsVersion1);
    const std::uint32_t fixed = 1u + data.has_type + data.has_result +
                                ((op == kOpDecorate || op == kOpMemberDecorate) ? 1u : 0u);
    // Ensures that the reads of type, result and decoration target below stay inside this
    // instruction.
    if (fixed > len) return false;

    std::uint32_t i = 1;
    if (data.has_type) {
      WriteVarint(out, inst[i]);
      ++i;
    }
    if (data.has_result) {
      // Ids tend to grow in small steps: after result 20, a result of 21 is stored as the single
      // byte 2.
      WriteVarint(out, Zig(inst[i] - prev_result));
      prev_result = inst[i];
      ++i;
    }
    if (op == kOpDecorate || op == kOpMemberDecorate) {
      WriteVarint(out, Zig(inst[i] - prev_decorate));
      prev_decorate = inst[i];
      ++i;
    }

    if (op == kOpMemberDecorate) {
      // Consecutive member decorations of one structure travel as one group.
      const std::uint32_t target = inst[1];
      // The scan starts at the current instruction, which matches itself, so count is at least 1
      // and pos moves on. The count has to fit in a byte; a run longer than 255 continues as a new
      // group with a target delta of 0.
      std::size_t group_end = pos;
      std::uint32_t count = 0;
      while (count < 255 && group_end < word_count) {
        const std::uint32_t member_len = words[group_end] >> 16;
        const std::uint32_t member_op = words[group_end] & 0xFFFF;
        if (member_op != kOpMemberDecorate || member_len < 2 || member_len > word_count - group_end ||
            words[group_end + 1] != target)
          break;
        group_end += member_len;
        ++count;
      }
      out.push_back(static_cast<std::uint8_t>(count));
      std::uint32_t prev_index = 0;
      std::uint32_t prev_offset = 0;
      std::size_t member_pos = pos;
      for (std::uint32_t m = 0; m < count; ++m) {
        const std::uint32_t* member = words + member_pos;
        const std::uint32_t member_len = member[0] >> 16;
        // The member index and the decoration, words 2 and 3, must both be present before they are
        // read.
        if (member_len < 4) return false;
        const std::uint32_t index = member[2];
        const std::uint32_t decoration = member[3];
        WriteVarint(out, index - prev_index);
        prev_index = index;
        WriteVarint(out, decoration);
        const int known_extra = KnownDecorationExtraOps(decoration);
        // The length is written only if the decoration does not imply it. An instruction that
        // contradicts the implied length is refused, since the decoder would rebuild it with a
        // different size.
        if (known_extra < 0) {
          WriteVarint(out, member_len - 4);
        } else if (member_len != 4u + static_cast<std::uint32_t>(known_extra)) {
          return false;
        }
        // Offsets are stored as the step from the previous offset in the group. Members 0, 1, 2 at
        // offsets 0, 16, 32 store index steps 0, 1, 1 and offset steps 0, 16, 16. Reading
        // member[4] is in bounds because this decoration implies exactly five words.
        if (decoration == kDecorationOffset) {
          WriteVarint(out, member[4] - prev_offset);
          prev_offset = member[4];
        } else {
          for (std::uint32_t w = 4; w < member_len; ++w) WriteVarint(out, member[w]);
        }
        member_pos += member_len;
      }
      pos = group_end;
      continue;
    }

    // For an instruction with a result, prev_result is already its own id, so operands are
    // measured back from it: result 50 with operand 48 stores Zig(2) = 4. An instruction without
    // one measures from the latest result before it.
    for (std::uint32_t d = 0; d < data.delta_from_result && i < len; ++d, ++i) {
      WriteVarint(out, Zig(prev_result - inst[i]));
    }
    if (op == kOpVectorShuffleCompact) {
      out.push_back(swizzle);
    } else if (data.varrest) {
      for (; i < len; ++i) WriteVarint(out, inst[i]);
    } else {
      // Raw words suit operands with high bits set: the float constant 1.0, 0x3F800000, would need
      // five bytes as a varint and takes four here.
      for (; i < len; ++i) WriteRaw4(out, inst[i]);
    }
    pos += len;
  }
  return true;
}

// ---------------------------------------------------------------- decoding

struct Reader {
  const std::uint8_t* data;
  const std::uint8_t* end;

  bool AtEnd() const { return data >= end; }

  // Stops at the end of the buffer without complaint; a truncated module is
  // caught by the final size check.
  std::uint32_t Varint() {
    std::uint32_t v = 0;
    std::uint32_t shift = 0;
    while (data < end) {
      const std::uint8_t b = *data++;
      // Bytes past the fifth are consumed but contribute nothing, as shifting a 32-bit value by 32
      // or more is undefined.
      if (shift < 32) v |= static_cast<std::uint32_t>(b & 127) << shift;
      shift += 7;
      if (!(b & 128)) break;
    }
    return v;
  }

  // Unlike Varint, this and Raw4 report a buffer that ends too early.
  bool Byte(std::uint8_t& out) {
    if (data >= end) return false;
    out = *data++;
    return true;
  }

  bool Raw4(std::uint32_t& out) {
    if (end - data < 4) return false;
    out = ReadLe32(data);
    data += 4;
    return true;
  }
};

struct Writer {
  std::uint8_t* out;
  std::size_t capacity;
  std::size_t written = 0;

  bool Word(std::uint32_t v) {
    // written never exceeds capacity, so the subtraction cannot wrap.
    if (capacity - written < 4) return false;
    std::memcpy(out + written, &v, 4);
    written += 4;
    return true;
  }
};

bool ReadHeader(const void* smolv_data, std::size_t smolv_size, std::uint32_t header[6]) {
  if (smolv_data == nullptr || smolv_size < kSmolvHeaderBytes) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(smolv_data);
  for (int w = 0; w < 6; ++w) header[w] = ReadLe32(bytes + 4 * w);
  if (header[0] != kSmolvMagic) return false;
  // The version word carries two values: the SPIR-V version in the low three bytes and the
  // encoding version in the top byte.
  const std::uint32_t version = header[1] & 0x00FFFFFFu;
  if (version < 0x00010000u || version > 0x00010600u) return false;
  return (header[1] >> 24) <= kSmolvEncodingVersion;
}

// Whether the 2016-08-31 variant zigzags the result deltas of this opcode.
bool OldVariantZigzagsDeltas(std::uint32_t op) {
  // For the opcodes not listed here, that variant stores the plain difference, so applying Unzig
  // to it would yield wrong ids.
  switch (op) {
    case 224:
    case 225:
    case 246:
    case 247:
    case 249:
    case 250:
    case 329: return true;
    default: return false;
  }
}

}  // namespace

bool Encode(const void* spirv_data, std::size_t spirv_size, ByteArray& out_smolv, std::uint32_t flags,
            StripOpNameFilterFunc strip_filter) {
  if (spirv_data == nullptr || spirv_size % 4 != 0) return false;
  const std::size_t word_count = spirv_size / 4;
  // Copy into aligned words; callers may hand in any byte buffer.
  std::vector<std::uint32_t> words(word_count);
  if (word_count) std::memcpy(words.data(), spirv_data, spirv_size);
  // Also covers an empty input: the word count is tested before any word is read.
  if (!ValidSpirvHeader(words.data(), word_count)) return false;

  // Work goes into a local buffer so that a failure leaves out_smolv untouched, and so that the
  // size field sits at byte 20 whatever out_smolv already holds.
  ByteArray out;
  out.reserve(spirv_size / 2 + kSmolvHeaderBytes);
  WriteRaw4(out, kSmolvMagic);
  WriteRaw4(out, (words[1] & 0x00FFFFFFu) | (kSmolvEncodingVersion << 24));
  WriteRaw4(out, words[2]);
  WriteRaw4(out, words[3]);
  WriteRaw4(out, words[4]);
  WriteRaw4(out, 0);  // decoded size, filled in below

  std::uint32_t stripped_bytes = 0;
  if (!EncodeStream(words.data(), word_count, out, flags, strip_filter, stripped_bytes)) return false;
  const std::uint32_t decoded_size = static_cast<std::uint32_t>(spirv_size) - stripped_bytes;
  for (int b = 0; b < 4; ++b) out[20 + b] = static_cast<std::uint8_t>(decoded_size >> (8 * b));

  out_smolv.insert(out_smolv.end(), out.begin(), out.end());
  return true;
}

std::size_t GetDecodedBufferSize(const void* smolv_data, std::size_t smolv_size) {
  std::uint32_t header[6];
  if (!ReadHeader(smolv_data, smolv_size, header)) return 0;
  // This is the figure stored in the header; the instructions are not examined, so Decode can
  // still fail on the same buffer.
  return header[5];
}

bool Decode(const void* smolv_data, std::size_t smolv_size, void* spirv_output, std::size_t spirv_output_size,
            std::uint32_t flags) {
  std::uint32_t header[6];
  if (!ReadHeader(smolv_data, smolv_size, header)) return false;
  const std::size_t decoded_size = header[5];
  if (spirv_output == nullptr || spirv_output_size < decoded_size) return false;

  const std::uint32_t encoding_version = header[1] >> 24;
  const std::uint32_t known_ops = encoding_version == 0 ? kKnownOpsVersion0 : kKnownOpsVersion1;
  const bool old_variant = encoding_version == 0 && (flags & kDecodeFlagUse20160831AsZeroVersion) != 0;

  Reader in{static_cast<const std::uint8_t*>(smolv_data) + kSmolvHeaderBytes,
            static_cast<const std::uint8_t*>(smolv_data) + smolv_size};
  // The capacity is the declared size, not the size of the caller's buffer, so bytes beyond the
  // decoded module are never written. A declared size below 20 fails on the header words.
  Writer out{static_cast<std::uint8_t*>(spirv_output), decoded_size};
  if (!out.Word(kSpirvMagic) || !out.Word(header[1] & 0x00FFFFFFu) || !out.Word(header[2]) ||
      !out.Word(header[3]) || !out.Word(header[4]))
    return false;

  std::uint32_t prev_result = 0;
  std::uint32_t prev_decorate = 0;
  while (!in.AtEnd()) {
    const std::uint32_t v = in.Varint();
    // Reverses WriteLengthOp. For v = 0x47 the length part is 4 and the code 7, which maps back to
    // opcode 72; with no bias the instruction has 5 words.
    const std::uint32_t l = ((v >> 20) << 4) | ((v >> 4) & 0xF);
    std::uint32_t op = RemapOp(((v >> 4) & 0xFFF0) | (v & 0xF));
    const std::uint32_t len = l + 1 + LengthBias(op);
    // Has to be noted before op is replaced, since the stream holds one packed byte instead of
    // separate literals.
    const bool was_swizzle = op == kOpVectorShuffleCompact;
    if (was_swizzle) op = kOpVectorShuffle;
    // Adding 1 and the bias can carry the length beyond the 16 bits it has in the instruction
    // word.
    if (len > 0xFFFF || !out.Word((len << 16) | op)) return false;

    const OpData data = LookupOp(op, known_ops);
    std::uint32_t i = 1;
    if (data.has_type) {
      if (!out.Word(in.Varint())) return false;
      ++i;
    }
    if (data.has_result) {
      prev_result += Unzig(in.Varint());
      if (!out.Word(prev_result)) return false;
      ++i;
    }
    if (op == kOpDecorate || op == kOpMemberDecorate) {
      const std::uint32_t delta = in.Varint();
      // The older variant stores this step without zigzag and does not group member decorations,
      // so those fall through to the general operand code below.
      prev_decorate += old_variant ? delta : Unzig(delta);
      if (!out.Word(prev_decorate)) return false;
      ++i;
    }

    if (op == kOpMemberDecorate && !old_variant) {
      std::uint8_t count = 0;
      if (!in.Byte(count)) return false;
      std::uint32_t prev_index = 0;
      std::uint32_t prev_offset = 0;
      for (std::uint32_t m = 0; m < count; ++m) {
        const std::uint32_t index = prev_index + in.Varint();
        prev_index = index;
        const std::uint32_t decoration = in.Varint();
        const int known_extra = KnownDecorationExtraOps(decoration);
        // Rebuilds the full length from the four fixed words: an implied count of one gives 5,
        // otherwise the count comes from the stream.
        const std::uint32_t member_len =
            known_extra < 0 ? 4u + in.Varint() : 4u + static_cast<std::uint32_t>(known_extra);
        if (member_len > 0xFFFF) return false;
        // The first member's leading word and target were already written by the common code
        // above; later ones need their own.
        if (m != 0) {
          if (!out.Word((member_len << 16) | kOpMemberDecorate) || !out.Word(prev_decorate)) return false;
        }
        if (!out.Word(index) || !out.Word(decoration)) return false;
        if (decoration == kDecorationOffset) {
          prev_offset += in.Varint();
          if (!out.Word(prev_offset)) return false;
        } else {
          for (std::uint32_t w = 4; w < member_len; ++w) {
            if (!out.Word(in.Varint())) return false;
          }
        }
      }
      // The group has consumed the operands of all its members, so the general operand code must
      // not run for it.
      continue;
    }

    for (std::uint32_t d = 0; d < data.delta_from_result && i < len; ++d, ++i) {
      const std::uint32_t delta = in.Varint();
      const bool zigzag = !old_variant || OldVariantZigzagsDeltas(op);
      if (!out.Word(prev_result - (zigzag ? Unzig(delta) : delta))) return false;
    }
    // Type, result and the two vector operands are out by now, so i is 5 and the literals follow.
    // The bias makes len at least 5, and the limit of 9 keeps c within the four shifts; a length
    // of 7 takes just the top two pairs of bits.
    if (was_swizzle && len <= 9) {
      std::uint8_t swizzle = 0;
      if (!in.Byte(swizzle)) return false;
      const std::uint32_t shifts[4] = {6, 4, 2, 0};
      for (std::uint32_t c = 0; c + 5 < len; ++c) {
        if (!out.Word((swizzle >> shifts[c]) & 3u)) return false;
      }
    } else if (data.varrest) {
      for (; i < len; ++i) {
        if (!out.Word(in.Varint())) return false;
      }
    } else {
      for (; i < len; ++i) {
        std::uint32_t word = 0;
        if (!in.Raw4(word) || !out.Word(word)) return false;
      }
    }
  }
  // Varint yields 0 at the end of the data instead of failing, so a shortened stream may pass the
  // loop; the size comparison catches output that falls short. On a false result the output buffer
  // may already be partly filled.
  return out.written == decoded_size;
}

}  // namespace smolv
