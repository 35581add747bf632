// Update + Render of a 200-row panel-like document at 1920 x 1080, with the
// Roboto fonts of the system: steady frames, and frames after a hover change.
#include <benchmark/benchmark.h>

#include <RmlUi/Core.h>
#include <rmlui_support/memory_files.h>
#include <rmlui_support/null_renderer.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Each row nests a label and a value inside a flex button, so layout, text and the hover rule all
// have work to do on 200 rows.
std::string Document() {
  std::string rows;
  for (int i = 0; i < 200; ++i)
    rows += "<button class='row' id='row" + std::to_string(i) + "'><div class='row-name'><span class='row-label'>Setting " +
            std::to_string(i) + "</span></div><div class='value'><span class='current'>Value " + std::to_string(i) +
            "</span></div></button>";
  return R"(<rml><head><style>
    body { font-family: "Roboto Condensed"; font-size: 16dp; color: #e9ecf4; }
    #options { position: absolute; left: 17dp; top: 68dp; width: 560dp; height: 480dp; overflow-y: auto; }
    .row { display: flex; height: 40dp; margin-bottom: 5.333dp; background-color: #161b2e; border-radius: 2dp; }
    .row:hover { background-color: #232c48; border-left: 3.333dp #f2701f; }
    .row-name { flex: 1; padding-left: 12dp; line-height: 40dp; }
    .value { width: 200dp; line-height: 40dp; text-align: right; color: #9aa3b5; }
  </style></head><body><div id='options'>)" + rows + "</div></body></rml>";
}

// Holds the library running for one benchmark call. Members are destroyed after the destructor
// body, so the interfaces and font bytes outlive Shutdown.
struct Setup {
  rmlui_support::MemoryFiles files;
  rmlui_support::NullRenderer renderer;
  Rml::Context* context = nullptr;
  // RmlUi keeps using font data loaded from memory until Shutdown, so the bytes stay here. Growing
  // the outer vector moves the inner ones and leaves their buffers in place.
  std::vector<std::vector<Rml::byte>> fonts;
  Setup() {
    files.files["panel.rml"] = Document();
    // Both interfaces are set before Initialise, which needs them in place.
    Rml::SetFileInterface(&files);
    Rml::SetRenderInterface(&renderer);
    Rml::Initialise();
    for (const char* f : {"RobotoCondensed-Regular.ttf", "RobotoCondensed-Bold.ttf"}) {
      std::ifstream in(std::string("/usr/share/fonts/truetype/roboto/unhinted/") + f, std::ios::binary);
      fonts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The size of fonts tells the two files apart: at 1 it is the regular face, with weight 400
      // and the fallback flag set, and at 2 the bold one, with weight 700.
      Rml::LoadFontFace(Rml::Span<const Rml::byte>(fonts.back().data(), fonts.back().size()), 0, "Roboto Condensed",
                        Rml::Style::FontStyle::Normal, Rml::Style::FontWeight(fonts.size() == 1 ? 400 : 700),
                        fonts.size() == 1);
    }
    context = Rml::CreateContext("bench", {1920, 1080});
    // At 1.5 pixels per dp a row of 40dp is 60 pixels high.
    context->SetDensityIndependentPixelRatio(1.5f);
    context->LoadDocument("panel.rml")->Show();
    // The first layout and render happen here, so the timed loops start from a document that is
    // already shown.
    context->Update();
    context->Render();
  }
  ~Setup() { Rml::Shutdown(); }
};

void UpdateRenderSteady(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.context->Update();
    s.context->Render();
  }
}
BENCHMARK(UpdateRenderSteady)->Unit(benchmark::kMicrosecond);

void UpdateRenderAfterHover(benchmark::State& state) {
  Setup s;
  int y = 0;
  for (auto _ : state) {
    // The pointer stays at x 300 while y steps through 110, 174 and so on to 558, then wraps after
    // eight frames.
    s.context->ProcessMouseMove(300, 110 + (y++ % 8) * 64, 0);
    s.context->Update();
    s.context->Render();
  }
}
BENCHMARK(UpdateRenderAfterHover)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
