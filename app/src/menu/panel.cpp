/*
 * Builds the panel's document from a list of rows and turns its events into calls of the rows'
 * callbacks. Opening loads the document, creates tabs and rows, attaches the listeners, lays
 * everything out and sets the focus; a focus event then fills the detail column. Event handling
 * stores the action it finds in one pending slot, which is emptied by a separate call, because an
 * action may close or rebuild the panel whose elements are still handling the event. Elements
 * refer to rows by their position, so the rows must stay unchanged while the document is open.
 */
#include "menu/panel.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "menu/texts.h"

namespace quenmark::menu {
namespace {

using Rml::StringUtilities::EncodeRml;

constexpr std::array<const char*, 4> kDocumentEvents = {"click", "keydown", "mouseover", "mousedown"};

std::string Dp(float value) { return fmt::format("{:.3f}dp", value); }

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, since it would match at every step
  // without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Arrow(const char* side) {
  return std::string("<span class='key-arrow ") + side +
         "'><span class='shaft'/><span class='tip-a'/><span class='tip-b'/></span>";
}

// A count of zero is treated as one, which avoids a division by zero and gives tab 0 for a panel
// without tabs. Callers add the count beforehand to keep the value from going negative.
int32_t Wrap(int32_t value, int32_t count) {
  const int32_t n = std::max(count, 1);
  return value % n;
}

// Climbs from the innermost element to the nearest one that means something to the panel. An arrow
// inside a row is therefore found before the row itself, and the row has to be looked up from
// there. The document counts as a hit too, so keys such as Escape work while no row has the focus.
Rml::Element* HitElement(Rml::Element* element) {
  for (; element; element = element->GetParentNode()) {
    if (element->HasAttribute("row") || element->HasAttribute("tab") || element->HasAttribute("choice") ||
        element->HasAttribute("adjust") || element->GetId() == "panel-close" ||
        element == element->GetOwnerDocument()) {
      return element;
    }
  }
  return nullptr;
}

}  // namespace

std::string HintMarkup(const std::string& text) {
  // Escaping comes first; done afterwards, it would also escape the angle brackets of the arrow
  // markup.
  return ReplaceAll(ReplaceAll(EncodeRml(text), "←", Arrow("left")), "→", Arrow("right"));
}

std::function<void()> Panel::TabAction(int32_t tab) const {
  // A copy of the tab callback: running it usually rebuilds the panel.
  return [callback = on_tab_, tab] {
    if (callback) callback(tab);
  };
}

// Focus events do not bubble in RmlUi, so each row needs its own listener, while the other events
// are caught at the document. Adding requires the row elements to exist already, and removing
// requires the same rows that were added, so closing detaches before it clears them.
void Panel::Listen(bool add) {
  for (const char* event : kDocumentEvents) {
    if (add) {
      document_->AddEventListener(event, this);
    } else {
      document_->RemoveEventListener(event, this);
    }
  }
  for (const PanelRow& row : rows_) {
    if (Rml::Element* element = document_->GetElementById(row.key)) {
      if (add) {
        element->AddEventListener("focus", this);
      } else {
        element->RemoveEventListener("focus", this);
      }
    }
  }
}

