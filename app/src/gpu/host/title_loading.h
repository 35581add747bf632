#pragma once
// What the title's hooks note about its progress and the renderer's threads
// read without a lock: whether the title is loading now, the key of the last
// resource it loaded, and the number of swaps so far (1 for the first).

#include <cstdint>

namespace gpu::host {

bool TitleLoading();
// Raises the flag; LowerTitleLoading answers whether it was up.
void RaiseTitleLoading();
bool LowerTitleLoading();

std::uint32_t LastResourceKey();
void NoteResourceKey(std::uint32_t key);

std::uint64_t SwapCount();
// The swap hook counts each swap; answers the new count.
std::uint64_t CountSwap();
// Tests: back to no swap.
void ResetSwapCountForTest();

}  // namespace gpu::host
