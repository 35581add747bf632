// Writes the stand-in title's default.xex: an unencrypted, basic-compressed
// XEX2 whose image (the size and base of the translated image) holds the
// title's fixed data (a PE header with export 1, the callback code bytes, the
// handler tables and data items of title_data.h), with the entry point, image
// base, stack size and execution info of the title. With a second argument it
// also writes the candidate reviewed values of the port, from the same table.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ppc_config.h"
#include "scene_data.h"
#include "title_data.h"

namespace {

// Builds the whole title file in memory from constant tables, then writes it out. ImageRegions
// turns the tables into sparse runs of bytes keyed by image offset; main walks the runs in
// ascending order, notes how many bytes each stores and how many zeros follow, and puts a
// 0x400-byte header before the stored bytes. ReviewedToml prints the code bytes, handler rows and
// data items through the same accessors, so a changed table value reaches both outputs. Header
// words go through Put32 (big-endian), PE fields through PutLe (little-endian).
constexpr uint32_t kTitleId = 0x4A3C91B2u;  // the supported title's id: the game-location probe accepts it
constexpr uint32_t kStackSize = 0x40000u;

// Stores the high byte first and grows the vector with zeros when the word would pass its end, so
// an offset of out.size() appends. For example 0x58455832 becomes the bytes 58 45 58 32.
void Put32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  if (out.size() < offset + 4) out.resize(offset + 4, 0);
  out[offset] = static_cast<uint8_t>(value >> 24);
  out[offset + 1] = static_cast<uint8_t>(value >> 16);
  out[offset + 2] = static_cast<uint8_t>(value >> 8);
  out[offset + 3] = static_cast<uint8_t>(value);
}

