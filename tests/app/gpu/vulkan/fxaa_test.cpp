// The output pass's FXAA (normal and extreme) against the filter as first
// shipped, kept as reference shaders in the tests: the same images through
// the same pass, every pixel within one 10-bit step per channel, on a frame
// like the stand-in title's and on a high-contrast chart, with the
// validation layer on.

#include <cstdlib>
#include <string>
#include <vector>

#include "support/backend_fixture.h"
#include "support/fxaa_pass.h"
#include "support/shader_file.h"

namespace gpu::vulkan::test {
namespace {

struct Difference {
  std::size_t pixels = 0;  // pixels with any channel beyond one step
  std::size_t changed = 0;  // pixels the reference filter changed at all
  int worst = 0;
  std::uint32_t first_x = 0, first_y = 0;
};

int Channel(std::uint32_t word, int c) { return static_cast<int>((word >> (10 * c)) & 0x3FF); }

Difference Compare(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want,
                   const FxaaImage& source) {
  Difference d;
  for (std::size_t i = 0; i < want.size(); ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(Channel(got[i], c) - Channel(want[i], c)));
    if ((got[i] >> 30) != 3 || (want[i] >> 30) != 3) worst = std::max(worst, 1024);
    if (worst > 1 && d.pixels++ == 0) {
      d.first_x = static_cast<std::uint32_t>(i % source.width);
      d.first_y = static_cast<std::uint32_t>(i / source.width);
    }
    d.worst = std::max(d.worst, worst);
    for (int c = 0; c < 3; ++c) {
      const int input = (source.rgba[i * 4 + c] * 1023 + 32767) / 65535;
      if (std::abs(Channel(want[i], c) - input) > 1) {
        ++d.changed;
        break;
      }
    }
  }
  return d;
}

class VulkanFxaa : public VulkanBackendTest {};

TEST_F(VulkanFxaa, BothFiltersKeepTheReferencePixelsWithinOneStep) {
  Backend& backend = Initialized();
  FxaaPass pass(backend.state());
  std::string report;
  for (const char* name : {"fxaa_reference_cs", "fxaa_extreme_reference_cs"}) {
    const auto spirv = ReadShaderFile(QUENMARK_TEST_SHADERS, (std::string(name) + ".comp.spv").c_str());
    ASSERT_FALSE(spirv->empty()) << name;
    ASSERT_TRUE(pass.AddShader(name, *spirv, report)) << report;
  }
  struct Case {
    const char* image;
    FxaaImage (*make)();
    std::size_t least_changed;  // a reference that changed nothing would prove nothing
  };
  struct Filter {
    const char* shader;
    const char* reference;
  };
  for (const Case& c : {Case{"stand-in frame", StandInFrame, 10}, Case{"high-contrast chart", HighContrastChart, 20000}}) {
    const FxaaImage image = c.make();
    ASSERT_TRUE(pass.Upload(image, report)) << report;
    for (const Filter& f : {Filter{"fxaa_cs", "fxaa_reference_cs"}, Filter{"fxaa_extreme_cs", "fxaa_extreme_reference_cs"}}) {
      std::vector<std::uint32_t> want, got;
      ASSERT_TRUE(pass.Record(f.reference, report) && pass.Finish(report) && pass.Read(want, report)) << report;
      ASSERT_TRUE(pass.Record(f.shader, report) && pass.Finish(report) && pass.Read(got, report)) << report;
      ASSERT_EQ(got.size(), std::size_t{image.width} * image.height);
      const Difference d = Compare(got, want, image);
      EXPECT_EQ(d.pixels, 0u) << c.image << ", " << f.shader << ": " << d.pixels << " pixels, worst difference " << d.worst << ", first at ("
                              << d.first_x << ", " << d.first_y << ")";
      EXPECT_GT(d.changed, c.least_changed) << c.image << ", " << f.shader;
    }
  }
}

}  // namespace
}  // namespace gpu::vulkan::test
