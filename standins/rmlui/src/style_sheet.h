#pragma once
// RCSS: rules of selectors and declarations, matching and the cascade.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "RmlUi/Core/Types.h"

namespace Rml::detail {

using Declarations = std::vector<std::pair<String, String>>;

struct CompoundSelector {
  String tag;  // empty or "*": any
  String id;
  std::vector<String> classes;
  std::vector<String> pseudo_classes;
  std::vector<std::pair<String, std::optional<String>>> attributes;
};

struct Selector {
  std::vector<CompoundSelector> parts;  // left to right
  std::vector<char> combinators;        // between parts: ' ' descendant, '>' child
  int specificity = 0;
};

struct Rule {
  Selector selector;
  Declarations declarations;
  int order = 0;
};

class StyleSheet {
 public:
  // Appends the rules of the text; bad rules and declarations are skipped.
  void Parse(std::string_view text);
  const std::vector<Rule>& Rules() const { return rules_; }
  // The built-in rules every document starts with.
  static const StyleSheet& Default();

 private:
  std::vector<Rule> rules_;
  int next_order_ = 0;
};

// Parses "name: value; ..." into longhand declarations (shorthands expanded).
void ParseDeclarations(std::string_view text, Declarations& out);
bool Matches(const Selector& selector, const Element* element);
bool MatchesCompound(const CompoundSelector& part, const Element* element);

}  // namespace Rml::detail
