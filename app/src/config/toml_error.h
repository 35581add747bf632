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

}  // namespace quenmark::config
