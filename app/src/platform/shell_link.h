// Writing a Windows shell link (.lnk): a Unicode link without an ID list that
// names its target by path and also records it in the environment-path block.
#pragma once

#include <filesystem>
#include <string>

namespace quenmark::platform {

struct ShellLink {
  std::string target;          // UTF-8
  std::string working_folder;  // UTF-8
  std::string arguments;       // one command line, already quoted
  std::string icon;            // file holding the icon; index 0
};

// The file's bytes; empty when a text is not UTF-8 or too long for the format.
std::string EncodeShellLink(const ShellLink& link);
// Replaces `file` by the link (through "<file>.tmp"); false when it cannot be encoded or
// written.
bool SaveShellLink(const std::filesystem::path& file, const ShellLink& link);

}  // namespace quenmark::platform
