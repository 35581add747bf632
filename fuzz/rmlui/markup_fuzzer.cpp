// The input is split at its first NUL byte: RML before it, RCSS after it. The
// RML is loaded as a document that links the RCSS, then set again as the inner
// markup of its body; both are updated, navigated and painted.
#include <RmlUi/Core.h>
#include <rmlui_support/memory_files.h>
#include <rmlui_support/null_renderer.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <map>
#include <string>

namespace {

rmlui_support::MemoryFiles files;
rmlui_support::NullRenderer renderer;
Rml::Context* context = nullptr;

void SetUp() {
  renderer.image_size = {8, 8};
  Rml::SetFileInterface(&files);
  Rml::SetRenderInterface(&renderer);
  Rml::Initialise();
  // Text is laid out with a real face when the system has one.
  static std::vector<Rml::byte> font;
  std::ifstream in("/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Regular.ttf", std::ios::binary);
  font.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!font.empty())
    Rml::LoadFontFace(Rml::Span<const Rml::byte>(font.data(), font.size()), 0, "Roboto Condensed",
                      Rml::Style::FontStyle::Normal, Rml::Style::FontWeight::Normal, true);
  context = Rml::CreateContext("fuzz", {640, 360});
  static int number = 2;
  static std::string text = "x";
  static bool value = true;
  auto model = context->CreateDataModel("m");
  model.Bind("a", &value);
  model.Bind("n", &number);
  model.Bind("s", &text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!context) SetUp();
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string rml = input.substr(0, split);
  files.files["/style.rcss"] = split == std::string::npos ? std::string() : input.substr(split + 1);
  files.files["doc.rml"] = "<rml><head><link type='text/rcss' href='style.rcss'/></head><body data-model='m'>" + rml +
                           "</body></rml>";
  files.files["raw.rml"] = rml;
  files.opened.clear();
  for (const char* name : {"doc.rml", "raw.rml"}) {
    Rml::ElementDocument* doc = context->LoadDocument(name);
    if (!doc) continue;
    doc->Show();
    context->Update();
    context->Render();
    doc->SetInnerRML(rml);
    context->ProcessMouseMove(10, 10, 0);
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseButtonUp(0, 0);
    context->ProcessKeyDown(Rml::Input::KI_DOWN, 0);
    context->ProcessMouseWheel(Rml::Vector2f(0, 1), 0);
    context->Update();
    context->Render();
    doc->Close();
  }
  context->Update();
  return 0;
}
