#pragma once
// Messages shown to the player by the operating system.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenmark::platform {

// The widest line of a box's text, in characters: the desktop's box shows each
// line whole, and a longer one runs past the edges of the screen.
inline constexpr std::size_t kMessageBoxColumns = 72;

// The text broken into lines of at most `columns` characters (UTF-8 characters,
// not bytes) at spaces, as the box shows it; its own line breaks stay. A word
// longer than a line (a path) is broken after its last '/' or '\\' that fits,
// else at the width, never inside a UTF-8 character.
std::string WrapMessageText(std::string_view text, std::size_t columns = kMessageBoxColumns);

// Shows a modal error message with the caption and returns when it was
// dismissed; the box shows the message wrapped to fit the screen. Without a
// desktop message box (this platform), the caption and the message go to the
// standard error stream as they are.
void ShowFatalMessage(std::string_view caption, std::string_view message);

// Shows a modal warning with one OK button and no owner window, and returns
// when it was dismissed; on this platform it goes to the standard error stream
// like the fatal message.
void ShowWarningMessage(std::string_view caption, std::string_view message);

// Nobody sits at a test run to answer a box or a picker, so the test harness
// sets "QUENMARK_TEST_ANSWER_DIALOGS": "1" answers every message box at once
// with its default answer (OK), the caption and the message going to the
// standard error stream exactly as where no box can open, and cancels every
// picker at once; "boxes" answers the boxes only and leaves the picker to the
// one the test put on the PATH. Unset (a player's start), boxes and pickers
// wait for the player.
enum class DialogAnswers { kPlayer, kBoxes, kBoxesAndPickers };
DialogAnswers TestDialogAnswers();

}  // namespace quenmark::platform
