#include "list_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace quenmark::tools {
namespace {

using nlohmann::json;

constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;
constexpr std::size_t kMaxRecords = 65536;  // record indices are 16-bit
constexpr std::size_t kMaxElements = 7;
constexpr std::size_t kMaxName = 64;

void FeedBytes(std::uint64_t& h, std::string_view bytes) {
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
}
void FeedLittleEndian(std::uint64_t& h, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) h = (h ^ ((value >> (8 * i)) & 0xFF)) * kPrime;
}

// Names go into generated C++ source as literals: only the characters of
// package entry names and semantics.
bool PlainName(const json& value, std::string& out, bool semantic) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  if (out.empty() || out.size() > kMaxName) return false;
  for (const char c : out) {
    const bool ok = semantic ? (c >= 'A' && c <= 'Z') || c == '_'
                             : (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool Hex(const json& value, std::size_t digits, std::uint64_t& out) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != digits) return false;
  out = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    out = (out << 4) | static_cast<std::uint64_t>(d);
  }
  return true;
}

bool Word(const json& value, std::uint32_t& out) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) return false;
  const std::uint64_t v = value.get<std::uint64_t>();
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ReadRecord(const json& r, std::size_t i, ListRecord& record, std::string& error) {
  const auto fail = [&](const std::string& what) {
    error = fmt::format("record {}: {}", i, what);
    return false;
  };
  if (!r.is_object()) return fail("not an object");
  for (const char* member : {"key", "vs", "ps", "layout", "elements", "state"}) {
    if (!r.contains(member)) return fail(fmt::format("no \"{}\"", member));
  }
  if (!Hex(r["key"], 16, record.key)) return fail("\"key\" is not 16 hexadecimal digits");
  if (!Hex(r["layout"], 16, record.layout)) return fail("\"layout\" is not 16 hexadecimal digits");
  if (!PlainName(r["vs"], record.vs, false)) return fail("\"vs\" is not a shader name");
  if (!PlainName(r["ps"], record.ps, false)) return fail("\"ps\" is not a shader name");
  const json& elements = r["elements"];
  if (!elements.is_array() || elements.empty() || elements.size() > kMaxElements) {
    return fail("\"elements\" is not a list of 1 to 7 elements");
  }
  for (const json& e : elements) {
    ListElement element;
    if (!e.is_array() || e.size() != 5 || !PlainName(e[0], element.semantic, true) || !Word(e[1], element.index) ||
        !Word(e[2], element.format) || !Word(e[3], element.stream) || !Word(e[4], element.offset)) {
      return fail("an element is not [semantic, index, format, stream, offset]");
    }
    record.elements.push_back(std::move(element));
  }
  const json& state = r["state"];
  if (!state.is_array() || state.size() != 21) return fail("\"state\" is not 21 words");
  for (std::size_t w = 0; w < 21; ++w) {
    if (!Word(state[w], record.state[w])) return fail(fmt::format("state word {} is not an unsigned 32-bit number", w));
  }
  const std::uint64_t layout = ListLayoutValue(record.elements);
  if (layout != record.layout) {
    return fail(fmt::format("layout {:016x} differs from its elements' {:016x}", record.layout, layout));
  }
  const std::uint64_t key = ListPipelineKey(record);
  if (key != record.key) return fail(fmt::format("key {:016x} differs from its description's {:016x}", record.key, key));
  return true;
}

}  // namespace

std::uint64_t ListLayoutValue(const std::vector<ListElement>& elements) {
  std::uint64_t h = kBasis;
  for (const ListElement& e : elements) {
    FeedBytes(h, e.semantic);
    for (const std::uint32_t v : {e.index, e.format, e.stream, e.offset}) FeedLittleEndian(h, v, 4);
  }
  return h;
}

std::uint64_t ListPipelineKey(const ListRecord& record) {
  std::uint64_t h = kBasis;
  FeedBytes(h, record.vs);
  FeedBytes(h, "|");
  FeedBytes(h, record.ps);
  FeedLittleEndian(h, record.layout, 8);
  for (const std::uint32_t w : record.state) FeedLittleEndian(h, w, 4);
  return h;
}

