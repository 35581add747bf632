#pragma once
#include "RmlUi/Core/Types.h"

namespace Rml {

namespace detail {
struct ElementData;
}

// One node of a document: tag, id, classes, attributes, inline properties and
// children. Style, layout and geometry live in its internal data.
class Element {
 public:
  explicit Element(const String& tag);
  virtual ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  const String& GetTagName() const;
  const String& GetId() const;
  void SetId(const String& id);

  // Breadth first from this element, itself included; "" finds the element
  // whose id is empty (so a document answers itself).
  Element* GetElementById(const String& id);

  // Replaces every child with the parsed markup (text goes through the
  // system interface's TranslateString). Bad markup is recovered.
  void SetInnerRML(const String& rml);
  String GetInnerRML() const;

  void SetClass(const String& class_name, bool activate);
  bool IsClassSet(const String& class_name) const;
  String GetClassNames() const;

  void SetAttribute(const String& name, const String& value);
  void SetAttribute(const String& name, const char* value) { SetAttribute(name, String(value)); }
  void SetAttribute(const String& name, int value);
  void SetAttribute(const String& name, bool value);
  bool HasAttribute(const String& name) const;
  void RemoveAttribute(const String& name);
  const Variant* GetAttribute(const String& name) const;
  template <typename T>
  T GetAttribute(const String& name, const T& default_value) const {
    const Variant* v = GetAttribute(name);
    return v ? v->Get<T>(default_value) : default_value;
  }

  // Sets one property as inline style, above every stylesheet rule; false
  // when the name or value is not understood.
  bool SetProperty(const String& name, const String& value);
  void RemoveProperty(const String& name);

  Element* AppendChild(ElementPtr element, bool dom_element = true);
  Element* InsertBefore(ElementPtr element, Element* adjacent_element);
  ElementPtr RemoveChild(Element* element);
  int GetNumChildren(bool include_non_dom_elements = false) const;
  Element* GetChild(int index) const;
  Element* GetParentNode() const;
  Element* GetFirstChild() const;
  Element* GetLastChild() const;
  ElementDocument* GetOwnerDocument() const;
  Context* GetContext() const;

  // Gives the focus; false when the element is not displayed, has
  // "focus: none" or a "disabled" attribute.
  bool Focus(bool focus_visible = false);
  void Blur();
  void Click();
  bool IsPseudoClassSet(const String& pseudo_class) const;

  void ScrollIntoView(const ScrollIntoViewOptions& options);
  void ScrollIntoView(bool align_with_top = true);
  float GetScrollTop() const;
  void SetScrollTop(float scroll_top);
  float GetScrollHeight() const;
  float GetClientHeight() const;

  // Border box in canvas pixels after the last layout.
  float GetAbsoluteLeft() const;
  float GetAbsoluteTop() const;
  float GetOffsetWidth() const;
  float GetOffsetHeight() const;
  bool IsVisible() const;

  void AddEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
  void RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
  bool DispatchEvent(const String& type, const Dictionary& parameters);

  detail::ElementData& Internal() const { return *data_; }

 private:
  std::unique_ptr<detail::ElementData> data_;
};

template <>
inline String Element::GetAttribute<String>(const String& name, const String& default_value) const {
  const Variant* v = GetAttribute(name);
  return v ? v->Get<String>(default_value) : default_value;
}

}  // namespace Rml
