// Bringing the saved settings into the runtime's settings registry: those
// edited on the setup screen before the title starts (with the controls handed
// to the input layer), and the whole file again once the start filled in keys
// it lacked. The values come from the saved file.
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <toml++/toml.h>
#include <vantor/cvar.h>
#include <vantor/logging.h>

#include "config/toml_error.h"
#include "controls/apply.h"
#include "controls/devices.h"
#include "menu/settings/settings.h"
#include "platform/bounded_read.h"

namespace quenmark::menu {
namespace {

// The registry's text of a top-level value; none for tables, arrays and times.
std::optional<std::string> RegistryText(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* flag = node.as_boolean()) return flag->get() ? "true" : "false";
  if (const auto* number = node.as_integer()) return std::to_string(number->get());
  // Shortest round trip, as the registry's own read of the file writes a number.
  if (const auto* number = node.as_floating_point()) return fmt::format("{}", number->get());
  return std::nullopt;
}

// The saved file parsed; throws "Cannot open " and the path when it cannot be read, and
// the parser's error when it is no TOML.
toml::table ReadSavedFile(const std::filesystem::path& path) {
  std::string bytes;
  if (platform::ReadBoundedFile(path, platform::kMaxSettingsFileBytes, bytes, platform::FinalLink::Follow) !=
      platform::BoundedReadStatus::Read) {
    throw std::runtime_error("Cannot open " + path.string());
  }
  return toml::parse(bytes, path.string());
}

}  // namespace

bool Settings::ReapplySavedFile() const {
  toml::table table;
  try {
    table = ReadSavedFile(config_path);
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& [key, node] : table) {
    const std::optional<std::string> text = RegistryText(node);
    if (!text) continue;  // tables and arrays belong to other readers of the file
    vantor::cvar::SetFlagByName(key.str(), *text, vantor::cvar::Source::kConfig);
  }
  return true;
}

bool Settings::ApplyBeforeGame() {
  spdlog::logger* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"));
  try {
    const toml::table table = ReadSavedFile(config_path);
    for (const std::string& key : edited_keys) {
      if (vantor::cvar::GetFlagInfo(key) == nullptr) continue;
      const toml::node* node = table.get(key);
      if (!node) continue;
      const std::optional<std::string> text = RegistryText(*node);
      if (!text) continue;
      if (!vantor::cvar::SetFlagByName(key, *text)) {
        if (log) log->error("[quenmark] Edited setting could not be applied: {}", key);
        return false;
      }
    }
    controls::SetInputBackend(vantor::cvar::GetFlagByName("input_backend"));
    controls::Apply(native_renderer ? config.controls : controls::Config{});
    return true;
  } catch (const toml::parse_error& error) {
    if (log) {
      log->warn("[quenmark] Settings could not be reloaded: {}", config::DescribeTomlError(config_path.string(), error));
    }
  } catch (const std::exception& error) {
    if (log) log->warn("[quenmark] Settings could not be reloaded: {}", error.what());
  }
  return false;
}

}  // namespace quenmark::menu
