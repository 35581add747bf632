/*
 * Turns style text into rules, each pairing one selector with longhand declarations, and tests
 * selectors against elements. StyleSheet::Parse strips comments, cuts the text into prelude and
 * block, has ParseDeclarations split the block and AddDeclaration expand the shorthands, then has
 * ParseSelector read each comma-separated selector. Input that cannot be read is dropped piece by
 * piece, and parsing goes on with what follows. Matches works from the last compound of a selector
 * outwards through the element's ancestors, so it relies on the order of parts and combinators
 * that ParseSelector sets up.
 */
#include "style_sheet.h"

#include <algorithm>

#include "internal.h"

namespace Rml::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through
// untouched.
String Lower(std::string_view s) {
  String r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Removes /* ... */ comments (an unterminated one runs to the end).
String StripComments(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
      out += ' ';
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool IsNameChar(char c) {
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so non-ASCII names are read
  // whole. The cast is needed because plain char may be signed, which would make those bytes
  // negative.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// Reads one selector without commas, or returns nullopt if any piece of it is not understood. "ul
// > li.on" gives the parts "ul" and "li.on", the single combinator '>' and a specificity of 1 +
// 101 = 102.
std::optional<Selector> ParseSelector(std::string_view text) {
  Selector sel;
  size_t i = 0;
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  char pending = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      while (i < text.size() && IsSpace(text[i])) ++i;
      // White space counts as the descendant combinator only if nothing is pending. In "a > b" the
      // first space sets ' ', '>' replaces it, and the second space must not undo that.
      if (pending == 0) pending = ' ';
      continue;
    }
    if (text[i] == '>') {
      pending = '>';
      ++i;
      continue;
    }
    if (text[i] == '+' || text[i] == '~') return std::nullopt;
    CompoundSelector part;
    bool any = false;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '>') {
      char c = text[i];
      if (c == '*') {
        ++i;
        any = true;
      } else if (IsNameChar(c)) {
        size_t s = i;
        while (i < text.size() && IsNameChar(text[i])) ++i;
        // Tags and pseudo-classes are lowered here, while ids, classes and attribute names keep
        // their case and so match case-sensitively.
        part.tag = Lower(text.substr(s, i - s));
        any = true;
      } else if (c == '#' || c == '.') {
        size_t s = ++i;
        while (i < text.size() && IsNameChar(text[i])) ++i;
        if (i == s) return std::nullopt;
        (c == '#' ? part.id : part.classes.emplace_back()) = String(text.substr(s, i - s));
        any = true;
      } else if (c == ':') {
        ++i;
        // One colon or two are read alike. Names are not checked here; MatchesCompound fails on
        // those it does not know.
        if (i < text.size() && text[i] == ':') ++i;
        size_t s = i;
        while (i < text.size() && IsNameChar(text[i])) ++i;
        if (i == s) return std::nullopt;
        part.pseudo_classes.push_back(Lower(text.substr(s, i - s)));
        any = true;
      } else if (c == '[') {
        size_t end = text.find(']', i);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view inner = Trim(text.substr(i + 1, end - i - 1));
        i = end + 1;
        size_t eq = inner.find('=');
        if (eq == std::string_view::npos) {
          if (inner.empty()) return std::nullopt;
          // A missing value means that the attribute only has to be present, whatever it holds.
          part.attributes.emplace_back(String(inner), std::nullopt);
        } else {
          std::string_view value = Trim(inner.substr(eq + 1));
          // The length check keeps a lone quote from counting as both the opening and the closing
          // one.
          if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
          part.attributes.emplace_back(String(Trim(inner.substr(0, eq))), String(value));
        }
        any = true;
      } else {
        return std::nullopt;
      }
    }
    if (!any) return std::nullopt;
    // Adding a combinator only from the second part on keeps combinators one shorter than parts:
    // combinators[k] joins parts[k] and parts[k + 1], which MatchFrom relies on.
    if (!sel.parts.empty()) sel.combinators.push_back(pending ? pending : ' ');
    pending = 0;
    sel.parts.push_back(std::move(part));
  }
  // A trailing '>' has no right-hand side. A trailing space cannot get here, as the text was
  // trimmed.
  if (sel.parts.empty() || pending == '>') return std::nullopt;
  // Weights are summed over all parts: 10000 for an id, 100 for each class, pseudo-class or
  // attribute, 1 for a tag. "#menu li.on:hover" gives 10000 + 1 + 200 = 10201.
  for (auto& p : sel.parts) {
    if (!p.id.empty()) sel.specificity += 10000;
    sel.specificity += 100 * int(p.classes.size() + p.pseudo_classes.size() + p.attributes.size());
    if (!p.tag.empty()) sel.specificity += 1;
  }
  return sel;
}

