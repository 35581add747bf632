// The context: documents, update and render, and input: hover, focus,
// clicks, wheel scrolling, keys and keyboard navigation.
#include <algorithm>

#include "data_model.h"
#include "internal.h"
#include "markup.h"
#include "style_values.h"

namespace Rml {
using namespace detail;

namespace detail {

namespace {

// Climbs the parent links from e, so the cost grows with depth and not with the size of the
// subtree. The root counts as part of its own subtree, and a null e gives false.
bool InSubtree(const Element* e, const Element* root) {
  for (; e; e = e->Internal().parent)
    if (e == root) return true;
  return false;
}

// Styles in pre-order: an element is computed before its children, because each child takes the
// address of its parent's finished style. UpdateDocumentStyle starts it at the document with a
// null parent.
void StyleTree(Element* e, const ComputedStyle* parent, float dp, Vector2i viewport, float root_font, int depth) {
  ComputeStyle(e, parent, dp, viewport, root_font);
  // An element one level past kMaxNesting is still styled, but its children and scroll bar are
  // not. DocumentOrder and HitElement stop at the same limit and leave that element out
  // altogether.
  if (depth > kMaxNesting) return;
  auto& d = e->Internal();
  const ComputedStyle& s = d.style;
  for (auto& c : d.children) StyleTree(c.get(), &s, dp, viewport, root_font, depth + 1);
  // A vertical scroll bar (scrollbarvertical > slidertrack > sliderbar) for
  // elements that scroll; styled by the sheets like any element.
  bool wants_bar = !d.is_text && s.display != Display::None &&
                   (s.overflow_y == Overflow::Auto || s.overflow_y == Overflow::Scroll);
  // The bar is built once and kept across restyles until the element stops scrolling. It is
  // assembled from the inside out, and the raw parent pointers stay valid because moving a
  // unique_ptr does not move the element. It is held in d.scrollbar and not in children, so
  // DocumentOrder and PaintOrder do not see it.
  if (wants_bar && d.scrollbar.empty()) {
    auto bar = std::make_unique<Element>("scrollbarvertical");
    auto track = std::make_unique<Element>("slidertrack");
    auto slider = std::make_unique<Element>("sliderbar");
    for (Element* x : {bar.get(), track.get(), slider.get()}) x->Internal().document = d.document;
    slider->Internal().parent = track.get();
    track->Internal().children.push_back(std::move(slider));
    track->Internal().parent = bar.get();
    bar->Internal().children.push_back(std::move(track));
    bar->Internal().parent = e;
    d.scrollbar.push_back(std::move(bar));
  } else if (!wants_bar && !d.scrollbar.empty()) {
    // Paint data has to be released while the bar still exists, since clear() destroys it.
    for (auto& bar : d.scrollbar) ReleasePaint(bar.get());
    d.scrollbar.clear();
  }
  // The bar inherits from the element it scrolls, just as a child would. This runs after the block
  // above, so a bar made in this pass is styled in the same pass.
  for (auto& bar : d.scrollbar) StyleTree(bar.get(), &s, dp, viewport, root_font, depth + 1);
}

// Reads the computed style, so the result is only as fresh as the last style pass; NextInOrder
// restyles a dirty document before calling it.
bool Focusable(Element* e) {
  auto& d = e->Internal();
  return !d.is_text && IsDisplayed(e) && d.style.visible && !d.style.focus_none && !e->HasAttribute("disabled");
}

// Collects the subtree in pre-order, which is the order keyboard navigation follows. Text nodes
// are collected too, so the caller has to filter them out.
void DocumentOrder(Element* e, std::vector<Element*>& out, int depth) {
  if (depth > kMaxNesting) return;
  out.push_back(e);
  for (auto& c : e->Internal().children) DocumentOrder(c.get(), out, depth + 1);
}

// Modifier bits are reduced to 0 or 1, so a handler need not know the mask values: Ctrl with Shift
// gives ctrl_key 1, shift_key 1, alt_key 0 and meta_key 0.
Dictionary KeyParameters(Input::KeyIdentifier key, int mods) {
  return {{"key_identifier", Variant(int(key))},
          {"ctrl_key", Variant(int((mods & Input::KM_CTRL) != 0))},
          {"shift_key", Variant(int((mods & Input::KM_SHIFT) != 0))},
          {"alt_key", Variant(int((mods & Input::KM_ALT) != 0))},
          {"meta_key", Variant(int((mods & Input::KM_META) != 0))}};
}

// Children in paint order: negative z-index, in-flow, then positioned.
std::vector<Element*> PaintOrder(Element* e) {
  std::vector<Element*> out;
  for (auto& c : e->Internal().children) out.push_back(c.get());
  // The key is a pair of group and z-index. Children with z-index -1, unpositioned, positioned
  // auto and positioned 5 get (0,-1), (1,0), (2,0) and (2,5). A z-index on an unpositioned child
  // has no effect.
  auto key = [](Element* c) {
    auto& s = c->Internal().style;
    if (c->Internal().is_text || !s.IsPositioned()) return std::pair<int, int>(1, 0);
    int z = s.z_auto ? 0 : s.z_index;
    return std::pair<int, int>(z < 0 ? 0 : 2, z);
  };
  // The sort must be stable: siblings with equal keys keep document order, so the later one paints
  // on top.
  std::stable_sort(out.begin(), out.end(), [&](Element* a, Element* b) { return key(a) < key(b); });
  return out;
}

// Finds the topmost element at a point by going through the paint order backwards. Boxes are
// half-open: a border box at x 10 with width 20 covers 10 up to but not including 30, so two
// adjoining boxes do not both claim the shared edge.
Element* HitElement(Element* e, float x, float y, int depth) {
  auto& d = e->Internal();
  if (d.is_text || d.style.display == Display::None || depth > kMaxNesting) return nullptr;
  auto& b = d.box;
  bool inside = x >= b.abs_x && y >= b.abs_y && x < b.abs_x + b.BorderWidth() && y < b.abs_y + b.BorderHeight();
  // Without clipping the search goes on even when the point is outside, because children may
  // overflow their parent's box.
  if (d.style.Clips() && !inside) return nullptr;
  auto order = PaintOrder(e);
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (Element* hit = HitElement(*it, x, y, depth + 1)) return hit;
  // Pointer events and visibility are tested after the children, so an element that ignores the
  // pointer can still contain one that takes it.
  if (inside && d.style.pointer_events && d.style.visible) return e;
  return nullptr;
}

}  // namespace

// Shares the order used by hit testing with other files. Both must agree, or the element drawn on
// top would not be the one that is hit.
std::vector<Element*> PaintOrderOf(Element* e) { return PaintOrder(e); }

// Restyles the whole tree from the document down. The root font size is 12 units scaled by the
// pixel ratio, so a ratio of 2 gives 24. A document without a context is left as it is.
void UpdateDocumentStyle(ElementDocument* document) {
  Context* context = document->GetContext();
  if (!context) return;
  auto& cd = context->Internal();
  StyleTree(document, nullptr, cd.dp_ratio, cd.dimensions, 12 * cd.dp_ratio, 0);
}

// Drops the context's raw hover, focus and active pointers into a subtree, so that none is left
// dangling when the subtree goes away. It sends no mouseout or blur events.
void ForgetSubtree(Context* context, Element* root) {
  auto& cd = context->Internal();
  if (cd.hover && InSubtree(cd.hover, root)) {
    for (Element* e : cd.hover_chain)
      if (InSubtree(e, root)) e->Internal().hover = false;
    cd.hover_chain.erase(std::remove_if(cd.hover_chain.begin(), cd.hover_chain.end(),
                                        [&](Element* e) { return InSubtree(e, root); }),
                         cd.hover_chain.end());
    // The chain runs from the hovered element up to its root, so the front of what remains is the
    // nearest surviving ancestor. With button, panel, document in the chain, forgetting the panel
    // leaves the document hovered.
    cd.hover = cd.hover_chain.empty() ? nullptr : cd.hover_chain.front();
  }
  if (cd.focus && InSubtree(cd.focus, root)) {
    cd.focus->Internal().focus = false;
    cd.focus = nullptr;
    ElementDocument* doc = root->Internal().document;
    // Focus falls back to the owning document, unless that document is itself being forgotten or
    // is not visible; then nothing has focus.
    if (doc && doc != root && doc->Internal().doc && doc->Internal().doc->visible) {
      cd.focus = doc;
      doc->Internal().focus = true;
    }
  }
  if (cd.active && InSubtree(cd.active, root)) {
    cd.active->Internal().active = false;
    cd.active = nullptr;
  }
}

// Moves focus and returns whether the element was accepted. With check false the tests for
// display, focus style and the disabled attribute are skipped, which lets a document take focus as
// a last resort.
bool TryFocus(Element* e, bool focus_visible, bool check) {
  if (!e || e->Internal().is_text) return false;
  Context* context = e->GetContext();
  if (!context) return false;
  ElementDocument* doc = e->GetOwnerDocument();
  if (check) {
    // The tests below read the computed style, so a pending restyle has to be done first.
    if (doc->Internal().doc->dirty) UpdateDocumentStyle(doc);
    if (!IsDisplayed(e) || e->Internal().style.focus_none || e->HasAttribute("disabled")) return false;
  }
  auto& cd = context->Internal();
  Element* old = cd.focus;
  // Refocusing the same element can change how the focus is shown, but it sends no events.
  if (old == e) {
    if (e->Internal().focus_visible != focus_visible) {
      e->Internal().focus_visible = focus_visible;
      MarkDirty(e);
    }
    return true;
  }
  if (old) {
    old->Internal().focus = false;
    old->Internal().focus_visible = false;
    MarkDirty(old);
  }
  cd.focus = e;
  e->Internal().focus = true;
  e->Internal().focus_visible = focus_visible;
  MarkDirty(e);
  // Both elements are fully switched over before any handler runs, so a blur handler already sees
  // the new focus. If that handler moves focus elsewhere, the focus event is left out. Neither
  // event bubbles.
  if (old) Dispatch(old, "blur", {}, false);
  if (cd.focus == e) Dispatch(e, "focus", {{"focus_visible", Variant(focus_visible)}}, false);
  return true;
}

// Sends an event down from the root to the target and, if it bubbles, back up. The result is false
// when a handler stopped propagation or the target is null; callers use it to decide whether their
// default action runs.
bool Dispatch(Element* target, const String& type, Dictionary parameters, bool bubbles) {
  if (!target) return false;
  std::vector<Element*> path;
  // The route is fixed before the first handler runs, so moving elements during the event does not
  // change who is visited.
  for (Element* e = target; e; e = e->Internal().parent) path.push_back(e);
  std::reverse(path.begin(), path.end());
  Event event(target, type, std::move(parameters), bubbles);
  // Runs one element's listeners for one phase. The two flags choose between capturing and
  // bubbling listeners; at the target both are set, so both kinds run in the order they are
  // listed.
  auto call = [&](Element* element, EventPhase phase, bool capture, bool bubble) {
    event.SetCurrent(element, phase);
    // Handlers may add or remove listeners, so the loop runs over a copy. Listeners added
    // meanwhile wait for the next event, and those removed meanwhile are caught by the check
    // against the live list.
    auto entries = element->Internal().listeners;
    for (auto& entry : entries) {
      if (entry.type != type || (entry.capture ? !capture : !bubble)) continue;
      EventListener* listener = entry.listener.get();
      if (!listener) continue;
      auto& live = element->Internal().listeners;
      bool still_added = std::any_of(live.begin(), live.end(), [&](const ListenerEntry& l) {
        return l.listener == entry.listener && l.type == entry.type && l.capture == entry.capture;
      });
      if (!still_added) continue;
      listener->ProcessEvent(event);
      if (event.IsImmediatePropagationStopped()) return;
    }
    // Data-model events run after the element's own listeners, and an immediate stop above skips
    // them.
    if (phase != EventPhase::Capture) RunDataEvent(element, event);
  };
  // The bound leaves out the last entry, which is the target and gets its own phase below.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    call(path[i], EventPhase::Capture, true, false);
    if (!event.IsPropagating()) return false;
  }
  call(target, EventPhase::Target, true, true);
  if (!event.IsPropagating()) return false;
  // The decrement in the loop condition makes the first index the target's parent: with three
  // entries on the path, indices 1 and then 0 are visited.
  if (bubbles)
    for (size_t i = path.size() - 1; i-- > 0;) {
      call(path[i], EventPhase::Bubble, false, true);
      if (!event.IsPropagating()) return false;
    }
  return true;
}

}  // namespace detail

