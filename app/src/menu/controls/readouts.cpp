// Parts of the controls screen written without a rebuild: the binding cell
// under capture, the status line, the footer hints, the live preview of the
// deadzones page, the window layout and the focus placement.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "controls/driver.h"
#include "controls/key_text.h"
#include "menu/controls/controls.h"
#include "menu/texts.h"

namespace quenmark::menu {
namespace {
std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}
std::string Arrow(const char* direction) {
  return fmt::format(
      "<span class='key-arrow {}'><span class='shaft'/><span class='tip-a'/><span class='tip-b'/></span>", direction);
}
std::string Percent(double value) { return fmt::format("{:.3f}%", value); }
}  // namespace

// Picks the footer text: a running capture comes first, then the pad hints, then the key hints.
// The pad flag is stored even without a document, because ShowCaptureState passes it back in
// later.
void Controls::UpdateHints(bool pad) {
  pad_hints_ = pad;
  if (!document_) return;
  const char* key = "c-key-hints";
  switch (capture_.state) {
    case controls::KeyCapture::kWaitingForRelease: key = "c-capture-waiting"; break;
    case controls::KeyCapture::kListening: key = "c-capture-footer"; break;
    case controls::KeyCapture::kHolding: key = "c-capture-release"; break;
    default:
      if (pad) key = page_ == kPageDeadzones ? "c-preview-pad-hints" : "c-pad-hints";
      break;
  }
  // Escaping must come before the arrows are replaced, or the inserted spans would show up as
  // literal text.
  std::string text = EscapeRml(TextForKey(key));
  text = ReplaceAll(std::move(text), "\xE2\x86\x90", Arrow("left"));
  text = ReplaceAll(std::move(text), "\xE2\x86\x92", Arrow("right"));
  if (Rml::Element* footer = document_->GetElementById("controls-footer")) footer->SetInnerRML(text);
}

// Rewrites the captured cell, its row, the footer and the status line in place. If the current
// page does not show the cell, the footer and status line are still updated.
void Controls::ShowCaptureState() {
  if (!document_) return;
  const controls::CaptureTarget& t = capture_.target;
  if (Rml::Element* cell = document_->GetElementById(fmt::format("bind-{}-{}", t.binding, t.slot))) {
    // In the kHolding state the cell no longer counts as edited and already shows the stored
    // binding.
    const bool editing = capture_.state == controls::KeyCapture::kWaitingForRelease ||
                         capture_.state == controls::KeyCapture::kListening;
    std::string text;
    if (editing) {
      // The bounds tests in the next branch protect the array accesses. A bad target or a slot
      // past the last key leaves the text empty, which then becomes a dash.
      text = TextForKey("c-press-input");
    } else if (t.player < controls::kPlayerCount && t.binding < controls::kBindingCount) {
      const controls::Player& p = config_.players[t.player];
      if (t.keyboard) {
        const std::vector<std::string> names = controls::SplitKeys(p.keys[t.binding]);
        if (t.slot < names.size()) text = names[t.slot];
      } else {
        text = PadSourceLabel(p.pad[t.binding]);
      }
    }
    if (text.empty()) text = "\xE2\x80\x94";
    cell->SetInnerRML(EscapeRml(text));
    cell->SetClass("editing", editing);
    // MappingRows nests the button in a bindings box inside the row, so the row is two levels up.
    if (Rml::Element* parent = cell->GetParentNode()) {
      if (Rml::Element* row = parent->GetParentNode()) row->SetClass("editing", editing);
    }
  }
  UpdateHints(pad_hints_);
  if (Rml::Element* line = document_->GetElementById("controls-status")) {
    line->SetInnerRML(EscapeRml(status_.empty() ? TextForKey("c-autosave") : status_));
    line->SetClass("error", !status_.empty() && status_ != TextForKey("c-device-changed"));
  }
}

// Maps the same device reading twice, with and without deadzones, so the page can show the raw and
// the effective position together. Keyboards and other pages are left alone.
void Controls::UpdateReadouts() {
  if (!document_ || page_ != kPageDeadzones || !inventory_) return;
  const controls::Device* device = SelectedDevice();
  if (!device || device->keyboard) return;
  const controls::Player& p = config_.players[player_];
  // A copy is changed, so the player's real deadzone setting stays as it is.
  controls::Player raw_profile = p;
  raw_profile.deadzones = false;
  const controls::Reading raw = controls::MapPadState(device->reading, raw_profile);
  const controls::Reading effective = controls::MapPadState(device->reading, p);
  auto set = [](Rml::Element* element, const char* name, const std::string& value) {
    if (element) element->SetProperty(name, value);
  };
  for (size_t s = 0; s < 2; ++s) {
    Rml::Element* zone = document_->GetElementById(fmt::format("zone-{}", s));
    if (!zone) continue;
    // The zone is a centred square sized in percent: a deadzone of 0.2 gives a width of 20% and a
    // left edge at 40%. Zero hides it.
    const double z = p.deadzones ? (s == 0 ? p.left_stick : p.right_stick) * 100 : 0.0;
    zone->SetProperty("width", Percent(z));
    zone->SetProperty("height", Percent(z));
    zone->SetProperty("left", Percent((100 - z) * 0.5));
    zone->SetProperty("top", Percent((100 - z) * 0.5));
    zone->SetProperty("border-radius", fmt::format("{:.3f}dp", z * 0.54));
    zone->SetProperty("display", z > 0 ? "block" : "none");
    const double rx = raw.axes[2 * s], ry = raw.axes[2 * s + 1];
    const double ex = effective.axes[2 * s], ey = effective.axes[2 * s + 1];
    // Each dot moves 48% either way from the centre: x = 1 lands at 98% and x = -1 at 2%. Y is
    // subtracted because top grows downwards, so positive y moves the dot up.
    Rml::Element* raw_dot = document_->GetElementById(fmt::format("raw-{}", s));
    set(raw_dot, "left", Percent(rx * 48 + 50));
    set(raw_dot, "top", Percent(50 - ry * 48));
    Rml::Element* effective_dot = document_->GetElementById(fmt::format("effective-{}", s));
    set(effective_dot, "left", Percent(ex * 48 + 50));
    set(effective_dot, "top", Percent(50 - ey * 48));
    if (Rml::Element* readout = document_->GetElementById(fmt::format("readout-{}", s))) {
      // Rounding to an integer avoids a "-0%" for tiny negative values.
      readout->SetInnerRML(fmt::format("{}% / {}%", static_cast<int64_t>(std::round(rx * 100)),
                                       static_cast<int64_t>(std::round(ry * 100))));
    }
  }
  for (size_t t = 0; t < 2; ++t) {
    Rml::Element* value = document_->GetElementById(fmt::format("trigger-value-{}", t));
    if (!value) continue;
    // Axes 4 and 5 are the triggers, after the two pairs of stick axes.
    const double r = raw.axes[4 + t];
    const double zone = p.deadzones ? (t == 0 ? p.left_trigger : p.right_trigger) * 100 : 0.0;
    value->SetInnerRML(fmt::format("{:.0f}%", r * 100));
    set(document_->GetElementById(fmt::format("trigger-raw-{}", t)), "width", Percent(r * 100));
    set(document_->GetElementById(fmt::format("trigger-zone-{}", t)), "width", Percent(zone));
    set(document_->GetElementById(fmt::format("trigger-effective-{}", t)), "left",
        Percent(effective.axes[4 + t] * 98));
  }
}

