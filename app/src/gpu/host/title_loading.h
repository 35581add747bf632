#pragma once
// What the loading hooks note about the title's loads and the pipeline
// threads read without a lock: whether the title is loading now, and the key
// of the last resource it loaded.

#include <cstdint>

namespace gpu::host {

bool TitleLoading();
// Raises the flag; LowerTitleLoading answers whether it was up.
void RaiseTitleLoading();
bool LowerTitleLoading();

std::uint32_t LastResourceKey();
void NoteResourceKey(std::uint32_t key);

}  // namespace gpu::host
