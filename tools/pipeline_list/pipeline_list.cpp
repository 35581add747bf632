// pipeline_list LIST.json OUT.cpp: checks a title's built-in pipeline list
// (every layout value and key recomputed) and writes its tables with the
// list's identity, the SHA-256 of the file. Any fault fails the build.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "digest/sha256.h"
#include "list_reader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipeline_list LIST.json OUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pipeline_list: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  quenmark::tools::PipelineListFile list;
  std::string error;
  if (!quenmark::tools::ReadPipelineList(text.str(), list, error)) {
    std::fprintf(stderr, "pipeline_list: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const std::string identity = gpu::Sha256Hex(text.str().data(), text.str().size());
  const std::filesystem::path out = argv[2];
  const std::filesystem::path temp = out.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << quenmark::tools::PipelineListSource(list, identity);
    if (!file) {
      std::fprintf(stderr, "pipeline_list: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  std::filesystem::rename(temp, out);
  return 0;
}
