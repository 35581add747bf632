/*
 * Writes diagnostic bytes into the frame folder, looked up anew on each call, and turns the
 * outcome into a JSON fragment.
 */
#include "gpu/diagnostics/frame_files.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "digest/sha256.h"
#include "gpu/host/json_text.h"
#include "platform/file_write.h"

namespace gpu {

FrameWrite WriteFrameFile(std::string_view name, const void* bytes, std::size_t size) {
  const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
  if (folder == nullptr || *folder == '\0') return FrameWrite::kNoFolder;
  std::FILE* file = quenmark::platform::OpenOutputStdio(fmt::format("{}/{}", folder, name));
  if (file == nullptr) return FrameWrite::kFailed;
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  // fclose comes first in the condition so the file is closed even after a short write, and a
  // failed final flush counts as failure.
  return std::fclose(file) == 0 && written ? FrameWrite::kWritten : FrameWrite::kFailed;
}

std::string WriteFrameBytes(std::string_view name, const void* bytes, std::size_t size) {
  const FrameWrite result = WriteFrameFile(name, bytes, size);
  if (result == FrameWrite::kNoFolder) return R"("file":null,"sha256":null)";
  // The digest covers the bytes in memory; the file is not read back.
  const std::string digest = result == FrameWrite::kWritten ? Sha256Hex(bytes, size) : "write-failed";
  return fmt::format(R"("file":{},"sha256":"{}")", host::JsonString(name), digest);
}

}  // namespace gpu
