#pragma once
#include "RmlUi/Core/Types.h"

namespace Rml::StringUtilities {

// Escapes &, <, > and " for use inside markup; everything else is kept.
String EncodeRml(const String& text);
// Turns the entities of EncodeRml (and &apos; &nbsp; &#N; &#xN;) back.
String DecodeRml(const String& text);

}  // namespace Rml::StringUtilities
