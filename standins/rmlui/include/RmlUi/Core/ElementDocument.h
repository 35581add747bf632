#pragma once
#include "RmlUi/Core/Element.h"

namespace Rml {

// The body of one loaded document, owned by its context.
class ElementDocument : public Element {
 public:
  explicit ElementDocument(Context* context);
  ~ElementDocument() override;

  void Show(ModalFlag modal_flag = ModalFlag::None, FocusFlag focus_flag = FocusFlag::Auto,
            ScrollFlag scroll_flag = ScrollFlag::Auto);
  void Hide();
  // A shown document goes above every other shown document.
  void PullToFront();
  // Hidden and detached from the context at once; freed at the next Update.
  void Close();
  bool IsModal() const;
  const String& GetTitle() const;
  void SetTitle(const String& title);
  const String& GetSourceURL() const;

  ElementPtr CreateElement(const String& name);
  ElementPtr CreateTextNode(const String& text);
  // Styles and lays out now what changed since the last update.
  void UpdateDocument();
};

}  // namespace Rml