Event::Event(Element* target, String type, Dictionary parameters, bool bubbles)
    : target_(target), type_(std::move(type)), parameters_(std::move(parameters)), bubbles_(bubbles) {}

// --- Context ------------------------------------------------------------------

Context::Context(const String& name, Vector2i dimensions, RenderInterface* render_interface)
    : data_(std::make_unique<ContextData>()) {
  data_->self = this;
  data_->name = name;
  data_->dimensions = dimensions;
  data_->render_interface = render_interface;
}

Context::~Context() {
  // Raw pointers into the trees are dropped before the trees are destroyed, and the documents go
  // before the models their elements were bound to.
  data_->hover = data_->focus = data_->active = nullptr;
  data_->hover_chain.clear();
  data_->removed.clear();
  data_->closed.clear();
  data_->documents.clear();
  data_->models.clear();
}

const String& Context::GetName() const { return data_->name; }

void Context::SetDimensions(Vector2i dimensions) {
  // An unchanged size returns early and so avoids restyling every document.
  if (dimensions == data_->dimensions) return;
  data_->dimensions = dimensions;
  for (auto& d : data_->documents) d->Internal().doc->dirty = true;
}

Vector2i Context::GetDimensions() const { return data_->dimensions; }

void Context::SetDensityIndependentPixelRatio(float ratio) {
  // Written as a negated comparison so that NaN is rejected together with zero and negative
  // ratios.
  if (!(ratio > 0) || ratio == data_->dp_ratio) return;
  data_->dp_ratio = ratio;
  for (auto& d : data_->documents) d->Internal().doc->dirty = true;
}

