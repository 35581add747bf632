// Feeds arbitrary bytes to the readers of the two JSON files a player or a crash can leave in
// any shape: the location descriptor and the migration journal. Each must either accept the
// bytes or refuse them with an exception; nothing else may happen.

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "data/journal.h"
#include "data/paths.h"

namespace {

const std::filesystem::path& Scratch() {
  static const std::filesystem::path folder = [] {
    // One scratch folder per process, reused by every input (libFuzzer ends without running
    // exit handlers, so it is left behind when the run ends).
    std::filesystem::path made =
        std::filesystem::temp_directory_path() / ("quenmark-data-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made / "install");
    std::filesystem::create_directories(made / "data" / quenmark::data::kMigrationFolderName);
    return made;
  }();
  return folder;
}

void Write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& scratch = Scratch();

  Write(scratch / "install/data_location.json", data, size);
  quenmark::data::Environment environment;
  environment.install_dir = scratch / "install";
  environment.working_dir = scratch;
  environment.home_dir = scratch / "home";
  environment.local_app_data = scratch / "local";
  environment.platform = size > 0 && (data[0] & 1) ? quenmark::data::Platform::Xdg : quenmark::data::Platform::Windows;
  quenmark::data::Prepared prepared = quenmark::data::ResolvePaths(environment, {});
  if (prepared.paths.has_value() == !prepared.error.empty()) abort();

  const std::filesystem::path jdir = scratch / "data" / quenmark::data::kMigrationFolderName;
  Write(jdir / quenmark::data::kJournalFileName, data, size);
  try {
    nlohmann::json journal = quenmark::data::ReadMigrationJournal(jdir, scratch / "data");
    if (journal.at("destination") != quenmark::data::Utf8Path(scratch / "data")) abort();
    quenmark::data::IsCompleted(journal, quenmark::data::SourceRecord("dlc", "/old/dlc", "dlc"));
  } catch (const std::exception&) {
  }
  return 0;
}