// Splits at white space outside parentheses, so "rgb(1, 2, 3) 4px" yields two values rather than
// four.
StringList SplitValues(std::string_view value) {
  StringList out;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsSpace(value[i])) ++i;
    if (i >= value.size()) break;
    size_t s = i;
    int depth = 0;
    while (i < value.size() && (depth > 0 || !IsSpace(value[i]))) {
      if (value[i] == '(') ++depth;
      // Clamping at zero keeps a stray ')' from driving the depth negative, which would let a
      // later '(' go uncounted.
      if (value[i] == ')') depth = std::max(0, depth - 1);
      ++i;
    }
    out.emplace_back(value.substr(s, i - s));
  }
  return out;
}

// Spreads one to four values over the sides; with none or more than four, nothing is appended.
// "4px 8px" gives top 4px, right 8px, bottom 4px and left 8px. The left side falls back on
// values[1], so that must be filled first.
void Expand4(const String& prefix, const String& suffix, const StringList& v, Declarations& out) {
  static const char* sides[4] = {"top", "right", "bottom", "left"};
  if (v.empty() || v.size() > 4) return;
  String values[4];
  values[0] = v[0];
  values[1] = v.size() > 1 ? v[1] : v[0];
  values[2] = v.size() > 2 ? v[2] : v[0];
  values[3] = v.size() > 3 ? v[3] : values[1];
  for (int i = 0; i < 4; ++i) out.emplace_back(prefix + sides[i] + suffix, values[i]);
}

// A guess from the spelling, used to tell colours from widths and other keywords: "red", "#fff"
// and "rgb(...)" pass, "2px" and "solid" do not. Whether the colour exists is not checked.
bool LooksLikeColour(const String& v) {
  return !v.empty() && (v[0] == '#' || v.rfind("rgb", 0) == 0 ||
                        (v[0] >= 'a' && v[0] <= 'z' && v.find_first_of("0123456789") == String::npos &&
                         v != "none" && v != "solid" && v != "auto"));
}

void AddDeclaration(const String& name, const String& value, Declarations& out) {
  StringList v = SplitValues(value);
  if (name == "margin" || name == "padding") {
    Expand4(name + "-", "", v, out);
  } else if (name == "border-width" || name == "border-color") {
    // substr(6) cuts off "border" and leaves "-width" or "-color", so the names come out as
    // "border-top-width" and so on.
    Expand4("border-", name.substr(6), v, out);
  } else if (name == "border" || name == "border-top" || name == "border-right" || name == "border-bottom" ||
             name == "border-left") {
    // The parts may come in any order. With no width given, "0" is emitted, so "border: none" sets
    // the widths of its sides to zero.
    String width = "0", colour;
    for (auto& part : v) {
      if (LooksLikeColour(part)) colour = part;
      else if (part != "solid" && part != "none") width = part;
    }
    static const char* sides[4] = {"top", "right", "bottom", "left"};
    for (int i = 0; i < 4; ++i) {
      if (name != "border" && name != String("border-") + sides[i]) continue;
      out.emplace_back(String("border-") + sides[i] + "-width", width);
      // Without a colour nothing is emitted, so a colour declared elsewhere is not overwritten.
      if (!colour.empty()) out.emplace_back(String("border-") + sides[i] + "-color", colour);
    }
  } else if (name == "border-radius") {
    if (v.empty() || v.size() > 4) return;
    // Corners run clockwise from the top left; a missing bottom left copies the top right. "4px
    // 8px" gives 4px, 8px, 4px, 8px.
    String r[4] = {v[0], v.size() > 1 ? v[1] : v[0], v.size() > 2 ? v[2] : v[0],
                   v.size() > 3 ? v[3] : (v.size() > 1 ? v[1] : v[0])};
    out.emplace_back("border-top-left-radius", r[0]);
    out.emplace_back("border-top-right-radius", r[1]);
    out.emplace_back("border-bottom-right-radius", r[2]);
    out.emplace_back("border-bottom-left-radius", r[3]);
  } else if (name == "overflow") {
    if (v.empty()) return;
    out.emplace_back("overflow-x", v[0]);
    out.emplace_back("overflow-y", v.size() > 1 ? v[1] : v[0]);
  } else if (name == "gap") {
    if (v.empty()) return;
    out.emplace_back("row-gap", v[0]);
    out.emplace_back("column-gap", v.size() > 1 ? v[1] : v[0]);
  } else if (name == "flex") {
    if (v.empty()) return;
    if (v[0] == "none") {
      out.emplace_back("flex-grow", "0");
      out.emplace_back("flex-shrink", "0");
      out.emplace_back("flex-basis", "auto");
    } else if (v[0] == "auto") {
      out.emplace_back("flex-grow", "1");
      out.emplace_back("flex-shrink", "1");
      out.emplace_back("flex-basis", "auto");
    } else {
      out.emplace_back("flex-grow", v[0]);
      // A second value made only of digits and dots is the shrink factor, otherwise it is the
      // basis. "1 200px" gives grow 1, shrink 1, basis 200px; "2 0 auto" gives 2, 0, auto; "1"
      // gives 1, 1, 0px.
      out.emplace_back("flex-shrink", v.size() > 1 && v[1].find_first_not_of("0123456789.") == String::npos ? v[1] : "1");
      String basis = v.size() > 2 ? v[2] : (v.size() > 1 && v[1].find_first_not_of("0123456789.") != String::npos ? v[1] : "0px");
      out.emplace_back("flex-basis", basis);
    }
  } else if (name == "nav") {
    if (v.empty()) return;
    // Any word other than "auto", "vertical" or "horizontal" leaves all four directions at "none".
    String vertical = "none", horizontal = "none";
    if (v[0] == "auto") vertical = horizontal = "auto";
    else if (v[0] == "vertical") vertical = "auto";
    else if (v[0] == "horizontal") horizontal = "auto";
    out.emplace_back("nav-up", vertical);
    out.emplace_back("nav-down", vertical);
    out.emplace_back("nav-left", horizontal);
    out.emplace_back("nav-right", horizontal);
  } else if (name == "background") {
    for (auto& part : v)
      if (LooksLikeColour(part)) out.emplace_back("background-color", part);
  } else if (name == "transform-origin") {
    if (v.empty()) return;
    out.emplace_back("transform-origin-x", v[0]);
    out.emplace_back("transform-origin-y", v.size() > 1 ? v[1] : String("50%"));
  } else {
    // Any other property goes through whole and unsplit, without a check that its name is known.
    out.emplace_back(name, value);
  }
}

}  // namespace