bool Panel::Open(Rml::Context* context, const std::string& title, const std::vector<std::string>& tabs,
                 int32_t selected_tab, std::vector<PanelRow> rows, std::function<void(int32_t)> on_tab,
                 std::function<void()> on_close, const std::string& focus_key, bool over_setup) {
  // Closing leaves the focused key as it was, so a caller can hand that key back in to reopen the
  // panel on the same row. If the load below fails, the panel simply stays closed.
  Close();
  if (!context) return false;
  document_ = context->LoadDocument("panel.rml");
  if (!document_) return false;
  rows_ = std::move(rows);
  on_tab_ = std::move(on_tab);
  on_close_ = std::move(on_close);
  selected_tab_ = selected_tab;
  tab_count_ = static_cast<int32_t>(tabs.size());

  if (Rml::Element* element = document_->GetElementById("panel-title")) element->SetInnerRML(EncodeRml(title));
  document_->SetClass("dim", true);
  document_->SetClass("setup", over_setup);
  document_->SetClass("untabbed", tabs.empty());

  if (Rml::Element* strip = document_->GetElementById("tabs")) {
    for (int32_t i = 0; i < tab_count_; ++i) {
      Rml::ElementPtr tab = document_->CreateElement("button");
      tab->SetAttribute("tab", i);
      tab->SetClass("tab", true);
      tab->SetInnerRML("<div class='tab-plate'/><span class='tab-label'>" + EncodeRml(tabs[size_t(i)]) + "</span>");
      tab->SetClass("selected", i == selected_tab_);
      strip->AppendChild(std::move(tab));
    }
  }

  if (Rml::Element* options = document_->GetElementById("options")) {
    std::string last_heading;
    for (size_t i = 0; i < rows_.size(); ++i) {
      const PanelRow& row = rows_[i];
      // A heading appears only where a non-empty section differs from the last one shown. Sections
      // "A", "" and "A" give a single heading, and the row in the middle sits under it.
      if (!row.section.empty() && row.section != last_heading) {
        Rml::ElementPtr heading = document_->CreateElement("div");
        heading->SetClass("group", true);
        heading->SetInnerRML("<span class='group-title'>" + EncodeRml(row.section) +
                             "</span><div class='group-rule'/>");
        options->AppendChild(std::move(heading));
        last_heading = row.section;
      }
      Rml::ElementPtr element = document_->CreateElement("button");
      element->SetId(row.key);
      element->SetClass("row", true);
      element->SetAttribute("row", static_cast<int>(i));
      element->SetClass("modified", row.changed);
      element->SetClass("centered", row.centered);
      element->SetClass("good", row.good);
      // Kept as an attribute besides the class because the layout reads it back to choose the
      // width of the name.
      element->SetAttribute("centered", row.centered);
      element->SetClass("adjustable", !row.choices.empty());
      // The layout finds the name as child 0 and the value as child 1, so the order of these two
      // blocks matters.
      std::string markup = "<div class='row-name'><span class='row-label'>" + EncodeRml(row.label) + "</span>";
      if (row.restart) markup += "<span class='restart'>" + EncodeRml(TextForKey("restart")) + "</span>";
      markup += "</div><div class='value'><span class='adjust left' adjust='-1'>‹</span><span class='current'>";
      if (row.changed) markup += "• ";
      markup += EncodeRml(row.value) + "</span><span class='adjust right' adjust='1'>›</span></div>";
      element->SetInnerRML(markup);
      options->AppendChild(std::move(element));
    }
  }
  Listen(true);

  const Rml::Vector2i size = context->GetDimensions();
  Layout(size.x, size.y, context->GetDensityIndependentPixelRatio());
  ShowHints(pad_hints_);
  document_->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document);

  // Without a requested key the first row takes the focus. A key that matches no element leaves
  // the focus on the document, and the detail column still shows the first row because it is
  // filled beforehand.
  const std::string target_id = (!focus_key.empty() || rows_.empty()) ? focus_key : rows_.front().key;
  if (!rows_.empty()) ShowDetail(0, false);
  Rml::Element* target = target_id.empty() ? nullptr : document_->GetElementById(target_id);
  if (target && target != document_) target->Focus();
  return true;
}

void Panel::Close() {
  // The pointer refers to an element of the document about to go, so it must not outlast it.
  scroll_target_ = nullptr;
  if (!document_) return;
  Listen(false);
  document_->Close();
  document_ = nullptr;
  rows_.clear();
  on_tab_ = nullptr;
  on_close_ = nullptr;
  pending_ = nullptr;
}

void Panel::Layout(int32_t width, int32_t height, float dp_ratio) {
  if (!document_ || dp_ratio <= 0.0f) return;
  const float w = static_cast<float>(width) / dp_ratio;
  const float h = static_cast<float>(height) / dp_ratio;
  // Sizes are in dp, and the lower bound wins over the window size. A window of 1280 by 720 at
  // ratio 1 gives a panel 1040 wide and 586.667 high, a list part of about 573.3, rows of 536 and
  // choices of about 421.3.
  const float pw = std::max(std::min(w - 48.0f, 1040.0f), 360.0f);
  const float lw = pw * 0.55128205f;
  row_width_ = lw - 37.333f;
  choice_width_ = pw - lw - 45.333f;
  const float ph = std::max(std::min(h - 32.0f, 586.667f), 240.0f);
  auto set = [this](const char* id, const char* property, float value) {
    if (Rml::Element* element = document_->GetElementById(id)) element->SetProperty(property, Dp(value));
  };
  set("panel", "width", pw);
  set("panel", "height", ph);
  set("panel", "left", (w - pw) * 0.5f);
  set("panel", "top", (h - ph) * 0.5f);
  set("options", "width", row_width_);
  set("options", "height", ph - 120.0f);
  set("detail", "left", 24.0f + lw - 1.333f);
  set("detail", "width", choice_width_);
  set("detail", "height", ph - 120.0f);
  set("divider", "left", lw - 1.333f);
  set("tab-background", "width", pw);
  if (Rml::Element* options = document_->GetElementById("options")) {
    for (int i = 0; i < options->GetNumChildren(); ++i) {
      Rml::Element* child = options->GetChild(i);
      child->SetProperty("width", Dp(row_width_));
      // Section headings share the list with the rows but have no name and value blocks, so they
      // get only the full width.
      if (!child->HasAttribute("row")) continue;
      const bool centered = child->GetAttribute<bool>("centered", false);
      if (Rml::Element* name = child->GetChild(0)) {
        name->SetProperty("width", Dp(centered ? row_width_ - 6.667f : row_width_ - 0.4f * row_width_ - 46.667f));
      }
      if (Rml::Element* value = child->GetChild(1)) value->SetProperty("width", Dp(0.4f * row_width_));
    }
  }
  if (Rml::Element* tabs = document_->GetElementById("tabs")) {
    constexpr float kFiveTabs[5] = {80.0f, 80.0f, 126.667f, 126.667f, 120.0f};
    // Tabs keep their full minimum width from a panel width of 690 dp up and shrink below that: at
    // 360 dp the scale is 0.45, so a 72 dp tab becomes 32.4 dp.
    const float scale = std::min((pw - 90.0f) / 600.0f, 1.0f);
    const int count = tabs->GetNumChildren();
    for (int i = 0; i < count; ++i) {
      const float t = count == 5 ? kFiveTabs[i] : 72.0f;
      tabs->GetChild(i)->SetProperty("min-width", Dp(scale * t));
    }
  }
}

