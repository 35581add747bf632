// The words of a TOML syntax error as the player reads them: the file, what
// the parser found and where, so that a hand-edited file can be mended.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace quenmark::config {

// "<file>: <the parser's description> (line L, column C)"; without a position
// when the parser gives none.
inline std::string DescribeTomlError(std::string_view file, const toml::parse_error& error) {
  std::string text = std::string(file) + ": " + std::string(error.description());
  const toml::source_position at = error.source().begin;
  if (at) text += " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
  return text;
}

// Whether a text about to be written as a TOML file parses again. The TOML
// library writes some keys a hand-edited file quoted (one holding an
// apostrophe) bare, so that its output no longer parses: such a text must not
// replace a file the next start would then refuse.
inline bool ReadsBackAsToml(std::string_view text, std::string_view file) {
  try {
    (void)toml::parse(text, file);
  } catch (const toml::parse_error&) {
    return false;
  }
  return true;
}

}  // namespace quenmark::config
