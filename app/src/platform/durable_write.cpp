/*
 * Writes the temporary in full, flushes it and only then renames it, so a failure in any earlier
 * step returns before the target is touched.
 */
#include "platform/durable_write.h"

#include <fstream>
#include <system_error>

#include "platform/files.h"

namespace quenmark::platform {

bool ReplaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& temporary,
                        std::string_view bytes) {
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing pushes out buffered bytes, so the check below also catches late write errors.
    out.close();
    if (!out) return false;
  }
  std::error_code error;
  if (FlushFileToDevice(temporary, error) != FlushStatus::Flushed) return false;
  return !ReplaceFile(temporary, target);
}

}  // namespace quenmark::platform
