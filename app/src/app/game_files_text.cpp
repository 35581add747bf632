/*
 * Fills a menu text's placeholders from a game-files report, shortening a long list of names.
 */
#include "app/game_files_text.h"

#include "menu/texts.h"

namespace quenmark {
namespace {

void ReplaceFirst(std::string& text, std::string_view placeholder, const std::string& value) {
  // A text without the placeholder stays as it is.
  if (const std::size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string FormatGameFilesText(const game_files::Report& report, std::string_view key, std::size_t limit) {
  const std::vector<std::string> names = report.ChangedFiles();
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  // Five names with a limit of 3 give "a, b, c (+2)"; with exactly three, nothing is added.
  if (names.size() > limit) joined += " (+" + std::to_string(names.size() - limit) + ")";
  std::string text = menu::TextForKey(key);
  ReplaceFirst(text, "{files}", joined);
  ReplaceFirst(text, "{count}", std::to_string(report.checked));
  return text;
}

}  // namespace quenmark
