// The cascade and computed values: matching rules by specificity then order,
// inline properties on top, inherited properties from the parent.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "internal.h"
#include "style_values.h"

namespace Rml::detail {
namespace {

// Turns style declarations into the computed style of one element. ComputeStyle copies the
// inherited values from the parent, gathers matching rules and inline properties from weakest to
// strongest, settles the font size, and then lets ApplyProperty write the declarations in that
// order, so a later valid value replaces an earlier one. The text parsers report failure through
// an empty result, which mostly leaves the previous value standing. A parent must be computed
// before its children, since inherited values and relative font sizes are read from it.
bool ParseFloat(std::string_view s, float& out, std::string_view& unit) {
  size_t i = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
  if (i < s.size() && s[i] == '+') ++i;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), out);
  // from_chars also reads words such as "inf" and "nan", and these must not reach layout as
  // numbers.
  if (r.ec != std::errc() || !std::isfinite(out)) return false;
  // Whatever follows the number is the unit, possibly empty. In "1em" the e has no exponent digits
  // after it, so the number ends at 1 and the unit is "em".
  unit = std::string_view(r.ptr, size_t(s.data() + s.size() - r.ptr));
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Converts absolute and font- or viewport-relative units to pixels at once, but keeps percentages,
// because their reference size is known only at the point of use. A bare number counts as pixels.
// "auto" and "none" both give a default Length, while unknown units and malformed numbers give no
// value.
std::optional<Length> ParseLength(std::string_view s, const Units& u) {
  if (s == "auto" || s == "none") return Length{};
  float v;
  std::string_view unit;
  if (!ParseFloat(s, v, unit)) return std::nullopt;
  if (unit.empty() || unit == "px") return Length::Px(v);
  if (unit == "dp") return Length::Px(v * u.dp);
  if (unit == "%") return Length{v, Length::Percent};
  if (unit == "em") return Length::Px(v * u.em);
  if (unit == "rem") return Length::Px(v * u.rem);
  // The viewport units are hundredths of the viewport size: 50vw at a width of 1280 is 640 pixels.
  if (unit == "vw") return Length::Px(v * u.vw / 100.f);
  if (unit == "vh") return Length::Px(v * u.vh / 100.f);
  // A point is 4/3 of a pixel before density scaling, so 12pt is 16 pixels at a ratio of 1 and 32
  // at a ratio of 2.
  if (unit == "pt") return Length::Px(v * 4.f / 3.f * u.dp);
  return std::nullopt;
}

// Returns radians. A bare number is taken as radians too, so 90 without "deg" is not a right
// angle.
std::optional<float> ParseAngle(std::string_view s) {
  float v;
  std::string_view unit;
  if (!ParseFloat(s, v, unit)) return std::nullopt;
  if (unit == "deg") return v * std::numbers::pi_v<float> / 180.f;
  if (unit == "rad" || unit.empty()) return v;
  if (unit == "grad") return v * std::numbers::pi_v<float> / 200.f;
  if (unit == "turn") return v * 2 * std::numbers::pi_v<float>;
  return std::nullopt;
}

// Accepts hex with 3, 4, 6 or 8 digits, rgb and rgba calls, and a fixed set of lower-case names.
// Anything else gives no value, which lets the caller keep the colour it had.
std::optional<Colourb> ParseColour(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '#') {
    std::string_view h = s.substr(1);
    // Holds at most eight digits. The loop stops there, and longer strings are turned down by the
    // length checks that follow.
    int n[8];
    for (size_t i = 0; i < h.size() && i < 8; ++i)
      if ((n[i] = Hex(h[i])) < 0) return std::nullopt;
    if (h.size() == 3 || h.size() == 4) {
      // Multiplying by 17 repeats the digit, so f becomes ff (15 * 17 = 255) and 8 becomes 88
      // (136).
      Colourb c{byte(n[0] * 17), byte(n[1] * 17), byte(n[2] * 17), 255};
      if (h.size() == 4) c.alpha = byte(n[3] * 17);
      return c;
    }
    if (h.size() == 6 || h.size() == 8) {
      Colourb c{byte(n[0] * 16 + n[1]), byte(n[2] * 16 + n[3]), byte(n[4] * 16 + n[5]), 255};
      if (h.size() == 8) c.alpha = byte(n[6] * 16 + n[7]);
      return c;
    }
    return std::nullopt;
  }
  if (s.rfind("rgb", 0) == 0) {
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view inner = s.substr(open + 1, close - open - 1);
    // Alpha starts opaque, so a call with three components needs no special case.
    float values[4] = {0, 0, 0, 255};
    int count = 0;
    while (!inner.empty() && count < 4) {
      // A comma and a space both end a component. For "1, 2" the space after the comma yields an
      // empty part, which is skipped without being counted.
      size_t comma = inner.find_first_of(", ");
      std::string_view part = inner.substr(0, comma);
      inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
      if (part.empty()) continue;
      float v;
      std::string_view unit;
      if (!ParseFloat(part, v, unit)) return std::nullopt;
      // Percentages scale to 255 for any component. Alpha may also be a fraction, recognised by
      // its decimal point: 0.5 becomes 127.5 and rounds to 128, the same as writing 128. Without a
      // point, alpha is read on the 0 to 255 scale.
      if (unit == "%") v = v * 255.f / 100.f;
      else if (count == 3 && part.find('.') != std::string_view::npos) v = v * 255.f;
      // The clamp keeps the later conversion to byte from wrapping: 300 is stored as 255 and -5 as
      // 0.
      values[count++] = std::clamp(v, 0.f, 255.f);
    }
    if (count < 3) return std::nullopt;
    return Colourb{byte(std::lround(values[0])), byte(std::lround(values[1])), byte(std::lround(values[2])),
                   byte(std::lround(values[3]))};
  }
  static const std::pair<const char*, Colourb> named[] = {
      {"transparent", {0, 0, 0, 0}},     {"black", {0, 0, 0, 255}},       {"white", {255, 255, 255, 255}},
      {"red", {255, 0, 0, 255}},         {"green", {0, 128, 0, 255}},     {"blue", {0, 0, 255, 255}},
      {"yellow", {255, 255, 0, 255}},    {"gray", {128, 128, 128, 255}},  {"grey", {128, 128, 128, 255}},
      {"orange", {255, 165, 0, 255}},    {"navy", {0, 0, 128, 255}},      {"purple", {128, 0, 128, 255}},
      {"silver", {192, 192, 192, 255}},  {"lime", {0, 255, 0, 255}},      {"aqua", {0, 255, 255, 255}},
      {"fuchsia", {255, 0, 255, 255}},   {"maroon", {128, 0, 0, 255}},    {"olive", {128, 128, 0, 255}},
      {"teal", {0, 128, 128, 255}}};
  for (auto& [name, colour] : named)
    if (s == name) return colour;
  return std::nullopt;
}

