#pragma once
// Reads and checks the port's reviewed values (reviewed.toml): every key
// present, 32 and 184 code bytes, 101 + 20 handler rows, 7 data items (six
// words and one 32-byte block), call sites 4-aligned, inside the code range
// and distinct, and the flush call site at its fixed place.

#include <string>
#include <string_view>

#include "gpu/host/reviewed_values.h"

namespace quenmark::tools {

// False with a one-line reason when the text is not a complete, valid record.
bool ReadReviewedValues(std::string_view text, gpu::host::ReviewedValues& out, std::string& error);
// The record as a C++ initializer of gpu::host::ReviewedValues.
std::string ReviewedInitializer(const gpu::host::ReviewedValues& values);

}  // namespace quenmark::tools
