// rmlui_dump --size WxH --dp R --font PATH=FAMILY:WEIGHT[:fallback]... FILE.rml
//
// Loads the document with the given fonts, lays it out once at that size and
// pixel ratio, and prints one JSON line per displayed element
// {"tag","id","class","x","y","w","h"} (border box, pixels) and per text run
// {"text","x","y","w","font_px"}.
#include <RmlUi/Core.h>
#include <rmlui_support/null_renderer.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// A handle is the file's index in files_ plus one, because RmlUi reads 0 as a failed open. Slots
// are kept after Close, so a handle is not given out twice and later ones do not shift.
class DiskFiles : public Rml::FileInterface {
 public:
  Rml::FileHandle Open(const Rml::String& path) override {
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    // Stylesheets of a document in the current folder arrive as "/name".
    if (!*file && !path.empty() && path[0] == '/') file = std::make_unique<std::ifstream>(path.substr(1), std::ios::binary);
    if (!*file) return 0;
    files_.push_back(std::move(file));
    return files_.size();
  }
  void Close(Rml::FileHandle h) override {
    // Only the stream is closed. Get then returns null for this handle, so a later Read gives 0
    // bytes and a later Seek gives false.
    if (auto* f = Get(h)) f->close();
  }
  size_t Read(void* buffer, size_t size, Rml::FileHandle h) override {
    auto* f = Get(h);
    if (!f) return 0;
    f->read(static_cast<char*>(buffer), std::streamsize(size));
    size_t n = size_t(f->gcount());
    // Reading past the end sets the eof and fail bits, and with the fail bit set tellg would
    // return -1. Clearing them keeps the handle usable after a short read, whose length gcount has
    // already given.
    f->clear();
    return n;
  }
  bool Seek(Rml::FileHandle h, long offset, int origin) override {
    auto* f = Get(h);
    if (!f) return false;
    f->clear();
    f->seekg(offset, origin == SEEK_SET ? std::ios::beg : origin == SEEK_CUR ? std::ios::cur : std::ios::end);
    return bool(*f);
  }
  size_t Tell(Rml::FileHandle h) override {
    auto* f = Get(h);
    return f ? size_t(f->tellg()) : 0;
  }

 private:
  std::ifstream* Get(Rml::FileHandle h) {
    if (!h || h > files_.size() || !files_[h - 1]->is_open()) return nullptr;
    return files_[h - 1].get();
  }
  std::vector<std::unique_ptr<std::ifstream>> files_;
};

class StderrSystem : public Rml::SystemInterface {
 public:
  bool LogMessage(Rml::Log::Type type, const Rml::String& message) override {
    // RmlUi numbers its log types from most to least severe, so this passes errors, asserts and
    // warnings and drops info and debug. They go to stderr because stdout carries the JSON lines.
    if (type <= Rml::Log::LT_WARNING) std::cerr << "rmlui_dump: " << message << "\n";
    return true;
  }
};

int Usage() {
  std::cerr << "usage: rmlui_dump --size WxH --dp R --font PATH=FAMILY:WEIGHT[:fallback]... FILE.rml\n";
  return 2;
}

// The whole string must be a number: "12" passes, while "12px" and "" fail. On "12px" out has
// already been set to 12, so callers must not use it after false.
bool ParseInt(const std::string& s, int& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Walks depth first, so an element's line comes before those of its children. It reads finished
// boxes and therefore needs a context that has been updated.
void Dump(Rml::Element* e) {
  auto& d = e->Internal();
  if (d.is_text) {
    // Run positions are relative to the text element's box: a box at x 100 with a run at 8 prints
    // 108.
    for (auto& run : d.runs)
      std::cout << nlohmann::json{{"text", run.text},
                                  {"x", d.box.abs_x + run.x},
                                  {"y", d.box.abs_y + run.y},
                                  {"w", run.width},
                                  {"font_px", run.font_px}}
                       .dump()
                << "\n";
    return;
  }
  // Returning here drops the whole subtree, since the children of an undisplayed element are not
  // laid out.
  if (d.style.display == Rml::detail::Display::None) return;
  std::cout << nlohmann::json{{"tag", d.tag},          {"id", d.id},
                              {"class", e->GetClassNames()}, {"x", e->GetAbsoluteLeft()},
                              {"y", e->GetAbsoluteTop()},    {"w", e->GetOffsetWidth()},
                              {"h", e->GetOffsetHeight()}}
                   .dump()
            << "\n";
  for (int i = 0; i < e->GetNumChildren(); ++i) Dump(e->GetChild(i));
}

}  // namespace