float Context::GetDensityIndependentPixelRatio() const { return data_->dp_ratio; }

// Loads, parses and binds a document. The context owns the result and the caller gets a borrowed
// pointer; null means there is no file interface or the file could not be read.
ElementDocument* Context::LoadDocument(const String& document_path) {
  FileInterface* files = Globals().file_interface;
  if (!files) return nullptr;
  String text;
  if (!files->LoadFile(document_path, text)) {
    System().LogMessage(Log::LT_WARNING, "Could not load the document " + document_path);
    return nullptr;
  }
  auto document = std::make_unique<ElementDocument>(this);
  document->Internal().doc->source = document_path;
  ParseDocument(document.get(), text, document_path);
  ElementDocument* raw = document.get();
  data_->documents.push_back(std::move(document));
  // Bindings are applied before the first update, so the first layout already contains the model's
  // values.
  ApplyDataBindings(raw, true);
  raw->UpdateDocument();
  return raw;
}

int Context::GetNumDocuments() const { return int(data_->documents.size()); }
ElementDocument* Context::GetDocument(int index) {
  if (index < 0 || size_t(index) >= data_->documents.size()) return nullptr;
  return data_->documents[size_t(index)].get();
}

// Brings the documents up to date in a fixed order: model changes are written into the elements
// first, then styles and layout follow.
bool Context::Update() {
  data_->removed.clear();
  data_->closed.clear();
  bool dirty_models = false;
  for (auto& [name, model] : data_->models) dirty_models |= model->IsDirty();
  if (dirty_models) {
    for (auto& d : data_->documents) ApplyDataBindings(d.get(), false);
    // Models are cleaned after every document has been through its bindings; cleaning earlier
    // would hide the change from later documents.
    for (auto& [name, model] : data_->models) model->Clean();
  }
  for (auto& d : data_->documents) d->UpdateDocument();
  return true;
}

