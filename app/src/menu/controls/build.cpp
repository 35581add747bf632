// The page builder of the controls screen: header, player bar, sidebar, port
// heading, the detail page of the selected page, and the closing steps.
#include <fmt/format.h>

#include "menu/controls/controls.h"
#include "menu/texts.h"

namespace quenmark::menu {
namespace {
// Writes the markup of the controls screen from the current state. Build fills fixed elements of
// the loaded document by id and lets one page function, chosen by page_, supply the detail pane.
// The page functions are const and only return strings made from the settings, the device snapshot
// and the transfer fields. Their buttons carry a command with an index, so those numbers must
// match what the command's handler expects. New markup replaces the old elements, so Build reads
// the focused id first and restores the focus and readouts last.
constexpr const char* kDot = " \xC2\xB7 ";  // " · "

std::string T(const char* key) { return TextForKey(key); }
std::string PlayerText(size_t index) { return T("c-player") + " " + std::to_string(index + 1); }
}  // namespace

// The parameter is the id of the element to focus afterwards; an empty one keeps the focus where
// it is. Without a loaded document the call does nothing, so callers need not check. player_ must
// be below kPlayerCount, since it is used as an index without a test.
void Controls::Build(std::string focus) {
  if (!document_) return;
  // The id has to be read before any markup is replaced, because the focused element may be
  // destroyed with it. The id outlives the element and finds its successor at the end.
  if (focus.empty() && context_) {
    if (Rml::Element* focused = context_->GetFocusElement()) focus = focused->GetId();
  }
  const controls::Player& p = config_.players[player_];
  const controls::Device* device = SelectedDevice();
  const bool unresolved = device == nullptr;
  // With no resolved device the saved choice decides, so a keyboard profile keeps its keyboard
  // labels even then.
  const bool keyboard = device ? device->keyboard : p.device == "keyboard";
  const bool deadzones_unavailable = device ? device->keyboard : true;

  // An id missing from the document is skipped and the other parts are still filled. The string is
  // parsed as RML, so plain text has to be escaped before it gets here.
  auto set_inner = [this](const char* id, const std::string& rml) {
    if (Rml::Element* element = document_->GetElementById(id)) element->SetInnerRML(rml);
  };
  set_inner("controls-back", "\xE2\x80\xB9  " + EscapeRml(T("c-controls")));

  std::string players;
  for (size_t n = 0; n < controls::kPlayerCount; ++n) {
    players += ButtonMarkup(fmt::format("player-{}", n), PlayerText(n), "player", static_cast<int32_t>(n), 0, false,
                            n == player_ ? "player selected" : "player", 0);
  }
  set_inner("players", players);

  std::string summary;
  if (unresolved) {
    // A saved device that does not resolve is shown by its stored name, because there is no device
    // entry to take a name from.
    summary = p.device.empty() ? T("c-none") : p.device_name + kDot + T("not-connected");
  } else {
    summary = device->keyboard ? T("keyboard-mouse") : device->name;
  }
  // For "auto" without a device this replaces the "not connected" text from above with the bare
  // automatic label. With a device the label is put in front, as in "automatic · name".
  if (p.device == "auto") summary = unresolved ? T("c-automatic") : T("c-automatic") + kDot + summary;

  struct Category {
    // Serves both as the page number and as the number in the element id, so it must equal the
    // kPage constant. Page 2 has no entry because it is reached from the buttons page.
    int32_t index;
    const char* key;
    bool disabled;
  };
  // In the rumble row the test for an unresolved device must stay first: it stops the evaluation
  // before the null device is dereferenced.
  const Category categories[] = {
      {1, "c-buttons", unresolved},
      {3, "c-triggers", unresolved},
      {4, keyboard ? "c-movement-camera" : "c-sticks", unresolved},
      {5, "c-rumble", unresolved || !device->rumble || keyboard},
  };
  std::string sidebar = "<div class='section'>" + EscapeRml(T("c-device")) + "</div>";
  // This entry has its own id instead of "category-0". Open and Update ask for the focus by that
  // id, so it must change in all these places together.
  sidebar += CategoryButton("device-category", summary, 0, page_ == kPageDevice, false, "");
  sidebar += "<div class='section gap'>" + EscapeRml(T("c-mapping")) + "</div>";
  for (const Category& c : categories) {
    // The directions page has no entry of its own, so page 2 marks entry 1 as selected.
    const bool selected = page_ == static_cast<uint32_t>(c.index) || (c.index == 1 && page_ == kPageDirections);
    sidebar += CategoryButton(fmt::format("category-{}", c.index), T(c.key), c.index, selected, c.disabled, "");
  }
  sidebar += "<div class='section gap'>" + EscapeRml(T("c-options")) + "</div>";
  sidebar += CategoryButton("category-deadzones", T("c-use-deadzones"), 6, page_ == kPageDeadzones,
                            deadzones_unavailable, p.deadzones ? T("on") : T("off"));
  sidebar += CategoryButton("category-restore", T("c-restore"), 7, page_ == kPageRestore, false, "");
  set_inner("controls-sidebar", sidebar);
  set_inner("controls-port", EscapeRml(PlayerText(player_) + kDot + T("c-port-settings")));

  std::string detail;
  switch (page_) {
    case kPageDevice: detail = DevicePage(); break;
    case kPageButtons:
    case kPageDirections: {
      const bool directions = page_ == kPageDirections;
      detail = HeadingMarkup(directions ? T("c-directions") : keyboard ? T("keyboard-mouse") : T("c-buttons"),
                             T("c-bind-help"));
      // The numbers are binding indexes in row order. Together with 6 and 7 on the trigger page
      // and 12 to 19 on the sticks page these lists name 0 to 23 once each; a binding left out of
      // them has no row on these pages.
      detail += directions ? MappingRows({20, 21, 22, 23, 8, 9}) : MappingRows({0, 1, 2, 3, 4, 5, 11, 10});
      // One button id serves both pages and leads to the other one: index 2 from the buttons,
      // index 1 from the directions. As the id stays the same, the focus can remain on it after
      // the switch.
      detail += ButtonMarkup("mapping-more", directions ? T("c-back-buttons") : T("c-directions"), "page",
                             directions ? 1 : 2, 0, false, "secondary below", 0);
      break;
    }
    case kPageTriggers: detail = TriggerPage(keyboard); break;
    case kPageSticks: detail = SticksPage(keyboard); break;
    case kPageRumble: detail = RumblePage(device); break;
    case kPageDeadzones: detail = DeadzonePage(device, deadzones_unavailable); break;
    case kPageRestore: detail = RestorePage(); break;
    case kPageTransfer: detail = TransferPage(); break;
    default: break;
  }

  set_inner("controls-detail", detail);
  if (Rml::Element* line = document_->GetElementById("controls-status")) {
    line->SetInnerRML(EscapeRml(status_.empty() ? T("c-autosave") : status_));
    // status_ holds the displayed text and not its key, so an error is recognised by comparing
    // with the translated texts. A message outside this list, such as "c-device-changed", is shown
    // without the error class.
    line->SetClass("error", !status_.empty() && (status_ == T("save-failed") || status_ == T("c-rumble-failed") ||
                                                 status_ == T("c-reserved")));
  }
  UpdateHints(pad_hints_);
  if (context_) {
    const Rml::Vector2i size = context_->GetDimensions();
    Layout(size.x, size.y, context_->GetDensityIndependentPixelRatio());
  }
  // The lookup must follow the replacement of the markup, or it would find an element about to
  // vanish. If the id no longer exists on the transfer page, the focus goes to cancel, the choice
  // that leaves the device with its holder.
  if (Rml::Element* target = document_->GetElementById(focus)) {
    target->Focus(false);
  } else if (page_ == kPageTransfer) {
    if (Rml::Element* cancel = document_->GetElementById("transfer-cancel")) cancel->Focus(false);
  }
  // The graph elements start out empty after a rebuild, so they are filled here too and not only
  // by the per-frame step.
  UpdateReadouts();
}

std::string Controls::DevicePage() const {
  const controls::Player& p = config_.players[player_];
  std::string out = HeadingMarkup(T("c-choose-device"), T("c-device-help"));
  bool other_auto = false;
  // Only one player may use the automatic choice: the button is disabled as soon as a different
  // player has it. The current player's own "auto" does not count.
  for (size_t n = 0; n < controls::kPlayerCount; ++n) other_auto |= n != player_ && config_.players[n].device == "auto";
  // The index of the "device" command is -2 for automatic, -1 for none, and otherwise the position
  // in the inventory snapshot.
  out += ButtonMarkup("device-auto", T("c-automatic"), "device", -2, 0, other_auto, "category", 0);
  out += "<p>" + EscapeRml(T("c-automatic-help")) + "</p>";
  if (inventory_) {
    // The position k goes into the button, so the markup fits only the snapshot it was built from.
    // Update therefore rebuilds when the generation changes.
    for (size_t k = 0; k < inventory_->devices.size(); ++k) {
      const controls::Device& entry = inventory_->devices[k];
      // -1 means that no profile names this device. A profile set to "auto" holds "auto" and not
      // the id, so a device it resolves to still reads as available.
      int32_t holder = -1;
      for (size_t n = 0; n < controls::kPlayerCount; ++n) {
        if (config_.players[n].device == entry.id) holder = static_cast<int32_t>(n);
      }
      const std::string state = holder < 0 ? T("c-available") : T("c-in-use") + kDot + PlayerText(static_cast<size_t>(holder));
      const std::string label = (entry.keyboard ? T("keyboard-mouse") : entry.name) + "\n" + state;
      out += "<div class='device-row'>";
      out += ButtonMarkup(fmt::format("device-{}", k), label, "device", static_cast<int32_t>(k), 0,
                          inventory_->Find(entry.id) == nullptr, "device-choice", 0);
      if (entry.rumble) {
        out += ButtonMarkup(fmt::format("identify-{}", k), T("c-identify"), "identify", static_cast<int32_t>(k), 0,
                            false, "identify", 0);
      }
      out += "</div>";
    }
  }
  out += ButtonMarkup("device-none", T("c-none"), "device", -1, 0, false, "category", 0);
  out += "<p class='below'>" + EscapeRml(T("c-exclusive-help")) + "</p>";
  const controls::Device* device = SelectedDevice();
  // The prefix has 12 characters, hence the length test. The saved id is checked besides the
  // device, because a device that is not connected gives no entry whose transient flag could be
  // read.
  if (controls::InputBackend() == "xinput" || (p.device.size() >= 12 && p.device.rfind("sdl:session:", 0) == 0) ||
      (device && device->transient)) {
    out += "<p>" + EscapeRml(T("c-identity-help")) + "</p>";
  }
  return out;
}

std::string Controls::TriggerPage(bool keyboard) const {
  const controls::Player& p = config_.players[player_];
  std::string out = HeadingMarkup(T("c-triggers"), keyboard ? T("c-digital-triggers") : T("c-triggers-help"));
  out += MappingRows({6, 7});
  // A keyboard has no analog triggers, so its page ends after the two mapping rows.
  if (keyboard) return out;
  // The number in the key names the value: 0 left stick, 1 right stick, 2 left trigger, 3 right
  // trigger. The sticks page and the deadzone page use the same numbering.
  out += NumberRow("deadzone-2", "LT" + std::string(kDot) + T("c-deadzone"), p.left_trigger, 100);
  out += NumberRow("deadzone-3", "RT" + std::string(kDot) + T("c-deadzone"), p.right_trigger, 100);
  out += ButtonMarkup("trigger-help", T("c-use-deadzones"), "page", 6, 0, false, "secondary below", 0);
  return out;
}

std::string Controls::SticksPage(bool keyboard) const {
  const controls::Player& p = config_.players[player_];
  std::string out = HeadingMarkup(keyboard ? T("c-movement-camera") : T("c-sticks"), T("c-sticks-help"));
  // Opens the container and the first column. The next heading line closes that column and opens
  // the second, and the double closing tag below ends both, so these strings must be changed
  // together.
  out += "<div class='stick-columns'><div><div class='section'>" + EscapeRml(T("c-left-stick")) + "</div>";
  out += MappingRows({12, 13, 14, 15});
  if (!keyboard) out += NumberRow("deadzone-0", T("c-deadzone"), p.left_stick, 100);
  out += "</div><div><div class='section'>" + EscapeRml(T("c-right-stick")) + "</div>";
  out += MappingRows({16, 17, 18, 19});
  if (!keyboard) out += NumberRow("deadzone-1", T("c-deadzone"), p.right_stick, 100);
  out += "</div></div>";
  if (!keyboard) {
    out += ButtonMarkup("sticks-help", T("c-use-deadzones"), "page", 6, 0, false, "secondary below", 0);
    return out;
  }
  out += NumberRow("sensitivity", T("c-mouse-sensitivity"), p.sensitivity, 100);
  out += ButtonMarkup("mouse-enabled", T("mouse-camera") + ": " + T(p.mouse ? "on" : "off"), "mouse", 0, 0, false,
                      "secondary", 0);
  return out;
}

std::string Controls::RumblePage(const controls::Device* device) const {
  const controls::Player& p = config_.players[player_];
  std::string out = HeadingMarkup(T("c-rumble"), T("c-rumble-help"));
  // Also covers a null device, which Build passes on when nothing resolves.
  if (!device || !device->rumble) return out + "<p>" + EscapeRml(T("c-unavailable")) + "</p>";
  out += NumberRow("rumble-0", T("c-low-motor"), p.rumble_low, 100);
  out += NumberRow("rumble-1", T("c-high-motor"), p.rumble_high, 100);
  // The label follows the monitor's state, since a test can end without a click. Update notices
  // the change and rebuilds the page.
  const bool testing = !controls::DeviceMonitor::Get().TestDevice().empty();
  out += ButtonMarkup("rumble-test", testing ? T("c-stop-test") : T("c-start-test"), "rumble", 0, 0, false,
                      "primary below", 0);
  out += "<p class='below'>" + EscapeRml(T("c-test-help")) + "</p>";
  return out;
}

std::string Controls::DeadzonePage(const controls::Device* device, bool unavailable) const {
  const controls::Player& p = config_.players[player_];
  std::string out = HeadingMarkup(T("c-use-deadzones"), T("c-deadzone-help"));
  out += ButtonMarkup("deadzone-toggle", T("c-apply-deadzones") + ": " + T(p.deadzones ? "on" : "off"), "deadzones",
                      0, 0, unavailable, "category", 0);
  out += "<div class='deadzone-layout'><div class='deadzone-adjustments'>";
  const std::string labels[] = {TextFor(183), TextFor(184), "LT", "RT"};
  const double values[] = {p.left_stick, p.right_stick, p.left_trigger, p.right_trigger};
  // The order of both arrays gives the deadzone number, so labels and values must stay in step.
  for (size_t n = 0; n < 4; ++n) out += NumberRow(fmt::format("deadzone-{}", n), labels[n], values[n], 100);
  out += "<p class='below'>" + EscapeRml(T("c-preview-legend")) + "</p></div><div class='graphs'>";
  if (!device || device->keyboard) {
    out += "<p>" + EscapeRml(T("c-unavailable")) + "</p>";
  } else {
    out += "<div class='stick-graphs'>";
    for (size_t s = 0; s < 2; ++s) {
      out += fmt::format("<div class='graph-column'><div class='section'>{}</div>", s == 0 ? "LS" : "RS");
      // Stick s owns axes 2s and 2s+1: the left one 0 and 1, the right one 2 and 3. One present
      // axis is enough for a graph.
      if (device->has_axis[2 * s] || device->has_axis[2 * s + 1]) {
        out += fmt::format(
            "<div class='stick-graph'><div id='zone-{0}' class='deadzone-region'/><div class='axis-horizontal'/>"
            "<div class='axis-vertical'/><div id='raw-{0}' class='raw-dot'/><div id='effective-{0}' "
            "class='effective-dot'/></div><div id='readout-{0}' class='readout'/>",
            s);
      } else {
        out += "<p>" + EscapeRml(T("c-unavailable")) + "</p>";
      }
      out += "</div>";
    }
    out += "</div>";
    for (size_t t = 0; t < 2; ++t) {
      // Triggers follow the sticks as axes 4 and 5. A missing one is left out without a message.
      if (!device->has_axis[4 + t]) continue;
      out += fmt::format(
          "<div class='trigger-label'><span>{1}</span><span id='trigger-value-{0}'/></div><div "
          "class='trigger-graph'><div id='trigger-raw-{0}' class='trigger-input'/><div id='trigger-zone-{0}' "
          "class='trigger-zone'/><div id='trigger-effective-{0}' class='trigger-output'/></div>",
          t, t == 0 ? "LT" : "RT");
    }
  }
  out += "</div></div>";
  return out;
}

std::string Controls::RestorePage() const {
  std::string out = HeadingMarkup(T("c-restore") + kDot + PlayerText(player_) + "?", T("c-restore-intro"));
  out += "<div class='section below'>" + EscapeRml(T("c-restore-scope")) + "</div><p class='restore-list'>" +
         EscapeRml(T("c-restore-list")) + "</p><p>" + EscapeRml(T("c-restore-keep")) + "</p>";
  out += "<div class='confirmation restore-actions'>";
  // Cancel is a plain page change to page 0, the device page, so nothing is restored on that way.
  out += ButtonMarkup("restore-cancel", T("cancel"), "page", 0, 0, false, "secondary", 0);
  out += ButtonMarkup("restore-confirm", T("c-restore-player"), "restore", 0, 0, false, "danger", 0);
  return out + "</div>";
}

std::string Controls::TransferPage() const {
  std::string out = HeadingMarkup(T("c-transfer-title"), T("c-transfer-help"));
  // The holder is raised to at least 0 because -1 would become a huge index as size_t. Update can
  // rebuild this page before it finds that the transfer no longer holds, so the text must be
  // buildable in that state as well.
  out += "<h2 class='below'>" + EscapeRml(transfer_name_) + "</h2><div class='section below'>" +
         EscapeRml(T("c-in-use")) + "</div><h2>" +
         EscapeRml(PlayerText(static_cast<size_t>(std::max(transfer_holder_, 0)))) + "</h2>";
  out += "<p class='below'>" + EscapeRml(T("c-transfer-detail") + " " + PlayerText(player_) + ".") + "</p>";
  out += "<div class='confirmation'>";
  out += ButtonMarkup("transfer-cancel", T("cancel"), "page", 0, 0, false, "secondary", 0);
  out += ButtonMarkup("transfer-confirm", T("c-transfer-confirm"), "transfer", 0, 0, false, "primary", 0);
  return out + "</div>";
}

}  // namespace quenmark::menu
