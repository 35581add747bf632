// Arbitrary bytes as the "manifest.json" of a completed session that is
// exported: the export either writes an archive or leaves neither it nor its
// ".partial" file behind, and an archive never carries the file that lies
// beside the session folder. The seed in corpus/export lists the session's
// files with their hashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "diagnostics/export.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideMarker = "outside-the-session-7f3a";

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

const fs::path& Folder() {
  static const fs::path folder = [] {
    const fs::path base = fs::temp_directory_path() / ("quenmark-export-fuzz-" + std::to_string(::getpid()));
    const fs::path session = base / "session";
    fs::create_directories(session / "native-dumps");
    WriteFile(session / "stderr.log", "stderr of the child\n");
    WriteFile(session / "session.log", "session log\n");
    WriteFile(session / "events.jsonl", "{\"operation\":\"start\"}\n");
    WriteFile(session / "native-dumps" / "crash.dmp", "MDMP");
    WriteFile(base / "secret.log", kOutsideMarker);
    fs::create_symlink(base / "secret.log", session / "linked.log");
    return base;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path session = Folder() / "session";
  const fs::path destination = Folder() / "out" / "export.zip";
  const fs::path partial = Folder() / "out" / "export.zip.partial";
  std::error_code ignored;
  fs::remove(destination, ignored);
  WriteFile(session / "manifest.json", std::string_view(reinterpret_cast<const char*>(data), size));
  std::string error;
  const bool exported = quenmark::incidents::ExportSession(session, destination, error);
  if (fs::exists(partial)) std::abort();
  if (!exported) {
    if (fs::exists(destination) || error.empty()) std::abort();
    return 0;
  }
  std::ifstream in(destination, std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (archive.find(kOutsideMarker) != std::string::npos) std::abort();
  return 0;
}
