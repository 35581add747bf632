#pragma once
// Files of the frame folder (VANTOR_NATIVE_FRAME_DIR): the one writer the
// diagnostics use, answering a JSON fragment that names the file and its SHA-256.

#include <cstddef>
#include <string>
#include <string_view>

namespace gpu {

// "file":"<name>","sha256":"<hex>" when written whole, "sha256":"write-failed"
// when opening or writing failed, "file":null,"sha256":null without a folder.
std::string WriteFrameBytes(std::string_view name, const void* bytes, std::size_t size);
enum class FrameWrite { kNoFolder, kFailed, kWritten };
// The bytes as the file `name` in the frame folder.
FrameWrite WriteFrameFile(std::string_view name, const void* bytes, std::size_t size);
inline std::string WriteFrameText(std::string_view name, std::string_view text) {
  return WriteFrameBytes(name, text.data(), text.size());
}

}  // namespace gpu