bool Context::Render() {
  RenderInterface* ri = data_->render_interface;
  if (!ri) return false;
  // Iterates over a copy, so a change to the show order during the loop cannot invalidate it.
  for (ElementDocument* d : std::vector<ElementDocument*>(data_->show_order)) {
    // Changes made since the last Update are brought in here, so painting does not use an outdated
    // layout.
    d->UpdateDocument();
    PaintDocument(d);
  }
  return true;
}

namespace {

ElementDocument* TopModal(ContextData& cd) {
  for (auto it = cd.show_order.rbegin(); it != cd.show_order.rend(); ++it)
    if ((*it)->IsModal()) return *it;
  return nullptr;
}

Element* HitTest(ContextData& cd, int x, int y) {
  ElementDocument* modal = TopModal(cd);
  for (auto it = cd.show_order.rbegin(); it != cd.show_order.rend(); ++it) {
    // While a modal document is shown the others are passed over, so a point outside it hits
    // nothing even if another document lies there.
    if (modal && *it != modal) continue;
    if (Element* hit = HitElement(*it, float(x), float(y), 0)) return hit;
  }
  return nullptr;
}

// Compares the old and new ancestor chains and touches just the differences. Moving between two
// buttons in one panel changes the buttons, while the panel keeps its hover flag and is not
// restyled.
void SetHover(ContextData& cd, Element* hover) {
  Element* old = cd.hover;
  if (old == hover) return;
  std::vector<Element*> chain;
  for (Element* e = hover; e; e = e->Internal().parent) chain.push_back(e);
  for (Element* e : cd.hover_chain)
    if (std::find(chain.begin(), chain.end(), e) == chain.end()) {
      e->Internal().hover = false;
      MarkDirty(e);
    }
  for (Element* e : chain)
    if (!e->Internal().hover) {
      e->Internal().hover = true;
      MarkDirty(e);
    }
  cd.hover_chain = chain;
  cd.hover = hover;
  if (old) Dispatch(old, "mouseout", {}, true);
  // A mouseout handler may have changed the hover, in which case mouseover for this element would
  // be out of date.
  if (hover && cd.hover == hover) Dispatch(hover, "mouseover", {}, true);
}

// Picks the receiver of a key: a modal document takes it unless focus is already inside that
// document, then comes the focused element, then the document last in the show order.
Element* KeyTarget(ContextData& cd) {
  ElementDocument* modal = TopModal(cd);
  Element* focus = cd.focus;
  if (modal && (!focus || focus->GetOwnerDocument() != modal)) return modal;
  if (focus) return focus;
  return cd.show_order.empty() ? nullptr : cd.show_order.back();
}

// Searches from the given element towards one end of the document and does not wrap round, so the
// last candidate going forward has no successor and gives null.
Element* NextInOrder(Element* from, bool forward, bool need_tab_index) {
  ElementDocument* doc = from->GetOwnerDocument();
  if (!doc) return nullptr;
  if (doc->Internal().doc->dirty) UpdateDocumentStyle(doc);
  std::vector<Element*> order;
  DocumentOrder(doc, order, 0);
  auto it = std::find(order.begin(), order.end(), from);
  if (it == order.end()) return nullptr;
  auto candidate = [&](Element* e) {
    return e != from && e != doc && Focusable(e) && (!need_tab_index || e->Internal().style.tab_index_auto);
  };
  if (forward) {
    for (auto j = it + 1; j != order.end(); ++j)
      if (candidate(*j)) return *j;
  } else {
    // Stepping back before the test skips the starting element and still reaches the first entry.
    for (auto j = it; j != order.begin();) {
      --j;
      if (candidate(*j)) return *j;
    }
  }
  return nullptr;
}

}  // namespace

