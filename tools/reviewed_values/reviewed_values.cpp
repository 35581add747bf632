// Checks the port's reviewed values and writes them as a constexpr record:
//   reviewed_values <reviewed.toml> <output header>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "reviewed_reader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reviewed_values <reviewed.toml> <output header>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "reviewed_values: cannot read %s\n", argv[1]);
    return 1;
  }
  gpu::host::ReviewedValues values{};
  std::string error;
  if (!quenmark::tools::ReadReviewedValues(text.str(), values, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Written by tools/reviewed_values from reviewed.toml; do not edit.\n#pragma once\n\n"
         "#include \"gpu/host/reviewed_values.h\"\n\n"
         "inline constexpr gpu::host::ReviewedValues kBuildReviewedValues = "
      << quenmark::tools::ReviewedInitializer(values) << ";\n";
  if (!out) {
    std::fprintf(stderr, "reviewed_values: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
