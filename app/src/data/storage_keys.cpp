/*
 * Reads the storage keys from a configuration file and tells whether a folder's configuration is a
 * link to a given file. Parsing and key lookup are separate steps: the first returns the whole
 * table, and the second picks two strings out of it without touching the disk. Failures surface as
 * exceptions that name the file or the key.
 */
#include "data/storage_keys.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "config/toml_error.h"
#include "data/guards.h"
#include "platform/bounded_read.h"

namespace quenmark::data {

toml::table ReadConfigurationTable(const std::filesystem::path& file) {
  GuardPath(file);
  if (InspectPath(file) != PathType::RegularFile) {
    throw std::runtime_error("Configuration is not a regular file: " + Utf8Path(file));
  }
  // Read without blocking and checked again on the opened file: what was a regular file
  // a moment ago may be a FIFO now.
  std::string content;
  const platform::BoundedReadStatus status =
      platform::ReadBoundedFile(file, platform::kMaxSettingsFileBytes, content, platform::FinalLink::Follow);
  if (status == platform::BoundedReadStatus::NotReadable || status == platform::BoundedReadStatus::Changed) {
    // A regular file a moment ago: refused for its size, or because it changed under the read.
    throw std::runtime_error("Cannot read configuration: " + Utf8Path(file) + " (a configuration file may hold at most " +
                             std::to_string(platform::kMaxSettingsFileBytes / (1024 * 1024)) +
                             " MiB and must not change while it is read)");
  }
  // The remaining failures have nothing to do with size or change, so this message leaves out the
  // limit.
  if (status != platform::BoundedReadStatus::Read) {
    throw std::runtime_error("Cannot read configuration: " + Utf8Path(file));
  }
  try {
    return toml::parse(content, Utf8Path(file));
  } catch (const toml::parse_error& failure) {
    // Rethrown as a plain runtime error, so callers need not know the parser's own exception type.
    throw std::runtime_error("Invalid TOML (file preserved): " + config::DescribeTomlError(Utf8Path(file), failure));
  }
}

StorageKeys ReadStorageKeys(const toml::table& table, const std::filesystem::path& base) {
  StorageKeys keys;
  keys.base = base;
  for (const char* name : {"user_data_root", "cache_root"}) {
    const toml::node* node = table.get(name);
    // A missing key is no error and leaves its field as constructed. Only the top level is
    // searched, so the same name inside a [section] is not found.
    if (node == nullptr) continue;
    const toml::value<std::string>* text = node->as_string();
    if (text == nullptr) throw std::runtime_error(std::string("Expected string in configuration: ") + name);
    (std::string(name) == "user_data_root" ? keys.user_data_root : keys.cache_root) = text->get();
  }
  return keys;
}

bool ConfigurationLinksTo(const std::filesystem::path& expected, const std::filesystem::path& folder) {
  GuardPath(folder);
  std::filesystem::path file = folder / "quenmark.toml";
  if (InspectPath(file) != PathType::SymbolicLink) return false;
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(file, error);
  if (error) throw std::filesystem::filesystem_error("read_symlink", file, error);
  // A relative link target counts from the folder holding the link, not from the working
  // directory: "../shared/quenmark.toml" in /opt/app means /opt/app/../shared/quenmark.toml. Both
  // sides then go through NormalForm before they are compared.
  if (!target.is_absolute()) target = folder / target;
  return NormalForm(target) == NormalForm(expected);
}

}  // namespace quenmark::data
