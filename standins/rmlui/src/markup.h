#pragma once
#include <string_view>

#include "internal.h"

namespace Rml::detail {

String DecodeEntities(std::string_view text);
// Reads a whole document: head (title, linked and inline stylesheets) and body.
void ParseDocument(ElementDocument* document, std::string_view rml, const String& path);

}  // namespace Rml::detail
