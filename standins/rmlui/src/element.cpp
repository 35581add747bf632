// Elements, text nodes and documents: the tree, attributes, classes, inline
// properties, listeners, focus and scrolling.
#include <algorithm>
#include <deque>

#include "data_model.h"
#include "internal.h"
#include "markup.h"

namespace Rml {
using namespace detail;

namespace detail {

// The flag belongs to the whole document, so one change anywhere leads to a full style and layout
// pass at the next UpdateDocument. An element outside a document has nothing to mark.
void MarkDirty(Element* element) {
  if (!element) return;
  ElementDocument* doc = element->Internal().document;
  if (doc && doc->Internal().doc) doc->Internal().doc->dirty = true;
}

namespace {
// Scrollbar parts live in their own list outside children, so both lists must be walked or the
// parts would keep a stale document pointer.
void SetDocumentRecursive(Element* e, ElementDocument* doc) {
  e->Internal().document = doc;
  for (auto& c : e->Internal().children) SetDocumentRecursive(c.get(), doc);
  for (auto& c : e->Internal().scrollbar) SetDocumentRecursive(c.get(), doc);
}

// Geometry goes back to the render interface recorded in the cache, which is the one the handles
// belong to. Resetting the cache afterwards drops the handles, so the later call from the
// destructor doesn't release them a second time.
void ReleaseOwnPaint(ElementData& d) {
  auto& p = d.paint;
  if (p.render_interface) {
    if (p.decoration) p.render_interface->ReleaseGeometry(p.decoration);
    for (auto& t : p.text)
      if (t.handle) p.render_interface->ReleaseGeometry(t.handle);
    if (p.image) p.render_interface->ReleaseGeometry(p.image);
  }
  p = PaintCache();
}
}  // namespace

void ReleasePaint(Element* element) {
  ReleaseOwnPaint(element->Internal());
  for (auto& c : element->Internal().children) ReleasePaint(c.get());
  for (auto& c : element->Internal().scrollbar) ReleasePaint(c.get());
}

// One ancestor with display none is enough to hide an element. The answer rests on the computed
// styles, so it is as fresh as the last style update.
bool IsDisplayed(const Element* element) {
  for (const Element* e = element; e; e = e->Internal().parent)
    if (e->Internal().style.display == Display::None) return false;
  return true;
}

}  // namespace detail

// --- Element -------------------------------------------------------------------

Element::Element(const String& tag) : data_(std::make_unique<ElementData>()) {
  // Tags are stored in lower case, ASCII only, so comparisons such as the one with "img" can be
  // exact.
  data_->self = this;
  data_->tag = tag;
  for (char& c : data_->tag)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

Element::~Element() {
  // The list is moved out first, so an OnDetach that calls RemoveEventListener on this element
  // finds an empty list and can't disturb the loop. A listener that has already been destroyed
  // shows up as null and is skipped.
  auto listeners = std::move(data_->listeners);
  for (auto& l : listeners)
    if (auto* listener = l.listener.get()) listener->OnDetach(this);
  ReleaseOwnPaint(*data_);
}

const String& Element::GetTagName() const { return data_->tag; }
const String& Element::GetId() const { return data_->id; }
// Goes through SetAttribute so that the id attribute and the cached id stay equal.
void Element::SetId(const String& id) { SetAttribute("id", id); }

// Searches breadth first and includes this element itself. With duplicate ids the match nearest to
// this element wins, and among equals the earlier sibling.
Element* Element::GetElementById(const String& id) {
  std::deque<Element*> queue{this};
  while (!queue.empty()) {
    Element* e = queue.front();
    queue.pop_front();
    if (!e->data_->is_text && e->data_->id == id) return e;
    for (auto& c : e->data_->children) queue.push_back(c.get());
  }
  return nullptr;
}

// Replaces all children. The old ones are moved out of the tree before the new markup is parsed,
// and their paint and the context's references to them are dropped while they still have their
// parent and document.
void Element::SetInnerRML(const String& rml) {
  Context* context = GetContext();
  auto children = std::move(data_->children);
  data_->children.clear();
  for (auto& c : children) {
    ReleasePaint(c.get());
    if (context) ForgetSubtree(context, c.get());
    c->data_->parent = nullptr;
    SetDocumentRecursive(c.get(), nullptr);
    // The context takes ownership, so the old children outlive this call and a handler running on
    // one of them can replace its own container. Without a context they are freed when this
    // function returns.
    if (context) context->Internal().removed.push_back(std::move(c));
  }
  ParseInnerRml(this, rml, true);
  // Forced, because the new nodes have never been evaluated and the model may well be clean.
  if (data_->document) ApplyDataBindings(this, true);
  MarkDirty(this);
}

namespace {
void Serialise(const Element* e, String& out) {
  const auto& d = e->Internal();
  if (d.is_text) {
    // Writes the source text and not shown_text, so {{...}} placeholders survive a round trip
    // through GetInnerRML and SetInnerRML.
    out += StringUtilities::EncodeRml(d.text);
    return;
  }
  out += "<" + d.tag;
  for (auto& [name, value] : d.attributes) out += " " + name + "=\"" + StringUtilities::EncodeRml(value.Get<String>()) + "\"";
  // An element without children is written in the short form, such as <div/>.
  if (d.children.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  for (auto& c : d.children) Serialise(c.get(), out);
  out += "</" + d.tag + ">";
}
}  // namespace

String Element::GetInnerRML() const {
  String out;
  for (auto& c : data_->children) Serialise(c.get(), out);
  return out;
}

void Element::SetClass(const String& class_name, bool activate) {
  auto& classes = data_->classes;
  auto it = std::find(classes.begin(), classes.end(), class_name);
  // Returns when the class is already in the wanted state, so repeated calls from the data
  // bindings don't make the document dirty.
  if (activate == (it != classes.end()) || class_name.empty()) return;
  if (activate) classes.push_back(class_name);
  else classes.erase(it);
  String joined = GetClassNames();
  // Stored directly, because SetAttribute would split the string and rebuild the list that was
  // just changed.
  data_->attributes["class"] = Variant(joined);
  MarkDirty(this);
}

bool Element::IsClassSet(const String& class_name) const {
  return std::find(data_->classes.begin(), data_->classes.end(), class_name) != data_->classes.end();
}

String Element::GetClassNames() const {
  String out;
  for (auto& c : data_->classes) out += (out.empty() ? "" : " ") + c;
  return out;
}

// id, class and style are also kept in parsed form, and this is where that form is brought in line
// with the attribute text. Other attributes are only stored.
void Element::SetAttribute(const String& name, const String& value) {
  if (name == "id") data_->id = value;
  if (name == "class") {
    data_->classes.clear();
    size_t i = 0;
    while (i < value.size()) {
      size_t s = value.find_first_not_of(" \t\r\n", i);
      if (s == String::npos) break;
      size_t e = value.find_first_of(" \t\r\n", s);
      String c = value.substr(s, e == String::npos ? String::npos : e - s);
      // Duplicates are dropped from the list but stay in the attribute text: " a  b a " gives the
      // classes a and b.
      if (std::find(data_->classes.begin(), data_->classes.end(), c) == data_->classes.end())
        data_->classes.push_back(c);
      i = e == String::npos ? value.size() : e;
    }
  }
  if (name == "style") {
    // A new style attribute replaces all inline properties, including those set through
    // SetProperty.
    data_->inline_properties.clear();
    Declarations declarations;
    ParseDeclarations(value, declarations);
    for (auto& [n, v] : declarations) data_->inline_properties[n] = v;
  }
  data_->attributes[name] = Variant(value);
  // A new source makes the image count as not loaded, even if the path is the same as before.
  if (data_->tag == "img" && name == "src") data_->paint.image_loaded = false;
  MarkDirty(this);
}

void Element::SetAttribute(const String& name, int value) {
  // These three need the parsing done in the string overload. Other names keep their integer type
  // in the Variant.
  if (name == "id" || name == "class" || name == "style") return SetAttribute(name, std::to_string(value));
  data_->attributes[name] = Variant(value);
  MarkDirty(this);
}

void Element::SetAttribute(const String& name, bool value) {
  // The explicit String matters: a plain const char* would prefer the conversion to bool, pick
  // this same overload again and recurse without end.
  if (name == "id" || name == "class" || name == "style") return SetAttribute(name, String(value ? "true" : "false"));
  data_->attributes[name] = Variant(value);
  MarkDirty(this);
}

bool Element::HasAttribute(const String& name) const { return data_->attributes.count(name) != 0; }

void Element::RemoveAttribute(const String& name) {
  // Nothing is marked dirty when the attribute wasn't there.
  if (!data_->attributes.erase(name)) return;
  if (name == "id") data_->id.clear();
  if (name == "class") data_->classes.clear();
  if (name == "style") data_->inline_properties.clear();
  MarkDirty(this);
}

// Points into the attribute map, so the pointer is good only until that attribute is removed or
// the element is destroyed.
const Variant* Element::GetAttribute(const String& name) const {
  auto it = data_->attributes.find(name);
  return it == data_->attributes.end() ? nullptr : &it->second;
}

// The pair is parsed like a line of style text, so one name may set several properties. Returns
// false when the parser yields nothing, and the existing values then stay. The text of the style
// attribute isn't updated.
bool Element::SetProperty(const String& name, const String& value) {
  Declarations declarations;
  ParseDeclarations(name + ":" + value, declarations);
  if (declarations.empty()) return false;
  for (auto& [n, v] : declarations) data_->inline_properties[n] = v;
  MarkDirty(this);
  return true;
}

void Element::RemoveProperty(const String& name) {
  Declarations declarations;
  // The value 0 is a dummy: parsing it shows which properties the name stands for, so a name that
  // SetProperty spread over several entries is removed in full. The plain erase below covers names
  // for which the parser rejects 0.
  ParseDeclarations(name + ": 0", declarations);
  for (auto& [n, v] : declarations) data_->inline_properties.erase(n);
  data_->inline_properties.erase(name);
  MarkDirty(this);
}

Element* Element::AppendChild(ElementPtr element, bool /*dom_element*/) { return InsertBefore(std::move(element), nullptr); }

// Takes ownership and returns a plain pointer to the inserted element. If adjacent is null or
// isn't a child of this element, the search ends at end() and the element is appended, which is
// what AppendChild relies on.
Element* Element::InsertBefore(ElementPtr element, Element* adjacent) {
  if (!element) return nullptr;
  Element* raw = element.get();
  raw->data_->parent = this;
  SetDocumentRecursive(raw, data_->document);
  auto& children = data_->children;
  auto it = std::find_if(children.begin(), children.end(), [&](const ElementPtr& c) { return c.get() == adjacent; });
  children.insert(it, std::move(element));
  // The parent and document are set by now, as the bindings climb through parents to find their
  // model. A subtree built outside a context is bound when it is inserted into one.
  if (data_->document && data_->document->Internal().doc && data_->document->Internal().doc->context)
    ApplyDataBindings(raw, true);
  MarkDirty(this);
  return raw;
}

// Hands ownership to the caller, or returns null if the element isn't a direct child. Dropping the
// result destroys the subtree.
ElementPtr Element::RemoveChild(Element* element) {
  auto& children = data_->children;
  auto it = std::find_if(children.begin(), children.end(), [&](const ElementPtr& c) { return c.get() == element; });
  if (it == children.end()) return nullptr;
  ElementPtr out = std::move(*it);
  children.erase(it);
  ReleasePaint(out.get());
  // Must come before the document pointer is cleared, while the subtree still has its place in the
  // tree.
  if (Context* context = GetContext()) ForgetSubtree(context, out.get());
  out->data_->parent = nullptr;
  SetDocumentRecursive(out.get(), nullptr);
  MarkDirty(this);
  return out;
}

int Element::GetNumChildren(bool include_non_dom) const {
  return int(data_->children.size() + (include_non_dom ? data_->scrollbar.size() : 0));
}

Element* Element::GetChild(int index) const {
  if (index < 0) return nullptr;
  if (size_t(index) < data_->children.size()) return data_->children[size_t(index)].get();
  return nullptr;
}

Element* Element::GetParentNode() const { return data_->parent; }
Element* Element::GetFirstChild() const { return data_->children.empty() ? nullptr : data_->children.front().get(); }
Element* Element::GetLastChild() const { return data_->children.empty() ? nullptr : data_->children.back().get(); }
ElementDocument* Element::GetOwnerDocument() const { return data_->document; }

// Null for an element that isn't in a document, which callers use to skip work that needs a
// context.
Context* Element::GetContext() const {
  ElementDocument* doc = data_->document;
  return doc && doc->Internal().doc ? doc->Internal().doc->context : nullptr;
}

bool Element::Focus(bool focus_visible) { return TryFocus(this, focus_visible, true); }

void Element::Blur() {
  Context* context = GetContext();
  // Only the focused element itself reacts, not an ancestor of it. Focus moves to the document, so
  // blurring the document does nothing.
  if (context && context->Internal().focus == this && data_->document != this) TryFocus(data_->document, false, false);
}

void Element::Click() { Dispatch(this, "click", {}, true); }

bool Element::IsPseudoClassSet(const String& p) const {
  if (p == "hover") return data_->hover;
  if (p == "focus") return data_->focus;
  // Needs real focus as well, so a leftover focus_visible flag has no effect by itself.
  if (p == "focus-visible") return data_->focus && data_->focus_visible;
  if (p == "active") return data_->active;
  return false;
}

void Element::ScrollIntoView(const ScrollIntoViewOptions& options) {
  // The code below works with box positions, so pending changes have to be laid out first.
  if (ElementDocument* doc = data_->document) doc->UpdateDocument();
  auto& box = data_->box;
  for (Element* a = data_->parent; a; a = a->data_->parent) {
    auto& ad = *a->data_;
    if (!ad.style.Scrolls()) continue;
    float client_h = ad.box.PaddingHeight();
    float client_w = ad.box.PaddingWidth();
    // Position of the element within the scrolled content of the ancestor. With the element at
    // 250, the ancestor at 100, a top border of 2 and a scroll offset of 40, this gives 250 - 102
    // + 40 = 188.
    float top = box.abs_y - (ad.box.abs_y + ad.box.border[0]) + ad.scroll_y;
    float left = box.abs_x - (ad.box.abs_x + ad.box.border[3]) + ad.scroll_x;
    float h = box.BorderHeight(), w = box.BorderWidth();
    auto align = [](ScrollAlignment mode, float pos, float size, float client, float current) {
      switch (mode) {
        case ScrollAlignment::Start: return pos;
        case ScrollAlignment::End: return pos + size - client;
        case ScrollAlignment::Center: return pos + size / 2 - client / 2;
        // Scrolls as little as possible. With a view of 100 at offset 0, an item at 150 of size 20
        // gives min(150, 70) = 70, which puts its end at the bottom edge. An item of size 120
        // gives min(150, 170) = 150, so one too large for the view shows its start.
        case ScrollAlignment::Nearest:
          if (pos < current) return pos;
          if (pos + size > current + client) return std::min(pos, pos + size - client);
          return current;
      }
      return current;
    };
    // Zero when the content fits, which keeps the clamp range valid and pins the offset to 0.
    float max_y = std::max(0.f, ad.box.content_height - client_h);
    float max_x = std::max(0.f, ad.box.content_width - client_w);
    float ny = std::clamp(align(options.vertical, top, h, client_h, ad.scroll_y), 0.f, max_y);
    float nx = std::clamp(align(options.horizontal, left, w, client_w, ad.scroll_x), 0.f, max_x);
    // An ancestor already at the right offset is left alone, so no new layout is requested.
    if (ny != ad.scroll_y || nx != ad.scroll_x) {
      ad.scroll_y = ny;
      ad.scroll_x = nx;
      MarkDirty(a);
    }
    // Closest stops at the first ancestor that scrolls, even if its offset didn't change.
    if (options.parentage == ScrollParentage::Closest) break;
  }
}

void Element::ScrollIntoView(bool align_with_top) {
  ScrollIntoView(ScrollIntoViewOptions(align_with_top ? ScrollAlignment::Start : ScrollAlignment::End));
}

float Element::GetScrollTop() const { return data_->scroll_y; }
void Element::SetScrollTop(float scroll_top) {
  // With 500 of content in a padding box of 200 the offset is limited to 0 to 300. The sizes are
  // those of the last layout, as no update is run here.
  float max_y = std::max(0.f, data_->box.content_height - data_->box.PaddingHeight());
  data_->scroll_y = std::clamp(scroll_top, 0.f, max_y);
  MarkDirty(this);
}
// Never less than the client height, also when the content is shorter.
float Element::GetScrollHeight() const { return std::max(data_->box.content_height, data_->box.PaddingHeight()); }
float Element::GetClientHeight() const { return data_->box.PaddingHeight(); }
float Element::GetAbsoluteLeft() const { return data_->box.abs_x; }
float Element::GetAbsoluteTop() const { return data_->box.abs_y; }
float Element::GetOffsetWidth() const { return data_->box.BorderWidth(); }
float Element::GetOffsetHeight() const { return data_->box.BorderHeight(); }
// A document is hidden until shown (as a loaded document is); so is what it holds.
bool Element::IsVisible() const {
  for (const Element* e = this; e; e = e->Internal().parent) {
    if (e->Internal().doc && !e->Internal().doc->visible) return false;
  }
  return IsDisplayed(this) && data_->style.visible;
}

// Keeps an observer pointer, so the caller still owns the listener. The same listener can be added
// several times, and each entry then needs its own removal.
void Element::AddEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
  if (!listener) return;
  data_->listeners.push_back({event, listener->GetObserverPtr(), in_capture_phase});
  listener->OnAttach(this);
}

// Event name, listener and capture phase must all match the values used when adding. One call
// removes the first matching entry only.
void Element::RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
  if (!listener) return;
  auto& ls = data_->listeners;
  for (auto it = ls.begin(); it != ls.end(); ++it)
    if (it->type == event && it->listener.get() == listener && it->capture == in_capture_phase) {
      // Erased before OnDetach, so the callback already sees the list without this entry. The
      // return is required because the erase invalidates the iterator.
      ls.erase(it);
      listener->OnDetach(this);
      return;
    }
}

bool Element::DispatchEvent(const String& type, const Dictionary& parameters) {
  // These types concern a single element or document, so ancestors don't receive them in the
  // bubble phase. Any other name, custom ones included, bubbles.
  bool bubbles = type != "focus" && type != "blur" && type != "load" && type != "unload" && type != "show" &&
                 type != "hide";
  return Dispatch(this, type, parameters, bubbles);
}

// --- text nodes ---------------------------------------------------------------

ElementText::ElementText() : Element("#text") { Internal().is_text = true; }
const String& ElementText::GetText() const { return Internal().shown_text; }
void ElementText::SetText(const String& text) {
  Internal().text = text;
  // Placeholders in the text are shown as written until the next binding walk replaces them.
  Internal().shown_text = text;
  MarkDirty(this);
}

// --- documents ----------------------------------------------------------------

ElementDocument::ElementDocument(Context* context) : Element("body") {
  auto& d = Internal();
  d.is_document = true;
  // A document is its own owner, so GetContext and MarkDirty work on it just as on its
  // descendants.
  d.document = this;
  d.doc = std::make_unique<DocumentState>();
  d.doc->context = context;
}

ElementDocument::~ElementDocument() = default;

// Does nothing without a context. A modal flag other than Modal or None leaves the current modal
// state unchanged.
void ElementDocument::Show(ModalFlag modal_flag, FocusFlag focus_flag, ScrollFlag) {
  auto& st = *Internal().doc;
  Context* context = st.context;
  if (!context) return;
  st.visible = true;
  if (modal_flag == ModalFlag::Modal) st.modal = true;
  else if (modal_flag == ModalFlag::None) st.modal = false;
  auto& order = context->Internal().show_order;
  // Removing before appending keeps each document in the list once. The end of the list is the
  // front position.
  order.erase(std::remove(order.begin(), order.end(), this), order.end());
  order.push_back(this);
  st.dirty = true;
  Element* focus = context->Internal().focus;
  bool focus_inside = focus && focus->GetOwnerDocument() == this;
  switch (focus_flag) {
    case FocusFlag::None: break;
    case FocusFlag::Document: TryFocus(this, false, false); break;
    // Keeps a focus that already lies within this document and otherwise focuses the document.
    case FocusFlag::Keep:
      if (!focus_inside) TryFocus(this, false, false);
      break;
    case FocusFlag::Auto: {
      Element* autofocus = nullptr;
      std::vector<Element*> stack{this};
      while (!stack.empty() && !autofocus) {
        Element* e = stack.back();
        stack.pop_back();
        if (e != this && e->HasAttribute("autofocus")) autofocus = e;
        auto& ch = e->Internal().children;
        // Children are pushed in reverse so that the first child is popped first. The search then
        // runs in document order and finds the first autofocus element.
        for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(it->get());
      }
      // The document is the fallback when there is no autofocus element or it refuses the focus,
      // and then only if the focus isn't already inside.
      if (!(autofocus && TryFocus(autofocus, false, true)) && !focus_inside) TryFocus(this, false, false);
      break;
    }
  }
}

void ElementDocument::PullToFront() {
  auto& st = *Internal().doc;
  // A hidden document isn't in show_order and must not get in through this call.
  if (!st.visible || !st.context) return;
  auto& order = st.context->Internal().show_order;
  order.erase(std::remove(order.begin(), order.end(), this), order.end());
  order.push_back(this);
}

// Leaves the document owned by its context, so it can be shown again. The modal flag is kept too,
// and IsModal ignores it while the document is hidden.
void ElementDocument::Hide() {
  auto& st = *Internal().doc;
  if (!st.visible) return;
  st.visible = false;
  st.dirty = true;
  if (Context* context = st.context) {
    auto& cd = context->Internal();
    cd.show_order.erase(std::remove(cd.show_order.begin(), cd.show_order.end(), this), cd.show_order.end());
    ForgetSubtree(context, this);
  }
}

void ElementDocument::Close() {
  auto& st = *Internal().doc;
  Context* context = st.context;
  Hide();
  if (!context) return;
  auto& cd = context->Internal();
  // Repeated here because Hide returns early for a document that isn't visible and then forgets
  // nothing.
  ForgetSubtree(context, this);
  for (auto it = cd.documents.begin(); it != cd.documents.end(); ++it)
    if (it->get() == this) {
      // Moving the owner to closed keeps this object alive after the call, so a document can close
      // itself from one of its own event handlers.
      cd.closed.push_back(std::move(*it));
      cd.documents.erase(it);
      break;
    }
}

bool ElementDocument::IsModal() const { return Internal().doc->modal && Internal().doc->visible; }
const String& ElementDocument::GetTitle() const { return Internal().doc->title; }
void ElementDocument::SetTitle(const String& title) { Internal().doc->title = title; }
const String& ElementDocument::GetSourceURL() const { return Internal().doc->source; }
// The new element has no parent or document until it is inserted, and the caller owns it until
// then.
ElementPtr ElementDocument::CreateElement(const String& name) { return std::make_unique<Element>(name); }
ElementPtr ElementDocument::CreateTextNode(const String& text) {
  auto node = std::make_unique<ElementText>();
  node->SetText(text);
  return node;
}

// Does nothing while the document is clean, so callers can ask for an up-to-date layout freely.
// Styles come first because the layout is built from them.
void ElementDocument::UpdateDocument() {
  auto& st = *Internal().doc;
  if (!st.dirty) return;
  UpdateDocumentStyle(this);
  LayoutDocument(this);
  st.dirty = false;
}

}  // namespace Rml