namespace {

// Splits at whitespace outside parentheses, so "rotate(10deg) translate(1px, 2px)" gives two items
// and the space within the second is kept. The depth never drops below zero, so a stray closing
// bracket does not upset the items after it.
StringList Split(std::string_view value) {
  StringList out;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n')) ++i;
    if (i >= value.size()) break;
    size_t s = i;
    int depth = 0;
    while (i < value.size() && (depth > 0 || (value[i] != ' ' && value[i] != '\t' && value[i] != '\n'))) {
      if (value[i] == '(') ++depth;
      if (value[i] == ')') depth = std::max(0, depth - 1);
      ++i;
    }
    out.emplace_back(value.substr(s, i - s));
  }
  return out;
}

// Builds the operation list in written order, which is the order LocalTransform multiplies them
// in. One bad function empties the whole list, so a transform is taken completely or not at all.
// Lengths in percent stay unresolved until painting, when the box size is known.
std::vector<TransformOp> ParseTransform(std::string_view value, const Units& u) {
  std::vector<TransformOp> ops;
  if (value == "none") return ops;
  for (const String& fn : Split(value)) {
    size_t open = fn.find('('), close = fn.rfind(')');
    if (open == String::npos || close == String::npos || close < open) return {};
    String name = fn.substr(0, open);
    StringList args;
    std::string_view inner(fn.data() + open + 1, close - open - 1);
    while (!inner.empty()) {
      size_t comma = inner.find(',');
      std::string_view a = inner.substr(0, comma);
      while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
      while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
      if (!a.empty()) args.emplace_back(a);
      inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
    }
    if (args.empty()) return {};
    TransformOp op{TransformOp::Rotate, 0, 0, {}, {}};
    if (name == "rotate" || name == "rotateZ" || name == "rotatez") {
      auto a = ParseAngle(args[0]);
      if (!a) return {};
      op = {TransformOp::Rotate, *a, 0, {}, {}};
    } else if (name == "skewX" || name == "skewx" || name == "skewY" || name == "skewy") {
      auto a = ParseAngle(args[0]);
      if (!a) return {};
      op = {(name == "skewX" || name == "skewx") ? TransformOp::SkewX : TransformOp::SkewY, *a, 0, {}, {}};
    } else if (name == "skew") {
      auto a = ParseAngle(args[0]);
      auto b = args.size() > 1 ? ParseAngle(args[1]) : std::optional<float>(0.f);
      if (!a || !b) return {};
      // A skew with two angles has no operation of its own: SkewX is pushed here and SkewY takes
      // the common path at the end of the loop. A missing second angle counts as 0.
      ops.push_back({TransformOp::SkewX, *a, 0, {}, {}});
      op = {TransformOp::SkewY, *b, 0, {}, {}};
    } else if (name == "translate" || name == "translateX" || name == "translatex" || name == "translateY" ||
               name == "translatey") {
      auto a = ParseLength(args[0], u);
      auto b = args.size() > 1 ? ParseLength(args[1], u) : std::optional<Length>(Length::Px(0));
      if (!a || !b) return {};
      op.kind = TransformOp::Translate;
      // The single argument of the Y forms was parsed as the first one, so it moves to the
      // vertical slot and the horizontal shift becomes zero.
      if (name == "translateY" || name == "translatey") {
        op.ta = Length::Px(0);
        op.tb = *a;
      } else {
        op.ta = *a;
        op.tb = *b;
      }
    } else if (name == "scale" || name == "scaleX" || name == "scalex" || name == "scaleY" || name == "scaley") {
      float a = 1, b;
      std::string_view unit;
      if (!ParseFloat(args[0], a, unit)) return {};
      // One argument scales both axes, so scale(2) gives 2 and 2. The axis forms then put 1 on the
      // other axis: scaleX(2) gives 2 and 1, scaleY(2) gives 1 and 2.
      b = a;
      if (args.size() > 1 && !ParseFloat(args[1], b, unit)) return {};
      if (name == "scaleX" || name == "scalex") b = 1;
      if (name == "scaleY" || name == "scaley") {
        b = a;
        a = 1;
      }
      op = {TransformOp::Scale, a, b, {}, {}};
    } else {
      return {};
    }
    ops.push_back(op);
  }
  return ops;
}

