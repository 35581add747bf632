#pragma once
// The two storage keys of the configuration file ("user_data_root" and "cache_root"), read by
// the storage layer itself before the settings record exists.

#include <filesystem>
#include <toml++/toml.h>

#include "data/paths.h"

namespace quenmark::data {

// Parses the configuration file after guarding it; throws "Configuration is not a regular
// file: ", "Cannot read configuration: " or "Invalid TOML (file preserved): " with the path
// (a file over the size limit, or one that changes while it is read, is told the limit).
// The file is never changed.
toml::table ReadConfigurationTable(const std::filesystem::path& file);

// The top-level storage keys of a parsed configuration, with `base` as the configuration base.
// A key of another type than string throws "Expected string in configuration: " + key.
StorageKeys ReadStorageKeys(const toml::table& table, const std::filesystem::path& base);

// Whether folder/"quenmark.toml" is a symbolic link whose target (joined to the folder when
// relative) is `expected`, compared in normal form.
bool ConfigurationLinksTo(const std::filesystem::path& expected, const std::filesystem::path& folder);

}  // namespace quenmark::data
