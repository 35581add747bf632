// Linked into every test program. Nobody answers a message box or a picker in
// a test: before any test runs, the process (and every program and death-test
// child it starts) has the boxes answered at once, their text going to the
// standard error stream, and the pickers cancelled. A test of the picker itself,
// or one that brings its own picker on the PATH, sets the value to "boxes".
#include <stdlib.h>

namespace {

[[maybe_unused]] const bool kDialogsAnswered = [] {
  setenv("QUENMARK_TEST_ANSWER_DIALOGS", "1", 1);
  // The runtime's own message box logs instead of waiting.
  setenv("VANTOR_MESSAGE_BOXES", "log", 1);
  return true;
}();

}  // namespace