// Writes one declaration into s and is called in cascade order. Values handled by the small
// parsing helpers leave the target alone when they do not parse, so a weaker declaration stays in
// force. Names are expected in longhand, such as margin-left, and unknown names fall through
// without effect. The parent is needed only for relative font weights.
void ApplyProperty(ComputedStyle& s, const ComputedStyle& parent, const String& name, const String& value,
                   const Units& u) {
  auto length = [&](Length& target) {
    if (auto l = ParseLength(value, u)) target = *l;
  };
  auto colour = [&](Colourb& target) {
    if (auto c = ParseColour(value)) target = *c;
  };
  auto number = [&](float& target) {
    float v;
    std::string_view unit;
    if (ParseFloat(value, v, unit)) target = v;
  };
  // For fields stored as plain pixel numbers. There is no reference size to resolve a percentage
  // against here, so percentages and "auto" leave the field as it was.
  auto px = [&](float& target) {
    if (auto l = ParseLength(value, u); l && l->unit == Length::Pixels) target = l->value;
  };
  // The index into this table is also the index into margin, padding, border and border_colour.
  // BuildDecoration relies on the same order of top, right, bottom, left.
  static const char* sides[4] = {"top", "right", "bottom", "left"};

  if (value == "inherit") {
    // Inherited properties already hold the parent's value.
    if (name == "display" || name == "position" || name == "width" || name == "height") return;
    return;
  }
  // An unrecognised keyword matches none of the tests, so display keeps its earlier value.
  if (name == "display") {
    if (value == "none") s.display = Display::None;
    else if (value == "block" || value == "table" || value == "list-item" || value == "table-row" ||
             value == "table-cell")
      s.display = Display::Block;
    else if (value == "inline") s.display = Display::Inline;
    else if (value == "inline-block") s.display = Display::InlineBlock;
    else if (value == "flex" || value == "inline-flex") s.display = Display::Flex;
  } else if (name == "position") {
    if (value == "static") s.position = Position::Static;
    else if (value == "relative") s.position = Position::Relative;
    else if (value == "absolute") s.position = Position::Absolute;
    else if (value == "fixed") s.position = Position::Fixed;
  } else if (name == "left") length(s.left);
  else if (name == "top") length(s.top);
  else if (name == "right") length(s.right);
  else if (name == "bottom") length(s.bottom);
  else if (name == "width") length(s.width);
  else if (name == "height") length(s.height);
  else if (name == "min-width") length(s.min_width);
  else if (name == "min-height") length(s.min_height);
  else if (name == "max-width") length(s.max_width);
  else if (name == "max-height") length(s.max_height);
  else if (name == "box-sizing") s.border_box = value == "border-box";
  else if (name.rfind("margin-", 0) == 0 || name.rfind("padding-", 0) == 0) {
    bool margin = name[0] == 'm';
    // Skips the 7 characters of "margin-" or the 8 of "padding-", leaving the side name to
    // compare.
    std::string_view side(name.data() + (margin ? 7 : 8));
    for (int i = 0; i < 4; ++i)
      if (side == sides[i]) {
        Length l;
        if (auto parsed = ParseLength(value, u)) l = *parsed;
        else return;
        // Margins may stay automatic, but padding has no such state and becomes zero.
        if (!margin && l.IsAuto()) l = Length::Px(0);
        (margin ? s.margin : s.padding)[size_t(i)] = l;
      }
  } else if (name.rfind("border-", 0) == 0) {
    for (int i = 0; i < 4; ++i) {
      String prefix = String("border-") + sides[i];
      if (name == prefix + "-width") px(s.border[size_t(i)]);
      else if (name == prefix + "-color") colour(s.border_colour[size_t(i)]);
    }
    // Clockwise from the top left, the corner order RoundedPoints and BuildDecoration expect.
    // These names also begin with "border-", so they have to be handled inside this branch.
    static const char* corners[4] = {"border-top-left-radius", "border-top-right-radius",
                                     "border-bottom-right-radius", "border-bottom-left-radius"};
    for (int i = 0; i < 4; ++i)
      if (name == corners[i]) px(s.radius[size_t(i)]);
  } else if (name == "background-color") colour(s.background);
  else if (name == "opacity") {
    number(s.opacity);
    // Keeps opacity within 0 to 1, which Premultiply depends on: a larger factor could push alpha
    // past what a byte holds.
    s.opacity = std::clamp(s.opacity, 0.f, 1.f);
  } else if (name == "visibility") s.visible = value != "hidden";
  else if (name == "z-index") {
    if (value == "auto") s.z_auto = true;
    else {
      // Parsed into a local so that text which is not a number changes neither z_auto nor z_index.
      int v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (r.ec == std::errc()) {
        s.z_auto = false;
        s.z_index = v;
      }
    }
  } else if (name == "overflow-x" || name == "overflow-y") {
    // Unlike display, the keyword chains written this way fall back to a default on an unknown
    // word, here Visible, and so replace what a weaker rule had set.
    Overflow o = value == "hidden" ? Overflow::Hidden
                 : value == "auto" ? Overflow::Auto
                 : value == "scroll" ? Overflow::Scroll
                                     : Overflow::Visible;
    (name == "overflow-x" ? s.overflow_x : s.overflow_y) = o;
  } else if (name == "pointer-events") s.pointer_events = value != "none";
  else if (name == "font-family") {
    // Takes the first name of a comma-separated list and strips spaces and quotes, so '"Some
    // Font", serif' gives Some Font.
    String family = value.substr(0, value.find(','));
    while (!family.empty() && (family.back() == ' ')) family.pop_back();
    while (!family.empty() && family.front() == ' ') family.erase(0, 1);
    if (family.size() >= 2 && (family.front() == '"' || family.front() == '\'')) family = family.substr(1, family.size() - 2);
    s.font_family = family;
  } else if (name == "font-weight") {
    // The relative keywords move 300 from the parent's weight, not from a weight set by a weaker
    // rule, and stop at 900 and 100. From 400, bolder gives 700, and from 700 it gives 900.
    if (value == "normal") s.font_weight = 400;
    else if (value == "bold") s.font_weight = 700;
    else if (value == "bolder") s.font_weight = std::min(900, parent.font_weight + 300);
    else if (value == "lighter") s.font_weight = std::max(100, parent.font_weight - 300);
    else {
      int v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // Weights outside 1 to 1000 are ignored and leave the current weight in place.
      if (r.ec == std::errc() && v >= 1 && v <= 1000) s.font_weight = v;
    }
  } else if (name == "font-style") s.font_style = value == "italic" ? Style::FontStyle::Italic : Style::FontStyle::Normal;
  else if (name == "font-size") {
    // Handled first, against the parent's size.
  } else if (name == "color") colour(s.color);
  else if (name == "line-height") {
    // Cleared first because only a bare number may set it. A line height given as a length or
    // percentage is inherited as fixed pixels, not as a factor.
    s.line_height_factor = 0;
    if (value == "normal") s.line_height.reset();
    else {
      float v;
      std::string_view unit;
      if (ParseFloat(value, v, unit) && unit.empty()) {
        // A bare number multiplies this element's font size, and the factor is kept so that
        // children can apply it to theirs. 1.5 at size 16 gives 24, and a child at size 32 gets
        // 48.
        s.line_height = v * s.font_size;
        s.line_height_factor = v;
      }
      else if (auto l = ParseLength(value, u)) {
        if (l->unit == Length::Pixels) s.line_height = l->value;
        else if (l->unit == Length::Percent) s.line_height = l->value * s.font_size / 100.f;
      }
    }
  } else if (name == "letter-spacing") {
    if (value == "normal") s.letter_spacing = 0;
    else px(s.letter_spacing);
  } else if (name == "text-align") {
    s.text_align = value == "right" ? TextAlign::Right
                   : value == "center" ? TextAlign::Center
                   : value == "justify" ? TextAlign::Justify
                                        : TextAlign::Left;
  } else if (name == "text-transform") {
    s.text_transform = value == "uppercase" ? TextTransform::Uppercase
                       : value == "lowercase" ? TextTransform::Lowercase
                       : value == "capitalize" ? TextTransform::Capitalize
                                               : TextTransform::None;
  } else if (name == "white-space") {
    s.white_space = value == "pre" ? WhiteSpace::Pre
                    : value == "pre-wrap" ? WhiteSpace::PreWrap
                    : value == "pre-line" ? WhiteSpace::PreLine
                    : value == "nowrap" ? WhiteSpace::NoWrap
                                        : WhiteSpace::Normal;
  } else if (name == "vertical-align") {
    s.vertical_align = value == "middle" ? VerticalAlign::Middle
                       : value == "top" ? VerticalAlign::Top
                       : value == "bottom" ? VerticalAlign::Bottom
                       : value == "text-top" ? VerticalAlign::TextTop
                       : value == "text-bottom" ? VerticalAlign::TextBottom
                                                : VerticalAlign::Baseline;
  } else if (name == "row-gap") px(s.row_gap);
  else if (name == "column-gap") px(s.column_gap);
  else if (name == "flex-grow") number(s.flex_grow);
  else if (name == "flex-shrink") number(s.flex_shrink);
  else if (name == "flex-basis") length(s.flex_basis);
  else if (name == "flex-direction") s.flex_direction = value.rfind("column", 0) == 0 ? FlexDirection::Column : FlexDirection::Row;
  else if (name == "justify-content") {
    s.justify_content = (value == "flex-end" || value == "end" || value == "right") ? Justify::End
                        : value == "center" ? Justify::Center
                        : value == "space-between" ? Justify::SpaceBetween
                        : value == "space-around" ? Justify::SpaceAround
                        : value == "space-evenly" ? Justify::SpaceEvenly
                                                  : Justify::Start;
  } else if (name == "align-items" || name == "align-self") {
    // Both properties share this mapping, and a word outside the list becomes Stretch.
    Align a = (value == "flex-start" || value == "start") ? Align::Start
              : (value == "flex-end" || value == "end") ? Align::End
              : value == "center" ? Align::Center
              : value == "baseline" ? Align::Baseline
              : value == "auto" ? Align::Auto
                                : Align::Stretch;
    (name == "align-items" ? s.align_items : s.align_self) = a;
  } else if (name == "transform") s.transform = ParseTransform(value, u);
  else if (name == "transform-origin-x") {
    // The edge keywords are stored as lengths so that LocalTransform can resolve them like any
    // other origin: center is 50%, or 100 pixels for a box 200 wide.
    if (value == "left") s.origin_x = Length::Px(0);
    else if (value == "right") s.origin_x = {100, Length::Percent};
    else if (value == "center") s.origin_x = {50, Length::Percent};
    else length(s.origin_x);
  } else if (name == "transform-origin-y") {
    if (value == "top") s.origin_y = Length::Px(0);
    else if (value == "bottom") s.origin_y = {100, Length::Percent};
    else if (value == "center") s.origin_y = {50, Length::Percent};
    else length(s.origin_y);
  } else if (name == "tab-index") s.tab_index_auto = value == "auto";
  else if (name == "focus") s.focus_none = value == "none";
  else if (name == "nav-up" || name == "nav-down" || name == "nav-left" || name == "nav-right") {
    // Fixes the slots of the nav array as up, down, left, right. Any value other than "none" is
    // stored as Auto.
    int i = name == "nav-up" ? 0 : name == "nav-down" ? 1 : name == "nav-left" ? 2 : 3;
    s.nav[size_t(i)] = value == "none" ? Nav::None : Nav::Auto;
  }
  // Decorators, gradients, shadows, filters and anything else: ignored.
}

}  // namespace

