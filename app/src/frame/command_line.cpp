#include "frame/command_line.h"

#include <algorithm>
#include <map>
#include <utility>

#include <vantor/cvar.h>

namespace vantor {

namespace {

constexpr std::size_t kDescriptionColumn = 36;

std::string Shown(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

bool AsksForHelp(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") return false;
    if (arguments[i] == "--help" || arguments[i] == "-h") return true;
  }
  return false;
}

std::string UsageText(std::string_view program_name) {
  // Category, then name: the registration order is that of static start-up.
  std::map<std::string, std::map<std::string, std::string>> lines;
  for (const std::string& name : cvar::ListFlags()) {
    const cvar::FlagEntry* entry = cvar::GetFlagInfo(name);
    if (!entry || entry->hidden) continue;
    // Nothing has set a setting yet: where the entry keeps no default text,
    // its current value is the default.
    const std::string default_text = entry->default_text.empty() ? cvar::GetFlagByName(name) : entry->default_text;
    std::string line = "  --" + name + "=" + Shown(default_text);
    line.append(line.size() + 2 <= kDescriptionColumn ? kDescriptionColumn - line.size() : 2, ' ');
    line += FirstLine(entry->description);
    lines[entry->category.empty() ? std::string("Other") : entry->category][name] = std::move(line);
  }
  std::string text = "Usage: " + std::string(program_name) + " [--name=value ...]\n";
  text += "  --help, -h" + std::string(kDescriptionColumn - 12, ' ') + "Print this text and exit\n\n";
  text += "Settings, with their defaults. Each can also be set as VANTOR_<NAME> in the environment or as\n"
          "name = value in quenmark.toml in the data folder; the command line comes first, then the\n"
          "environment, then the file.\n";
  for (const auto& [category, settings] : lines) {
    text += "\n" + category + "\n";
    for (const auto& [name, line] : settings) text += line + "\n";
  }
  return text;
}

std::string UnknownSettingWarning(std::string_view name) {
  std::string text = "Unknown setting --" + std::string(name) + " on the command line is ignored";
  std::string spelled(name);
  std::replace(spelled.begin(), spelled.end(), '-', '_');
  if (spelled != name && cvar::GetFlagInfo(spelled) != nullptr) text += " (did you mean --" + spelled + "?)";
  return text + "; --help lists the settings";
}

}  // namespace vantor
