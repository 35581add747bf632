// Bringing the settings edited on the setup screen into the runtime's settings
// registry before the title starts, and handing the controls to the input
// layer. The values come from the saved file.
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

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
  if (const auto* number = node.as_floating_point()) return fmt::format("{:f}", number->get());
  return std::nullopt;
}

}  // namespace

bool Settings::ApplyBeforeGame() {
  spdlog::logger* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"));
  try {
    std::string bytes;
    if (platform::ReadBoundedFile(config_path, platform::kMaxSettingsFileBytes, bytes, platform::FinalLink::Follow) !=
        platform::BoundedReadStatus::Read) {
      throw std::runtime_error("Cannot open " + config_path.string());
    }
    const toml::table table = toml::parse(bytes, config_path.string());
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
