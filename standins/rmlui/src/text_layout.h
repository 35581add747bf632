#pragma once
// Text of a node as it is laid out: transformed, with white space collapsed or kept.
#include <string>

#include "internal.h"

namespace Rml::detail {

int FontInstanceFor(const ComputedStyle& style);
// Transforms (uppercase, lowercase, capitalize) the text of a node.
std::u32string TransformText(const String& text, TextTransform transform);
bool CollapsesWhiteSpace(WhiteSpace ws);
bool KeepsLineFeeds(WhiteSpace ws);
bool Wraps(WhiteSpace ws);

}  // namespace Rml::detail
