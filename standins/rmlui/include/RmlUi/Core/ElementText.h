#pragma once
#include "RmlUi/Core/Element.h"

namespace Rml {

// A text node ("#text").
class ElementText : public Element {
 public:
  ElementText();
  const String& GetText() const;
  void SetText(const String& text);
};

}  // namespace Rml