// Returns true when no element is under the pointer, meaning the input is free for the
// application. The other mouse methods use the same convention.
bool Context::ProcessMouseMove(int x, int y, int) {
  data_->mouse = {x, y};
  // Layout must be current before the hit test, or the boxes compared with the pointer would be
  // old ones.
  for (auto& d : data_->documents) d->UpdateDocument();
  SetHover(*data_, HitTest(*data_, x, y));
  if (data_->hover)
    Dispatch(data_->hover, "mousemove", {{"mouse_x", Variant(x)}, {"mouse_y", Variant(y)}}, true);
  return data_->hover == nullptr;
}

bool Context::ProcessMouseButtonDown(int button, int mods) {
  Element* target = data_->hover;
  if (!target) return true;
  if (button == 0) {
    data_->active = target;
    target->Internal().active = true;
    MarkDirty(target);
    Element* focus_target = target;
    // Climbs to the nearest ancestor that can be tabbed to, or the document: pressing on a label
    // inside a button focuses the button.
    while (focus_target && !focus_target->Internal().is_document && !focus_target->Internal().style.tab_index_auto)
      focus_target = focus_target->Internal().parent;
    // If that element refuses, for example because it is disabled, the document takes focus
    // without the checks.
    if (focus_target && !TryFocus(focus_target, false, true)) TryFocus(target->GetOwnerDocument(), false, false);
  }
  Dispatch(target, "mousedown",
           {{"button", Variant(button)}, {"mouse_x", Variant(data_->mouse.x)}, {"mouse_y", Variant(data_->mouse.y)},
            {"ctrl_key", Variant(int((mods & Input::KM_CTRL) != 0))}},
           true);
  return false;
}

bool Context::ProcessMouseButtonUp(int button, int) {
  Element* target = data_->hover;
  Element* pressed = data_->active;
  if (button == 0 && pressed) {
    // The pressed state ends even when the pointer has left every element, so nothing stays active
    // after the release.
    pressed->Internal().active = false;
    MarkDirty(pressed);
    data_->active = nullptr;
  }
  if (!target) return true;
  Dispatch(target, "mouseup", {{"button", Variant(button)}}, true);
  // A click needs the release to land on the pressed element or inside it. Pressing a button's
  // frame and releasing on its label clicks; pressing the label and releasing on the frame does
  // not. A mouseup handler that changes the hover also cancels it.
  if (button == 0 && pressed && data_->hover == target && InSubtree(target, pressed))
    Dispatch(target, "click", {{"button", Variant(button)}}, true);
  return false;
}