// Stores the low byte first: 0x01F2 with a count of 2 becomes F2 01. The count must not exceed 4,
// because a 32-bit value cannot be shifted by 32 or more.
void PutLe(std::vector<uint8_t>& out, size_t offset, uint32_t value, int bytes) {
  if (out.size() < offset + bytes) out.resize(offset + bytes, 0);
  for (int i = 0; i < bytes; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The image as regions of bytes at image offsets; everything else is zero.
std::map<uint32_t, std::vector<uint8_t>> ImageRegions() {
  using namespace title_data;
  // The map's ascending keys give main its block order. A region must start at offset 0 and none
  // may overlap, since the file keeps only run lengths, not offsets.
  std::map<uint32_t, std::vector<uint8_t>> regions;
  // PE header: "MZ", the PE signature at 0x40, a PE32 optional header whose
  // first data directory names the export directory at 0x200 (one function).
  std::vector<uint8_t> pe(0x260, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  PutLe(pe, 0x3C, 0x40, 4);
  pe[0x40] = 'P';
  pe[0x41] = 'E';
  PutLe(pe, 0x40 + 4, 0x01F2, 2);  // machine: PowerPC big-endian
  PutLe(pe, 0x40 + 6, 0, 2);       // no sections
  PutLe(pe, 0x40 + 20, 0xE0, 2);   // optional header size
  // The signature takes 4 bytes and the file header 20, which puts the optional header at 0x58.
  const uint32_t optional = 0x40 + 24;
  PutLe(pe, optional, 0x10B, 2);
  PutLe(pe, optional + 96, 0x200, 4);
  // The 0x60-byte export directory at 0x200 ends at 0x260, exactly the size of pe.
  PutLe(pe, optional + 100, 0x60, 4);
  // The ordinal base is the export's own ordinal, so entry 0 of the address table at 0x240 is that
  // function. The count of names stays zero, which leaves lookup by ordinal only.
  PutLe(pe, 0x200 + 0x10, kExportOrdinal, 4);
  PutLe(pe, 0x200 + 0x14, 1, 4);
  PutLe(pe, 0x200 + 0x1C, 0x240, 4);
  PutLe(pe, 0x240, kExportAddress - PPC_IMAGE_BASE, 4);
  regions[0] = pe;
  const auto engine = EngineCallbackCode();
  regions[kEngineCallback - PPC_IMAGE_BASE] = std::vector<uint8_t>(engine.begin(), engine.end());
  const auto interrupt = InterruptCode();
  regions[kInterruptCallback - PPC_IMAGE_BASE] = std::vector<uint8_t>(interrupt.begin(), interrupt.end());
  std::vector<uint8_t> items(0x80, 0);
  // Items are placed by their distance from the first one, so the first must have the lowest
  // address and each must end within 0x80 bytes of it. Gaps between items stay zero.
  for (uint32_t i = 0; i < 7; ++i) {
    for (uint32_t b = 0; b < kDataItems[i].size; ++b) {
      items[kDataItems[i].address - kDataItems[0].address + b] = DataItemByte(i, b);
    }
  }
  regions[kDataItems[0].address - PPC_IMAGE_BASE] = items;
  for (const auto& [address, bytes] : scene_data::ImageRecords()) regions[address - PPC_IMAGE_BASE] = bytes;
  // The projection constant the ultra-wide patch rewrites: 0.5625, big-endian.
  regions[0x826F5108u - PPC_IMAGE_BASE] = {0x3F, 0x10, 0x00, 0x00};
  for (uint32_t table = 0; table < 2; ++table) {
    // The row counts are repeated in ReviewedToml and must change in both places, or the listed
    // handlers no longer match the image.
    const uint32_t rows = table == 0 ? 101 : 20;
    std::vector<uint8_t> bytes;
    for (uint32_t r = 0; r < rows; ++r) {
      for (const uint32_t word : HandlerRow(table, r)) Put32(bytes, bytes.size(), word);
    }
    regions[(table == 0 ? kHandlerTableA : kHandlerTableB) - PPC_IMAGE_BASE] = bytes;
  }
  return regions;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  char buffer[3];
  for (size_t i = 0; i < size; ++i) {
    // Two digits and the terminator fill the buffer; the bytes 3F 10 come out as "3f10".
    std::snprintf(buffer, sizeof(buffer), "%02x", bytes[i]);
    out += buffer;
  }
  return out;
}

std::string Word(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "0x%08X", value);
  return buffer;
}

// The candidate reviewed values of the port (reviewed.toml).
std::string ReviewedToml() {
  using namespace title_data;
  std::ostringstream out;
  out << "# The reviewed values of the title build that the port supports: the\n"
         "# callers, call sites, code bytes and data that the native renderer proves.\n"
         "# Checked at build by tools/reviewed_values and compiled in; nothing here\n"
         "# is read at run time.\n\n";
  // A one-byte integer would be streamed as a character, so int{} makes the number print as
  // digits.
  out << "[main_thread]\nid = " << kMainThread << "\ncpu = " << int{kMainCpu} << "\n\n";
  const auto engine = EngineCallbackCode();
  out << "[engine]\nlr = " << Word(kEngineLr) << "\nr3 = " << Word(kEngineR3) << "\nr4 = " << Word(kEngineCallback)
      << "\nr5 = " << Word(kEngineR5) << "\nr6 = " << Word(kEngineR6) << "\nr7 = " << Word(kEngineR7)
      << "\ncode = \"" << Hex(engine.data(), engine.size()) << "\"\n\n";
  const auto interrupt = InterruptCode();
  out << "[interrupt]\ncallback = " << Word(kInterruptCallback) << "\nlr = " << Word(kInterruptLr) << "\ncode = \""
      << Hex(interrupt.data(), interrupt.size()) << "\"\n\n";
  out << "[call_sites]\ncreation = " << Word(kCreationLr) << "\nring = " << Word(kRingLr)
      << "\nworkers = " << Word(kWorkersLr) << "\ncache = " << Word(kCacheLr) << "\ninitializer = "
      << Word(kInitializerLr) << "\nvideo = " << Word(kVideoLr) << "\ndefaults = " << Word(kDefaultsLr)
      << "\nexternal = " << Word(kExternalLr) << "\nflush = " << Word(kFlushLr) << "\ncallbacks = "
      << Word(kCallbacksLr) << "\nedram = " << Word(kEdramLr) << "\ndirty = " << Word(kDirtyLr) << "\nhsio = "
      << Word(kHsioLr) << "\nfirst_target = " << Word(kFirstTargetLr) << "\ngamma = " << Word(kGammaLr)
      << "\nallocation_error = " << Word(kAllocationErrorLr) << "\n\n";
  out << "[device]\nsentinel = " << Word(kSentinel) << "\nflags = " << Word(kDeviceFlags)
      << "\nrender_flags = " << int{kRenderFlags} << "\n\n";
  out << "[handlers]\n";
  for (uint32_t table = 0; table < 2; ++table) {
    const uint32_t rows = table == 0 ? 101 : 20;
    out << (table == 0 ? "a" : "b") << " = [\n";
    for (uint32_t r = 0; r < rows; ++r) {
      const auto row = HandlerRow(table, r);
      out << "  [" << Word(row[0]) << ", " << Word(row[1]) << ", " << Word(row[2]) << "],\n";
    }
    out << "]\n";
  }
  out << "\n";
  for (uint32_t i = 0; i < 7; ++i) {
    // Bounds a data item at 32 bytes; a larger one in kDataItems needs a larger buffer here.
    uint8_t bytes[32];
    for (uint32_t b = 0; b < kDataItems[i].size; ++b) bytes[b] = DataItemByte(i, b);
    out << "[[data_item]]\naddress = " << Word(kDataItems[i].address) << "\nbytes = \""
        << Hex(bytes, kDataItems[i].size) << "\"\n";
    if (i + 1 < 7) out << "\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_default_xex <output file> [<reviewed values file>]\n");
    return 2;
  }
  const auto regions = ImageRegions();
  // Basic compression: one block per region, its bytes then the zeros up to
  // the next region (or the image end).
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  std::vector<uint8_t> stored;
  for (auto it = regions.begin(); it != regions.end(); ++it) {
    const auto next = std::next(it);
    // The last region's zeros run to the image end, so all the pairs together add up to
    // PPC_IMAGE_SIZE.
    const uint32_t end = next == regions.end() ? PPC_IMAGE_SIZE : next->first;
    const uint32_t size = static_cast<uint32_t>(it->second.size());
    // If the 0x260-byte PE header were followed by a region at 0x1000, its pair would be (0x260,
    // 0xDA0). Overlapping regions would wrap the subtraction to a huge zero count.
    blocks.emplace_back(size, end - it->first - size);
    stored.insert(stored.end(), it->second.begin(), it->second.end());
  }

  constexpr uint32_t kRecords = 6;
  constexpr uint32_t kFormatInfo = 0x18 + kRecords * 8;  // 0x48
  // The variable parts follow one another, so each block moves the later ones by 8 bytes. Ten
  // blocks give a size of 0x58, execution info at 0xA0 and security info at 0xB8; up to 66 blocks
  // fit before kImageData.
  const uint32_t format_size = 8 + 8 * static_cast<uint32_t>(blocks.size());
  const uint32_t execution_info = kFormatInfo + format_size;
  const uint32_t security_info = execution_info + 24;
  constexpr uint32_t kSecuritySize = 0x184;
  constexpr uint32_t kImageData = 0x400;

  std::vector<uint8_t> file(kImageData, 0);
  Put32(file, 0x00, 0x58455832u);  // "XEX2"
  Put32(file, 0x04, 0x00000001u);  // title module
  Put32(file, 0x08, kImageData);
  Put32(file, 0x10, security_info);
  Put32(file, 0x14, kRecords);
  // Each record is a key and a word that is either the value itself, as for the entry point and
  // stack size, or the file offset of a larger structure, as for the format and execution info.
  const uint32_t records[kRecords][2] = {
      {0x000003FFu, kFormatInfo},     {0x00010100u, PPC_ENTRY_POINT}, {0x00010201u, PPC_IMAGE_BASE},
      {0x00020200u, kStackSize},      {0x00040006u, execution_info},  {0x00030000u, 0},
  };
  for (uint32_t i = 0; i < kRecords; ++i) {
    Put32(file, 0x18 + i * 8, records[i][0]);
    Put32(file, 0x18 + i * 8 + 4, records[i][1]);
  }
  Put32(file, kFormatInfo, format_size);
  Put32(file, kFormatInfo + 4, 0x00000001u);  // encryption 0, compression 1
  // These pairs must keep the order in which stored was filled, because a loader takes the bytes
  // one block after another.
  for (size_t i = 0; i < blocks.size(); ++i) {
    Put32(file, kFormatInfo + 8 + 8 * i, blocks[i].first);
    Put32(file, kFormatInfo + 12 + 8 * i, blocks[i].second);
  }
  Put32(file, execution_info + 0x04, 0x10000000u);
  Put32(file, execution_info + 0x0C, kTitleId);
  file[execution_info + 0x12] = 1;
  file[execution_info + 0x13] = 1;
  Put32(file, security_info, kSecuritySize);
  Put32(file, security_info + 0x004, PPC_IMAGE_SIZE);
  Put32(file, security_info + 0x110, PPC_IMAGE_BASE);
  Put32(file, security_info + 0x178, 0xFFFFFFFFu);
  // Keeps the header at exactly kImageData bytes, so the stored bytes begin at the offset written
  // at 0x08.
  file.resize(kImageData, 0);
  file.insert(file.end(), stored.begin(), stored.end());

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "make_default_xex: cannot write %s\n", argv[1]);
    return 1;
  }
  // Runs only once the title file has been written; a failure here returns 1 and leaves that file
  // in place.
  if (argc == 3) {
    std::ofstream toml(argv[2], std::ios::binary | std::ios::trunc);
    toml << ReviewedToml();
    if (!toml) {
      std::fprintf(stderr, "make_default_xex: cannot write %s\n", argv[2]);
      return 1;
    }
  }
  return 0;
}