bool ReadPipelineList(std::string_view text, PipelineListFile& list, std::string& error) {
  list = PipelineListFile{};
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    error = "not JSON";
    return false;
  }
  if (!doc.is_object() || !doc.contains("records") || !doc.contains("worlds")) {
    error = "not an object with \"records\" and \"worlds\"";
    return false;
  }
  const json& records = doc["records"];
  if (!records.is_array() || records.empty() || records.size() > kMaxRecords) {
    error = "\"records\" is not a list of 1 to 65536 records";
    return false;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    ListRecord record;
    if (!ReadRecord(records[i], i, record, error)) return false;
    list.records.push_back(std::move(record));
  }
  const json& worlds = doc["worlds"];
  if (!worlds.is_array()) {
    error = "\"worlds\" is not a list";
    return false;
  }
  std::set<std::uint32_t> keys;
  for (std::size_t w = 0; w < worlds.size(); ++w) {
    const json& world = worlds[w];
    ListWorld entry;
    std::uint64_t key = 0;
    if (!world.is_object() || !world.contains("key") || !Hex(world["key"], 8, key) || key == 0) {
      error = fmt::format("world {}: \"key\" is not 8 hexadecimal digits other than 0", w);
      return false;
    }
    entry.key = static_cast<std::uint32_t>(key);
    if (!keys.insert(entry.key).second) {
      error = fmt::format("world {}: key {:08X} listed twice", w, entry.key);
      return false;
    }
    if (!world.contains("records") || !world["records"].is_array() || world["records"].empty()) {
      error = fmt::format("world {}: \"records\" is not a list of record indices", w);
      return false;
    }
    for (const json& index : world["records"]) {
      std::uint32_t value = 0;
      if (!Word(index, value) || value >= list.records.size()) {
        error = fmt::format("world {}: a record index is not a record of the list", w);
        return false;
      }
      entry.records.push_back(static_cast<std::uint16_t>(value));
    }
    list.worlds.push_back(std::move(entry));
  }
  return true;
}

std::string PipelineListSource(const PipelineListFile& list, std::string_view identity) {
  // Each distinct layout's elements are written once and shared by its records.
  std::map<std::uint64_t, std::uint32_t> first_of_layout;
  std::string elements, records, indices, worlds;
  std::uint32_t element_count = 0;
  for (const ListRecord& r : list.records) {
    auto [at, inserted] = first_of_layout.try_emplace(r.layout, element_count);
    if (inserted) {
      for (const ListElement& e : r.elements) {
        elements += fmt::format("    {{\"{}\", {}, {}, {}, {}}},\n", e.semantic, e.index, e.format, e.stream, e.offset);
      }
      element_count += static_cast<std::uint32_t>(r.elements.size());
    }
    std::string block;
    for (std::size_t w = 0; w < 21; ++w) block += fmt::format("{}{}u", w == 0 ? "" : ", ", r.state[w]);
    records += fmt::format("    {{\"{}\", \"{}\", 0x{:016x}ull, 0x{:016x}ull, {}, {}, {{{}}}}},\n", r.vs, r.ps, r.key,
                           r.layout, at->second, r.elements.size(), block);
  }
  std::uint32_t position = 0;
  for (const ListWorld& w : list.worlds) {
    for (const std::uint16_t i : w.records) indices += fmt::format("{}, ", i);
    worlds += fmt::format("    {{0x{:08X}u, {}, {}}},\n", w.key, position, w.records.size());
    position += static_cast<std::uint32_t>(w.records.size());
  }
  std::string out =
      "// Generated by tools/pipeline_list from the title's pipelines.json. Do not edit.\n"
      "#include \"gpu/host/pipeline_list.h\"\n\nnamespace gpu {\nnamespace {\n\n";
  out += "constexpr VertexElement kElements[] = {\n" + elements + "};\n\n";
  out += "constexpr PipelineRecord kRecords[] = {\n" + records + "};\n\n";
  if (!list.worlds.empty()) {
    out += "constexpr std::uint16_t kWorldRecords[] = {" + indices + "};\n\n";
    out += "constexpr WorldPipelineList kWorlds[] = {\n" + worlds + "};\n\n";
  }
  out += fmt::format(
      "const PipelineList kList{{kRecords, kElements, {}, {}, {}, \"{}\"}};\n\n}}  // namespace\n\n"
      "const PipelineList& BuiltInPipelineList() {{ return kList; }}\n\n}}  // namespace gpu\n",
      list.worlds.empty() ? "{}" : "kWorldRecords", list.worlds.empty() ? "{}" : "kWorlds", first_of_layout.size(),
      identity);
  return out;
}

}  // namespace quenmark::tools
