#pragma once
// Parsing of property values.
#include <optional>
#include <string_view>

#include "internal.h"

namespace Rml::detail {

struct Units {
  float dp = 1;   // pixels per dp
  float em = 12;  // the element's font size in pixels
  float rem = 12;
  float vw = 0, vh = 0;
};

std::optional<Length> ParseLength(std::string_view text, const Units& units);
std::optional<float> ParseAngle(std::string_view text);
std::optional<Colourb> ParseColour(std::string_view text);
void ComputeStyle(Element* element, const ComputedStyle* parent, float dp, Vector2i viewport, float root_font);

}  // namespace Rml::detail
