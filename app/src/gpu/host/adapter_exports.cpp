// Hybrid-graphics drivers read these exports of the executable at process start
// and then run the program on the discrete adapter. Built as an object library
// linked straight into the executable and exported from its dynamic symbol
// table (see CMakeLists.txt).
#include <cstdint>

extern "C" {
__attribute__((visibility("default"), used)) std::uint32_t NvOptimusEnablement = 1;
__attribute__((visibility("default"), used)) std::uint32_t AmdPowerXpressRequestHighPerformance = 1;
}