bool Context::ProcessMouseWheel(Vector2f delta, int) {
  Element* target = data_->hover;
  if (!target) return true;
  bool go_on = Dispatch(target, "mousescroll", {{"wheel_delta_x", Variant(delta.x)}, {"wheel_delta_y", Variant(delta.y)}}, true);
  if (!go_on) return false;
  // One wheel unit scrolls 40 pixels times the pixel ratio, so 80 at a ratio of 2.
  float step = 40.f * data_->dp_ratio;
  for (Element* e = target; e; e = e->Internal().parent) {
    auto& d = e->Internal();
    if (d.is_text) continue;
    // The furthest offset is the content height less the visible padding box: 500 of content in a
    // box of 200 scrolls from 0 to 300.
    float max_y = d.box.content_height - d.box.PaddingHeight();
    bool scrolls = d.style.overflow_y == Overflow::Auto || d.style.overflow_y == Overflow::Scroll;
    if (!scrolls || max_y <= 0.5f || delta.y == 0) continue;
    float next = std::clamp(d.scroll_y + delta.y * step, 0.f, max_y);
    // An element already at its end passes the wheel on to the next scrolling ancestor.
    if (next == d.scroll_y) continue;
    d.scroll_y = next;
    MarkDirty(e);
    return false;
  }
  return false;
}

// Offers the key to handlers first and then performs the built-in navigation. Returns false when
// the key was used or a handler stopped it.
bool Context::ProcessKeyDown(Input::KeyIdentifier key, int mods) {
  Element* target = KeyTarget(*data_);
  if (!target) return true;
  if (!Dispatch(target, "keydown", KeyParameters(key, mods), true)) return false;
  Element* focus = data_->focus;
  // Built-in actions need the target to still be the focused element, so they are skipped when a
  // handler moved the focus or the key went to a document by default.
  if (!focus || focus != target) return true;
  using namespace Input;
  if (key == KI_TAB) {
    if (Element* next = NextInOrder(focus, !(mods & KM_SHIFT), true)) {
      TryFocus(next, true, true);
      return false;
    }
    return true;
  }
  // The numbers index the style's nav array: up 0, down 1, left 2, right 3. Up and left go
  // backwards in document order, down and right forwards; positions on screen play no part.
  int dir = key == KI_UP ? 0 : key == KI_DOWN ? 1 : key == KI_LEFT ? 2 : key == KI_RIGHT ? 3 : -1;
  if (dir >= 0) {
    // A direction with a nav value other than Auto moves nothing here and the key is reported as
    // unused.
    if (focus->Internal().style.nav[size_t(dir)] != Nav::Auto) return true;
    if (Element* next = NextInOrder(focus, dir == 1 || dir == 3, true)) {
      TryFocus(next, true, true);
      return false;
    }
    return true;
  }
  // Return acts as a click with button 0 on the focused element, so click handlers serve mouse and
  // keyboard alike.
  if ((key == KI_RETURN || key == KI_NUMPADENTER) && !focus->Internal().is_document) {
    Dispatch(focus, "click", {{"button", Variant(0)}}, true);
    return false;
  }
  return true;
}

bool Context::ProcessKeyUp(Input::KeyIdentifier key, int mods) {
  Element* target = KeyTarget(*data_);
  if (!target) return true;
  return Dispatch(target, "keyup", KeyParameters(key, mods), true);
}

Element* Context::GetHoverElement() { return data_->hover; }
Element* Context::GetFocusElement() { return data_->focus; }

DataModelConstructor Context::CreateDataModel(const String& name) {
  // An empty or taken name gives a default-constructed constructor and leaves an existing model
  // untouched.
  if (name.empty() || data_->models.count(name)) return DataModelConstructor();
  auto model = std::make_unique<DataModel>(this, name);
  DataModel* raw = model.get();
  data_->models[name] = std::move(model);
  return DataModelConstructor(raw);
}

DataModelConstructor Context::GetDataModel(const String& name) {
  auto it = data_->models.find(name);
  return it == data_->models.end() ? DataModelConstructor() : DataModelConstructor(it->second.get());
}

bool Context::RemoveDataModel(const String& name) { return data_->models.erase(name) != 0; }

}  // namespace Rml