// Appends to out in source order and leaves what is already there. A ';' inside quotes or
// parentheses does not end a declaration, and one without a colon, name or value is skipped.
void ParseDeclarations(std::string_view text, Declarations& out) {
  String clean = StripComments(text);
  std::string_view rest = clean;
  while (!rest.empty()) {
    size_t semi = std::string_view::npos;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        depth = std::max(0, depth - 1);
      } else if (c == ';' && depth == 0) {
        semi = i;
        break;
      }
    }
    std::string_view decl = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Only the first colon separates name from value, so the value may contain more of them.
    size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    String name = Lower(Trim(decl.substr(0, colon)));
    std::string_view value = Trim(decl.substr(colon + 1));
    // The marker and whatever follows it are cut off, and the declaration keeps no record of it.
    if (size_t imp = value.find("!important"); imp != std::string_view::npos) value = Trim(value.substr(0, imp));
    if (name.empty() || value.empty()) continue;
    AddDeclaration(name, String(value), out);
  }
}

// Calls add up: next_order_ keeps counting, so rules from a later call get higher order numbers
// than those already held.
void StyleSheet::Parse(std::string_view text) {
  String clean = StripComments(text);
  std::string_view s = clean;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find_first_of("{}", i);
    if (open == std::string_view::npos) break;
    if (s[open] == '}') {  // stray closing brace
      i = open + 1;
      continue;
    }
    std::string_view prelude = Trim(s.substr(i, open - i));
    // Find the matching closing brace (nested blocks belong to at-rules).
    int depth = 1;
    size_t j = open + 1;
    for (; j < s.size() && depth > 0; ++j) {
      if (s[j] == '{') ++depth;
      else if (s[j] == '}') --depth;
    }
    // Once the block is closed, j is one past its brace, so j - 1 leaves the brace out: for
    // "a{b}", open is 1, j is 4 and the body is "b". An unclosed block runs to the end of the
    // text.
    std::string_view body = s.substr(open + 1, (depth == 0 ? j - 1 : j) - open - 1);
    i = j;
    // At-rules (keyframes, decorators, media, sprite sheets) are skipped, and
    // a prelude may hold an earlier "@import ...;" statement.
    if (size_t semi = prelude.rfind(';'); semi != std::string_view::npos) prelude = Trim(prelude.substr(semi + 1));
    // The position i is already past the matching brace, so an at-rule is skipped along with its
    // nested blocks.
    if (prelude.empty() || prelude[0] == '@') continue;
    Declarations declarations;
    ParseDeclarations(body, declarations);
    size_t start = 0;
    while (start <= prelude.size()) {
      size_t comma = prelude.find(',', start);
      std::string_view one = prelude.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // Each selector gets its own copy of the declarations and its own order number. One that
      // fails drops only itself: "a, b + c, d" leaves rules for a and d with consecutive numbers.
      if (auto selector = ParseSelector(one)) rules_.push_back({std::move(*selector), declarations, next_order_++});
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
}

// Built on the first call and shared from then on; initialisation of a local static is
// thread-safe.
const StyleSheet& StyleSheet::Default() {
  static const StyleSheet sheet = [] {
    StyleSheet s;
    s.Parse(R"(
      body, div, p, h1, h2, h3, h4, h5, h6, ul, ol, li, form, header, footer, section, table, tr, tabset, panel,
      handle, scrollbarvertical, slidertrack, sliderbar { display: block; }
      span, a, b, i, em, strong, label { display: inline; }
      b, strong { font-weight: bold; }
      i, em { font-style: italic; }
      button { display: inline-block; tab-index: auto; }
      img { display: inline-block; }
      input, select, textarea { display: inline-block; tab-index: auto; }
      br { display: block; }
      head, title, link, style, script, template { display: none; }
      scrollbarvertical { width: 12dp; }
      scrollbarvertical sliderbar { min-height: 12dp; }
    )");
    return s;
  }();
  return sheet;
}

// Tests one element without looking at combinators. An empty field of the compound sets no
// condition, so "*" matches any element that is not a text node.
bool MatchesCompound(const CompoundSelector& part, const Element* element) {
  const auto& d = element->Internal();
  if (d.is_text) return false;
  if (!part.tag.empty() && part.tag != d.tag) return false;
  if (!part.id.empty() && part.id != d.id) return false;
  for (auto& c : part.classes)
    if (std::find(d.classes.begin(), d.classes.end(), c) == d.classes.end()) return false;
  for (auto& [name, value] : part.attributes) {
    auto it = d.attributes.find(name);
    if (it == d.attributes.end()) return false;
    if (value && it->second.Get<String>() != *value) return false;
  }
  for (auto& p : part.pseudo_classes) {
    if (p == "hover") {
      if (!d.hover) return false;
    } else if (p == "focus") {
      if (!d.focus) return false;
    } else if (p == "focus-visible") {
      if (!d.focus || !d.focus_visible) return false;
    } else if (p == "active") {
      if (!d.active) return false;
    } else if (p == "disabled") {
      // Presence of the attribute is enough; its value is not looked at.
      if (!d.attributes.count("disabled")) return false;
    } else if (p == "first-child" || p == "last-child") {
      // Text nodes are skipped when looking for the first or last child, so an element after
      // leading text still counts as first. An element without a parent matches neither.
      const Element* parent = d.parent;
      if (!parent) return false;
      const auto& siblings = parent->Internal().children;
      const Element* edge = nullptr;
      if (p == "first-child") {
        for (auto& s : siblings)
          if (!s->Internal().is_text) { edge = s.get(); break; }
      } else {
        for (auto it = siblings.rbegin(); it != siblings.rend(); ++it)
          if (!(*it)->Internal().is_text) { edge = it->get(); break; }
      }
      if (edge != element) return false;
    } else {
      // An unknown pseudo-class fails the whole compound, so its rule stays in the sheet but does
      // not apply.
      return false;
    }
  }
  return true;
}

namespace {
// Matches parts[index] against the element, then the parts to its left against its ancestors. For
// ' ' it tries each ancestor in turn instead of settling for the nearest. With "a > b c" and the
// nesting a, b, b, c, the inner b fails because its parent is not a, and the outer b then
// succeeds.
bool MatchFrom(const Selector& sel, int index, const Element* element) {
  if (!MatchesCompound(sel.parts[size_t(index)], element)) return false;
  if (index == 0) return true;
  char comb = sel.combinators[size_t(index - 1)];
  const Element* p = element->Internal().parent;
  if (comb == '>') return p && MatchFrom(sel, index - 1, p);
  for (; p; p = p->Internal().parent)
    if (MatchFrom(sel, index - 1, p)) return true;
  return false;
}
}  // namespace

bool Matches(const Selector& selector, const Element* element) {
  // Without parts the starting index would be -1, so the emptiness test has to come first.
  return !selector.parts.empty() && MatchFrom(selector, int(selector.parts.size() - 1), element);
}

}  // namespace Rml::detail
