/*
 * Defines the shared atomic switches, both off at program start.
 */
#include "controls/shared_flags.h"

namespace quenmark {

std::atomic<bool> NativeRendererOn{false};
std::atomic<bool> MenuOwnsInput{false};

}  // namespace quenmark