int main(int argc, char** argv) {
  int width = 1280, height = 720;
  float dp = 1;
  struct Font {
    std::string path, family;
    int weight;
    bool fallback;
  };
  std::vector<Font> fonts;
  std::string document;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances i so that the loop does not take the value for another argument. At the end of the
    // line it gives "", which the parsing of each option rejects.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--size") {
      std::string v = value();
      size_t x = v.find('x');
      if (x == std::string::npos || !ParseInt(v.substr(0, x), width) || !ParseInt(v.substr(x + 1), height) ||
          width < 1 || height < 1) {
        std::cerr << "rmlui_dump: bad --size '" << v << "'\n";
        return 2;
      }
    } else if (arg == "--dp") {
      std::string v = value();
      auto r = std::from_chars(v.data(), v.data() + v.size(), dp);
      // Written as a negation so that NaN, which from_chars accepts, is rejected along with zero
      // and negatives.
      if (r.ec != std::errc() || !(dp > 0)) {
        std::cerr << "rmlui_dump: bad --dp '" << v << "'\n";
        return 2;
      }
    } else if (arg == "--font") {
      std::string v = value();
      // Splitting at the last '=' lets the path hold '=' or a drive colon:
      // "a=b.ttf=Sans:700:fallback" gives path "a=b.ttf", family "Sans", weight 700 and the
      // fallback flag.
      size_t eq = v.rfind('=');
      Font f{"", "", 400, false};
      if (eq == std::string::npos) return Usage();
      f.path = v.substr(0, eq);
      std::string rest = v.substr(eq + 1);
      size_t c1 = rest.find(':');
      if (c1 == std::string::npos) return Usage();
      f.family = rest.substr(0, c1);
      std::string weight = rest.substr(c1 + 1);
      size_t c2 = weight.find(':');
      if (c2 != std::string::npos) {
        if (weight.substr(c2 + 1) != "fallback") return Usage();
        f.fallback = true;
        weight = weight.substr(0, c2);
      }
      if (!ParseInt(weight, f.weight) || f.weight < 1 || f.weight > 1000) return Usage();
      fonts.push_back(f);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else if (document.empty()) {
      document = arg;
    } else {
      return Usage();
    }
  }
  if (document.empty()) return Usage();

  DiskFiles files;
  rmlui_support::NullRenderer renderer;
  StderrSystem system;
  // RmlUi keeps these raw pointers, so the three objects must outlive Shutdown, and they are set
  // before Initialise, which uses them.
  Rml::SetFileInterface(&files);
  Rml::SetRenderInterface(&renderer);
  Rml::SetSystemInterface(&system);
  if (!Rml::Initialise()) return 1;
  int status = 0;
  for (auto& f : fonts) {
    std::ifstream in(f.path, std::ios::binary);
    std::vector<Rml::byte> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || !Rml::LoadFontFace(Rml::Span<const Rml::byte>(bytes.data(), bytes.size()), 0, f.family,
                                            Rml::Style::FontStyle::Normal, Rml::Style::FontWeight(f.weight),
                                            f.fallback)) {
      std::cerr << "rmlui_dump: the font " << f.path << " did not load\n";
      // A font that fails, or a file that is missing or empty, does not stop the run: the layout
      // is still printed, but the exit code becomes 1.
      status = 1;
    }
  }
  Rml::Context* context = Rml::CreateContext("dump", {width, height});
  context->SetDensityIndependentPixelRatio(dp);
  Rml::ElementDocument* doc = context->LoadDocument(document);
  if (!doc) {
    std::cerr << "rmlui_dump: the document " << document << " did not load\n";
    Rml::Shutdown();
    return 1;
  }
  // A loaded document stays hidden until shown. Update then computes the layout that Dump reads,
  // and Dump must run before Shutdown, which destroys the elements.
  doc->Show();
  context->Update();
  context->Render();
  Dump(doc);
  Rml::Shutdown();
  return status;
}