// Computes the style from scratch and replaces d.style whole, so nothing from an earlier
// computation lingers. A null parent marks the top of the tree. The font size must be settled
// before the other properties, because their em units and bare line heights refer to it.
void ComputeStyle(Element* element, const ComputedStyle* parent, float dp, Vector2i viewport, float root_font) {
  auto& d = element->Internal();
  ComputedStyle s;
  // Stands in for the parent at the top of the tree, so the copying below needs no null checks. It
  // is built once and never changed.
  static const ComputedStyle initial = [] {
    ComputedStyle c;
    c.font_size = 12;
    return c;
  }();
  const ComputedStyle& p = parent ? *parent : initial;
  // Inherited properties.
  s.font_family = p.font_family;
  s.font_weight = p.font_weight;
  s.font_style = p.font_style;
  s.font_size = p.font_size;
  s.color = p.color;
  s.line_height = p.line_height;
  s.letter_spacing = p.letter_spacing;
  s.text_align = p.text_align;
  s.text_transform = p.text_transform;
  s.white_space = p.white_space;
  s.visible = p.visible;
  s.pointer_events = p.pointer_events;
  // The default size follows the pixel density: at a ratio of 2 the top element starts at 24.
  if (!parent) s.font_size = 12 * dp;
  // Inherited together with line_height, so that a bare-number line height can be worked out again
  // for this element's own font size.
  s.line_height_factor = p.line_height_factor;

  // Text matches no rules and has no declarations of its own. It takes the inherited values, is
  // laid out inline, and leaves before the cascade.
  if (d.is_text) {
    s.display = Display::Inline;
    d.style = s;
    return;
  }

  // Cascade: rules by specificity then order, then inline properties.
  std::vector<const Rule*> matched;
  auto collect = [&](const StyleSheet& sheet) {
    for (const Rule& r : sheet.Rules())
      if (Matches(r.selector, element)) matched.push_back(&r);
  };
  collect(StyleSheet::Default());
  // Marks where the default rules end in the list. The two ranges are sorted separately, so a
  // document rule beats a default one however specific the default is.
  size_t defaults = matched.size();
  if (d.document && d.document->Internal().doc) collect(d.document->Internal().doc->sheet);
  // Higher specificity goes later and therefore wins, and among equals the rule with the higher
  // order wins.
  std::stable_sort(matched.begin() + long(defaults), matched.end(), [](const Rule* a, const Rule* b) {
    if (a->selector.specificity != b->selector.specificity) return a->selector.specificity < b->selector.specificity;
    return a->order < b->order;
  });
  // Only specificity is compared here. The stable sort keeps default rules of equal specificity in
  // the order they were collected.
  std::stable_sort(matched.begin(), matched.begin() + long(defaults), [](const Rule* a, const Rule* b) {
    return a->selector.specificity < b->selector.specificity;
  });
  // Holds pointers to names and values instead of copies, so the strings behind them must stay put
  // until the last ApplyProperty call.
  std::vector<std::pair<const String*, const String*>> declared;
  for (const Rule* r : matched)
    for (auto& [name, value] : r->declarations) declared.emplace_back(&name, &value);
  // Inline properties are copied in full before the next loop takes their addresses. Doing both in
  // one loop would leave dangling pointers whenever the vector grew. Coming last in declared, they
  // override the rules.
  Declarations inline_declarations;
  for (auto& [name, value] : d.inline_properties) inline_declarations.emplace_back(name, value);
  for (auto& [name, value] : inline_declarations) declared.emplace_back(&name, &value);

  // Font size first: em units of every other property refer to it.
  for (auto& [name, value] : declared)
    if (*name == "font-size") {
      // Here em means the parent's font size, unlike in the other properties. With a parent at 16,
      // both 1.5em and 150% give 24. Each declaration starts again from the parent, so several of
      // them do not compound and the last valid one wins.
      Units pu{dp, p.font_size, root_font, float(viewport.x), float(viewport.y)};
      if (auto l = ParseLength(*value, pu)) {
        if (l->unit == Length::Pixels) s.font_size = l->value;
        else if (l->unit == Length::Percent) s.font_size = p.font_size * l->value / 100.f;
      }
    }
  // Reapplies an inherited factor to the new font size. This has to come before the declarations,
  // so that an explicit line-height can still replace it.
  if (s.line_height_factor > 0) s.line_height = s.line_height_factor * s.font_size;
  // From here em is the element's own font size: with a size of 24, a padding of 0.5em is 12
  // pixels.
  Units units{dp, s.font_size, root_font, float(viewport.x), float(viewport.y)};
  for (auto& [name, value] : declared) ApplyProperty(s, p, *name, *value, units);
  // Comes after the cascade so that no display value, not even an inline one, can show an element
  // hidden by its data.
  if (d.data_hidden) s.display = Display::None;
  d.style = std::move(s);
}

}  // namespace Rml::detail