void Panel::ShowHints(bool pad) {
  // Stored even with no document open, so that the next panel starts with the right kind of hints.
  pad_hints_ = pad;
  if (!document_) return;
  // A single row with a secondary action is enough to select the mapping hints, whatever the
  // number of tabs.
  const bool mapping = std::any_of(rows_.begin(), rows_.end(), [](const PanelRow& r) { return bool(r.on_secondary); });
  const char* key = mapping           ? (pad ? "mapping-pad-hints" : "mapping-key-hints")
                    : tab_count_ == 5 ? (pad ? "panel-pad-hints" : "panel-key-hints")
                                      : (pad ? "list-pad-hints" : "list-key-hints");
  if (Rml::Element* footer = document_->GetElementById("footer")) footer->SetInnerRML(HintMarkup(TextForKey(key)));
}

void Panel::ShowDetail(int32_t index, bool with_choices) {
  // Replacing the detail markup below destroys the old choice buttons, one of which may be the
  // stored scroll target.
  scroll_target_ = nullptr;
  if (!document_ || index < 0 || static_cast<size_t>(index) >= rows_.size()) return;
  Rml::Element* detail = document_->GetElementById("detail");
  if (!detail) return;
  const PanelRow& row = rows_[size_t(index)];
  detail->SetInnerRML("<h2>" + EncodeRml(row.label) + "</h2><p>" + EncodeRml(row.help) + "</p>");
  if (!with_choices) return;
  Rml::Element* chosen = nullptr;
  for (size_t c = 0; c < row.choices.size(); ++c) {
    Rml::ElementPtr button = document_->CreateElement("button");
    const bool is_chosen = static_cast<int32_t>(c) == row.index;
    button->SetClass("choice", true);
    // A choice button lies outside its row, so it carries the row's position for the click handler
    // to find the callback.
    button->SetAttribute("choice-row", index);
    button->SetAttribute("choice", static_cast<int>(c));
    button->SetClass("chosen", is_chosen);
    button->SetProperty("width", Dp(choice_width_));
    button->SetInnerRML((is_chosen ? "• " : "") + EncodeRml(row.choices[c]));
    Rml::Element* added = detail->AppendChild(std::move(button));
    if (is_chosen) chosen = added;
  }
  if (chosen) {
    chosen->Focus();
    // The new button has no layout yet, so scrolling to it waits for a later call, once the
    // context has been updated.
    scroll_target_ = chosen;
  }
}

void Panel::RunPending() {
  // The slot is emptied before the action runs: an action that reopens the panel clears the slot,
  // and one queued meanwhile must survive until the next call.
  std::function<void()> action = std::move(pending_);
  pending_ = nullptr;
  if (action) action();
}

bool Panel::ApplyPendingScroll() {
  if (!scroll_target_) return false;
  Rml::Element* target = scroll_target_;
  scroll_target_ = nullptr;
  target->ScrollIntoView(Rml::ScrollIntoViewOptions(Rml::ScrollAlignment::Nearest, Rml::ScrollAlignment::Nearest,
                                                    Rml::ScrollBehavior::Instant, Rml::ScrollParentage::All));
  return true;
}

