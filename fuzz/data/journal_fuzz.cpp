// A migration journal changed by arbitrary JSON and carried out in a
// temporary tree: a transaction for one source folder is recorded and
// interrupted at the stage the first byte picks, the rest of the input is
// merged into the journal on disk as a JSON merge patch, and the journal read
// back is run. Whatever the journal says, the run either commits or throws,
// the source files stay as they were, and nothing is written in the tree
// outside the source and data folders.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "data/journal.h"
#include "data/transfer.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quenmark::data;

namespace {

constexpr std::array<const char*, 7> kStages = {"configured", "inventoried", "staged", "publishing",
                                                "published",  "verified",    "committed"};

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Within(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const fs::path tree = fs::temp_directory_path() / ("quenmark-journal-fuzz-" + std::to_string(::getpid()));
  const fs::path old = tree / "old";
  const fs::path destination = tree / "data";
  const fs::path jdir = destination / kMigrationFolderName;
  std::error_code error;
  fs::remove_all(tree, error);
  WriteFile(old / "logs" / "a.log", "first");
  WriteFile(old / "logs" / "sub" / "b.log", std::string(5000, 'b'));
  fs::create_directories(jdir);

  const std::size_t stop = data[0] % (kStages.size() + 1);
  BootstrapOptions options;
  options.observer = [stop](const std::string& stage, const fs::path&) {
    if (stop < kStages.size() && stage == kStages[stop]) throw Interrupted();
  };
  Paths paths;
  paths.data_root = destination;
  const json sources = json::array({SourceRecord("logs", old / "logs", "logs")});
  const json none = json::array();
  const json request = {{"guest_cli", ""}, {"guest_env", ""}, {"pending", ""}};
  try {
    json journal = ReadMigrationJournal(jdir, destination);
    StartTransaction(TransactionSetup{sources, destination, {}, "", journal, tree / "install", paths, none, request,
                                      jdir, options});
  } catch (const std::exception&) {
  }

  try {
    json journal = ReadMigrationJournal(jdir, destination);
    const json patch = json::parse(data + 1, data + size, nullptr, false);
    if (!patch.is_discarded()) journal.merge_patch(patch);
    WriteMigrationJournal(jdir, journal);
    journal = ReadMigrationJournal(jdir, destination);
    if (journal.contains("transaction")) {
      options.observer = nullptr;
      RunTransaction(journal, destination, jdir, options);
      if (ReadMigrationJournal(jdir, destination).contains("transaction")) std::abort();  // ran without committing
    }
  } catch (const std::exception&) {
  }

  if (ReadFile(old / "logs" / "a.log") != "first" || ReadFile(old / "logs" / "sub" / "b.log") != std::string(5000, 'b')) {
    std::abort();  // a source was changed
  }
  for (auto it = fs::recursive_directory_iterator(tree, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    if (!Within(it->path(), old) && !Within(it->path(), destination) && it->path() != old && it->path() != destination) {
      std::abort();  // written beside the folders the transaction concerns
    }
  }
  return 0;
}