// Divides pixels by the ratio to work in dp. At 1920x1080 with ratio 1.5 the area is 1280x720, so
// the window gets its full 1040 x 586.667 at left 120 and top 66.667. The split is then at 399.36,
// with the sidebar 363.36 wide and the detail pane starting at 421.36.
void Controls::Layout(int32_t width, int32_t height, float ratio) {
  if (!document_ || ratio <= 0) return;
  const float w = static_cast<float>(width) / ratio;
  const float h = static_cast<float>(height) / ratio;
  // The minimum is applied last and wins on small screens: at w = 300 the window is 360 wide and
  // starts at -30.
  const float window_width = std::max(std::min(w - 48.f, 1040.f), 360.f);
  const float window_height = std::max(std::min(h - 32.f, 586.667f), 300.f);
  auto dp = [](float value) { return fmt::format("{:.3f}dp", value); };
  if (Rml::Element* window = document_->GetElementById("controls-window")) {
    window->SetProperty("width", dp(window_width));
    window->SetProperty("height", dp(window_height));
    window->SetProperty("left", dp((w - window_width) * 0.5f));
    window->SetProperty("top", dp((h - window_height) * 0.5f));
  }
  const float split = window_width * 0.384f;
  if (Rml::Element* sidebar = document_->GetElementById("controls-sidebar")) sidebar->SetProperty("width", dp(split - 36.f));
  if (Rml::Element* divider = document_->GetElementById("controls-divider")) divider->SetProperty("left", dp(split));
  if (Rml::Element* detail = document_->GetElementById("controls-detail")) {
    detail->SetProperty("left", dp(split + 22.f));
    detail->SetProperty("right", "22dp");
  }
}

// Maps the page to its sidebar entry. Buttons and directions share one, and pages without their
// own case, such as the transfer page, use the device entry.
const char* Controls::CategoryId() const {
  switch (page_) {
    case kPageButtons:
    case kPageDirections: return "category-1";
    case kPageTriggers: return "category-3";
    case kPageSticks: return "category-4";
    case kPageRumble: return "category-5";
    case kPageDeadzones: return "category-deadzones";
    case kPageRestore: return "category-restore";
    default: return "device-category";
  }
}

// Searches depth first, so the first button in document order wins. One that is disabled or
// refuses the focus is passed over and the search goes on.
bool FocusFirstButton(Rml::Element* element) {
  if (!element) return false;
  if (element->GetTagName() == "button" && !element->HasAttribute("disabled") && element->Focus(false)) return true;
  for (int i = 0, n = element->GetNumChildren(); i < n; ++i) {
    if (FocusFirstButton(element->GetChild(i))) return true;
  }
  return false;
}

void Controls::FocusDetail() {
  if (!document_) return;
  // Moves the pointer off the document. Otherwise a button under a resting cursor could raise
  // mouseover, and ProcessEvent would pull the focus to it.
  if (context_) context_->ProcessMouseMove(-1, -1, 0);
  // Newly built elements need their styles and layout brought up to date before one is asked to
  // take the focus.
  document_->UpdateDocument();
  // A pane without a usable button hands the focus to the sidebar, so keyboard control is not
  // lost.
  if (!FocusFirstButton(document_->GetElementById("controls-detail"))) FocusCategory();
}

void Controls::FocusCategory() {
  // Leaving the detail pane ends a running rumble test, even when there is no document to focus.
  controls::DeviceMonitor::Get().StopRumbleTest();
  if (!document_) return;
  if (context_) context_->ProcessMouseMove(-1, -1, 0);
  Rml::Element* entry = document_->GetElementById(CategoryId());
  // A missing or disabled entry cannot hold the focus, so the device entry takes its place.
  if (entry && !entry->HasAttribute("disabled")) {
    entry->Focus(false);
    return;
  }
  if (Rml::Element* device = document_->GetElementById("device-category")) device->Focus(false);
}

}  // namespace quenmark::menu
