// The input is split at its first NUL byte: RML before it, RCSS after it. The
// RML is loaded as a document that links the RCSS, then set again as the inner
// markup of its body; both are updated, navigated and painted.
#include <RmlUi/Core.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <map>
#include <string>

namespace {

class Files : public Rml::FileInterface {
 public:
  std::map<std::string, std::string> files;
  Rml::FileHandle Open(const Rml::String& path) override {
    auto it = files.find(path);
    if (it == files.end()) return 0;
    data_ = &it->second;
    pos_ = 0;
    return 1;
  }
  void Close(Rml::FileHandle) override { data_ = nullptr; }
  size_t Read(void* buffer, size_t size, Rml::FileHandle) override {
    if (!data_) return 0;
    size_t n = std::min(size, data_->size() - pos_);
    std::memcpy(buffer, data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool Seek(Rml::FileHandle, long offset, int origin) override {
    if (!data_) return false;
    long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? long(pos_) : long(data_->size());
    if (base + offset < 0 || size_t(base + offset) > data_->size()) return false;
    pos_ = size_t(base + offset);
    return true;
  }
  size_t Tell(Rml::FileHandle) override { return pos_; }

 private:
  const std::string* data_ = nullptr;
  size_t pos_ = 0;
};

class Renderer : public Rml::RenderInterface {
 public:
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override {
    for (int index : i)
      if (index < 0 || size_t(index) >= v.size()) __builtin_trap();
    return ++next_;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override {}
  void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
  Rml::TextureHandle LoadTexture(Rml::Vector2i& d, const Rml::String&) override {
    d = {8, 8};
    return ++next_;
  }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return ++next_; }
  void ReleaseTexture(Rml::TextureHandle) override {}
  void EnableScissorRegion(bool) override {}
  void SetScissorRegion(Rml::Rectanglei) override {}

 private:
  uintptr_t next_ = 0;
};

Files files;
Renderer renderer;
Rml::Context* context = nullptr;

void SetUp() {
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
