#include "gpu/diagnostics/frame_files.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "digest/sha256.h"
#include "gpu/host/json_text.h"

namespace gpu {

std::string WriteFrameBytes(std::string_view name, const void* bytes, std::size_t size) {
  const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
  if (folder == nullptr || *folder == '\0') return R"("file":null,"sha256":null)";
  std::string digest = "write-failed";
  if (std::FILE* file = std::fopen(fmt::format("{}/{}", folder, name).c_str(), "wb")) {
    const bool written = std::fwrite(bytes, 1, size, file) == size;
    if (std::fclose(file) == 0 && written) digest = Sha256Hex(bytes, size);
  }
  return fmt::format(R"("file":{},"sha256":"{}")", host::JsonString(name), digest);
}

}  // namespace gpu
