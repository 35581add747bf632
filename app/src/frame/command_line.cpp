#include "frame/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include <vantor/cvar.h>

#include "config/config_file.h"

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

std::optional<double> Number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Whether two texts give a setting of that type the same value: numbers by
// value ("60" and "60.0"), truth values without regard to case, texts exactly.
bool SameValue(cvar::FlagType type, std::string_view a, std::string_view b) {
  if (type == cvar::FlagType::kBool) return Lower(a) == Lower(b);
  if (type != cvar::FlagType::kString) {
    const auto x = Number(a), y = Number(b);
    if (x && y) return *x == *y;
  }
  return a == b;
}

}  // namespace

bool AsksForHelp(const std::vector<std::string>& arguments) {
  // Read element by element as the settings are: "--log_file -h" names a log file, while
  // "--log_file --help" is a log file without a name and a request for help.
  for (std::size_t i = 1; i < arguments.size(); i += cvar::CommandLineElementSpan(arguments, i)) {
    if (arguments[i] == "--") return false;
    if (arguments[i] == "--help" || arguments[i] == "-h") return true;
  }
  return false;
}

std::string UsageText(std::string_view program_name) {
  // Category, then name: the registration order is that of static start-up.
  std::map<std::string, std::map<std::string, std::string>> lines;
  // The first start writes the settings record's defaults into quenmark.toml,
  // and the file sets the settings of the same names: where the record's
  // default differs from the registered one, the record's is what a new
  // player gets.
  const std::map<std::string, std::string> written = GameConfigDefaultTexts();
  for (const std::string& name : cvar::ListFlags()) {
    const cvar::FlagEntry* entry = cvar::GetFlagInfo(name);
    if (!entry || entry->hidden) continue;
    // Nothing has set a setting yet: where the entry keeps no default text,
    // its current value is the default.
    std::string default_text = entry->default_text.empty() ? cvar::GetFlagByName(name) : entry->default_text;
    const auto record = written.find(name);
    if (record != written.end() && !SameValue(entry->type, default_text, record->second)) default_text = record->second;
    std::string line = "  --" + name + "=" + Shown(default_text);
    line.append(line.size() + 2 <= kDescriptionColumn ? kDescriptionColumn - line.size() : 2, ' ');
    line += FirstLine(entry->description);
    lines[entry->category.empty() ? std::string("Other") : entry->category][name] = std::move(line);
  }
  std::string text = "Usage: " + std::string(program_name) + " [--name=value ...]\n";
  text += "  --help, -h" + std::string(kDescriptionColumn - 12, ' ') + "Print this text and exit\n\n";
  text += "Settings, with the defaults a first start gives (those of the quenmark.toml it writes\n"
          "included). Each can also be set as VANTOR_<NAME> in the environment or as name = value in\n"
          "quenmark.toml in the data folder; the command line comes first, then the environment, then\n"
          "the file.\n";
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