void Panel::ProcessEvent(Rml::Event& event) {
  Rml::Element* hit = HitElement(event.GetTargetElement());
  if (!hit) return;
  const Rml::String& type = event.GetType();
  const int32_t r = hit->GetAttribute<int>("row", -1);
  PanelRow* row = r >= 0 && static_cast<size_t>(r) < rows_.size() ? &rows_[size_t(r)] : nullptr;
  const int32_t row_count = static_cast<int32_t>(rows_.size());

  if (type == "mouseover") {
    // Focus follows the mouse, so keys act on the button under the pointer.
    if (hit->GetTagName() == "button") hit->Focus();
    return;
  }
  if (type == "mousedown") {
    // Button 1 is the right mouse button in RmlUi. A row without a secondary action stores an
    // empty function, which is skipped when the slot is run.
    if (row && event.GetParameter<int>("button", 0) == 1) pending_ = row->on_secondary;
    return;
  }
  if (type == "focus") {
    if (!row) return;
    focused_key_ = row->key;
    ShowDetail(r, false);
    hit->ScrollIntoView(Rml::ScrollIntoViewOptions(Rml::ScrollAlignment::Nearest, Rml::ScrollAlignment::Nearest,
                                                   Rml::ScrollBehavior::Instant, Rml::ScrollParentage::All));
    return;
  }
  if (type == "keydown") {
    const int key = event.GetParameter<int>("key_identifier", 0);
    switch (key) {
      case Rml::Input::KI_ESCAPE:
        pending_ = on_close_;
        event.StopPropagation();
        return;
      case Rml::Input::KI_DELETE:
        if (row && row->on_secondary) {
          pending_ = row->on_secondary;
          event.StopPropagation();
        }
        return;
      case Rml::Input::KI_HOME:
      case Rml::Input::KI_END:
        if (row_count > 0) {
          const PanelRow& target = key == Rml::Input::KI_HOME ? rows_.front() : rows_.back();
          if (Rml::Element* element = document_->GetElementById(target.key)) element->Focus();
          event.StopPropagation();
        }
        return;
      case Rml::Input::KI_PRIOR:
      case Rml::Input::KI_NEXT: {
        // Adding the count minus one steps back, and two more steps forward: with five tabs, next
        // from tab 4 gives 10 % 5 = 0 and previous from tab 0 gives 4.
        const int32_t tab = Wrap(selected_tab_ + tab_count_ - 1 + (key == Rml::Input::KI_NEXT ? 2 : 0), tab_count_);
        pending_ = TabAction(tab);
        event.StopPropagation();
        return;
      }
      case Rml::Input::KI_LEFT:
      case Rml::Input::KI_RIGHT: {
        // Returning without stopping the event leaves the arrow key to others when the row has
        // nothing to adjust.
        if (!row || !row->on_choice || row->choices.empty()) return;
        const int32_t n = static_cast<int32_t>(row->choices.size());
        // Wraps at both ends: with three choices, right from 2 gives 6 % 3 = 0 and left from 0
        // gives 2.
        const int32_t choice = (n + row->index - 1 + (key == Rml::Input::KI_RIGHT ? 2 : 0)) % n;
        pending_ = [callback = row->on_choice, choice] { callback(choice); };
        event.StopPropagation();
        return;
      }
      default:
        return;
    }
  }
  if (type != "click") return;
  if (hit->HasAttribute("adjust")) {
    // The hit is the arrow itself, which has no row attribute, so the row is sought among its
    // parents.
    Rml::Element* owner = hit;
    while (owner && !owner->HasAttribute("row")) owner = owner->GetParentNode();
    if (!owner) return;
    const int32_t owner_row = owner->GetAttribute<int>("row", -1);
    if (owner_row < 0 || owner_row >= row_count) return;
    PanelRow& adjusted = rows_[size_t(owner_row)];
    const int32_t n = static_cast<int32_t>(adjusted.choices.size());
    if (!adjusted.on_choice || n == 0) return;
    const int32_t step = hit->GetAttribute<int>("adjust", 1);
    // The second modulo keeps the result in range even for a negative sum: two choices, index -4
    // and step -1 give -3, then -1, then 1.
    const int32_t choice = ((n + adjusted.index + step) % n + n) % n;
    pending_ = [callback = adjusted.on_choice, choice] { callback(choice); };
    return;
  }
  if (hit->GetId() == "panel-close") {
    pending_ = on_close_;
    return;
  }
  if (hit->HasAttribute("tab")) {
    const int32_t tab = hit->GetAttribute<int>("tab", 0);
    pending_ = TabAction(tab);
    return;
  }
  if (hit->HasAttribute("choice")) {
    const int32_t choice_row = hit->GetAttribute<int>("choice-row", -1);
    const int32_t choice = hit->GetAttribute<int>("choice", 0);
    if (choice_row < 0 || choice_row >= row_count) return;
    // A copy: the callback may rebuild the panel and so destroy the rows.
    pending_ = [callback = rows_[size_t(choice_row)].on_choice, choice] {
      if (callback) callback(choice);
    };
    return;
  }
  if (row) {
    if (row->on_activate) {
      pending_ = row->on_activate;
    } else {
      // Reached by rows without an action of their own; a click on them opens the list of choices
      // in the detail column, unless the row opts out.
      ShowDetail(r, !row->no_choice_list);
    }
  }
}

}  // namespace quenmark::menu
