// Writes the source that embeds the Direct3D 12 backend's own shaders: one
// stand-in module per line "name stage" of the list, whose text names the
// stage and the shader.
//   d3d12_builtin_shaders <list> <out.cpp>

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stand_in_dxbc.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: d3d12_builtin_shaders <list> <out.cpp>\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::cerr << "d3d12_builtin_shaders: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string out =
      "// Written by d3d12_builtin_shaders from builtin_shaders.txt; do not edit.\n"
      "#include \"gpu/d3d12/builtin_shaders.h\"\n\n#include <array>\n\nnamespace gpu::d3d12 {\nnamespace {\n\n";
  std::string table;
  std::string line;
  std::size_t count = 0;
  for (int number = 1; std::getline(list, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, stage, extra;
    if (!(fields >> name >> stage) || (fields >> extra) ||
        (stage != "vertex" && stage != "pixel" && stage != "compute")) {
      std::cerr << "d3d12_builtin_shaders: " << argv[1] << ":" << number << ": expected \"name stage\"\n";
      return 1;
    }
    const std::vector<std::uint8_t> module = StandInDxbcText("stage=" + stage + " " + name);
    out += fmt::format("const std::vector<std::uint8_t> k{}{{", count);
    for (std::size_t i = 0; i < module.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ",", module[i]);
    out += "};\n";
    table += fmt::format("    BuiltinEntry{{\"{}\", &k{}}},\n", name, count);
    ++count;
  }
  out += fmt::format(
      "\nstruct BuiltinEntry {{\n  std::string_view name;\n  const std::vector<std::uint8_t>* module;\n}};\n\n"
      "const std::array<BuiltinEntry, {}> kEntries{{{{\n{}}}}};\n\n}}  // namespace\n\n"
      "const std::vector<std::uint8_t>& BuiltinShader(std::string_view name) {{\n"
      "  static const std::vector<std::uint8_t> none;\n"
      "  for (const BuiltinEntry& entry : kEntries) {{\n"
      "    if (entry.name == name) return *entry.module;\n  }}\n  return none;\n}}\n\n"
      "}}  // namespace gpu::d3d12\n",
      count, table);
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  if (!file) {
    std::cerr << "d3d12_builtin_shaders: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
