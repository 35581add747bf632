// The controls screen inside a menu layer without a window: frames drive the
// layer's input poll and draw step, SDL virtual pads stand for controllers,
// and every save is recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <vantor/ui/raster_drawer.h>

#include "internal.h"
#include "menu/texts.h"
#include "menu/ui/menu_ui.h"
#include "virtual_pad.h"

namespace quenmark::menu {

class ControlsScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ui.Initialize(drawer, nullptr)); }
  void TearDown() override {
    ui.Shutdown();
    SetLanguageCode("en");
  }
  void Frame(int32_t width = 1280, int32_t height = 720) {
    vantor::ui::AppUIDrawContext draw(width, height);
    ui.Draw(draw);
  }
  // Opens the screen on the given profiles after one frame has listed the
  // devices present.
  void Open(controls::Config config = {}) {
    Frame();
    ui.OpenControls(
        std::move(config),
        [this](const controls::Config& c) {
          saved.push_back(c);
          return save_ok;
        },
        [this] { ++closes; }, "F2");
    ASSERT_NE(screen().document(), nullptr);
  }
  // A virtual pad, listed by a frame unless told otherwise.
  testing::VirtualPad& Plug(const char* name, bool list = true) {
    pads.push_back(std::make_unique<testing::VirtualPad>(name));
    EXPECT_TRUE(pads.back()->ok()) << SDL_GetError();
    if (list) Frame();
    return *pads.back();
  }
  Controls& screen() { return ui.controls(); }
  Rml::Element* Find(const std::string& id) { return screen().document()->GetElementById(id); }
  std::string Inner(const std::string& id) {
    Rml::Element* element = Find(id);
    return element ? element->GetInnerRML() : "<missing " + id + ">";
  }
  std::string Property(const std::string& id, const std::string& name) {
    Rml::Element* element = Find(id);
    if (!element) return "<missing " + id + ">";
    const auto& properties = element->Internal().inline_properties;
    auto it = properties.find(name);
    return it == properties.end() ? "" : it->second;
  }
  std::string Focused() {
    Rml::Element* element = ui.context()->GetFocusElement();
    return element ? element->GetId() : "";
  }
  std::shared_ptr<controls::Inventory> Inventory() { return controls::DeviceMonitor::Get().Snapshot(); }
  // The id of the listed pad whose name starts with the text.
  std::string PadId(const std::string& name) {
    for (const controls::Device& d : Inventory()->devices) {
      if (d.name.rfind(name, 0) == 0) return d.id;
    }
    return "";
  }
  size_t PositionOf(const std::string& id) {
    const auto inventory = Inventory();
    for (size_t k = 0; k < inventory->devices.size(); ++k) {
      if (inventory->devices[k].id == id) return k;
    }
    return SIZE_MAX;
  }
  // A click on the element, as RmlUi delivers it, then the frame that runs it.
  void Click(const std::string& id) {
    Rml::Element* element = Find(id);
    ASSERT_NE(element, nullptr) << id;
    element->Click();
    Frame();
  }
  void KeyOn(const std::string& id, Rml::Input::KeyIdentifier key) {
    Rml::Element* element = Find(id);
    ASSERT_NE(element, nullptr) << id;
    element->DispatchEvent("keydown", {{"key_identifier", Rml::Variant(static_cast<int>(key))}});
    Frame();
  }
  static controls::Config WithDevices(std::vector<std::string> devices) {
    controls::Config config;
    config.version = 1;
    for (size_t i = 0; i < devices.size() && i < 4; ++i) config.players[i].device = devices[i];
    return config;
  }

  std::vector<std::unique_ptr<testing::VirtualPad>> pads;
  vantor::ui::RecordingImmediateDrawer drawer;
  Ui ui;
  std::vector<controls::Config> saved;
  bool save_ok = true;
  int closes = 0;
};

}  // namespace quenmark::menu
