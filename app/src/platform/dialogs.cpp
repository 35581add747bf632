/*
 * Wraps message text by characters and shows it in an SDL message box, or writes it to standard
 * error when no box can be shown or a test setting answers for the player. WrapMessageText splits
 * the text at line breaks and passes each piece to WrapParagraph, which counts UTF-8 characters
 * rather than bytes. ShowWarningMessage takes the same route as ShowFatalMessage, so both block
 * until the box is closed.
 */
#include "platform/dialogs.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace quenmark::platform {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; the remaining bytes each start a character.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += IsContinuationByte(c) ? 0 : 1;
  return count;
}

// The byte length of the first `characters` characters of `text` (all of it when shorter).
std::size_t PrefixBytes(std::string_view text, std::size_t characters) {
  std::size_t bytes = 0;
  for (std::size_t seen = 0; bytes < text.size(); ++bytes) {
    // Stops only at the start of a character, so a cut never splits one: for "aéb" and 2
    // characters the result is 3 bytes.
    if (!IsContinuationByte(text[bytes]) && seen++ == characters) break;
  }
  return bytes;
}

// Appends one paragraph (no line break in it) broken into lines of at most `columns`.
void WrapParagraph(std::string_view paragraph, std::size_t columns, std::string& out) {
  std::string line;
  std::size_t line_characters = 0;
  auto end_line = [&] {
    out += line;
    out += '\n';
    line.clear();
    line_characters = 0;
  };
  std::size_t at = 0;
  while (at < paragraph.size()) {
    if (paragraph[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t word_end = std::min(paragraph.find(' ', at), paragraph.size());
    std::string_view word = paragraph.substr(at, word_end - at);
    at = word_end;
    std::size_t word_characters = CharacterCount(word);
    // The 1 is the joining space. With 10 columns, "hello" and "world" need 5 + 1 + 5 = 11, so the
    // second word starts a new line.
    if (line_characters > 0 && line_characters + 1 + word_characters > columns) end_line();
    while (word_characters > columns) {
      if (line_characters > 0) end_line();
      std::size_t cut = PrefixBytes(word, columns);
      const std::size_t slash = word.substr(0, cut).find_last_of("/\\");
      // A word that is too long is cut after its last slash within the width, which keeps path
      // parts whole. With 10 columns "/usr/share/doc" becomes "/usr/" and "share/doc". A slash in
      // first place is ignored, as it would leave a line holding nothing else.
      if (slash != std::string_view::npos && slash > 0) cut = slash + 1;
      line.assign(word.substr(0, cut));
      end_line();
      word.remove_prefix(cut);
      word_characters = CharacterCount(word);
    }
    if (word.empty()) continue;
    if (line_characters > 0) {
      line += ' ';
      ++line_characters;
    }
    line += word;
    line_characters += word_characters;
  }
  // The last line gets no line break here; WrapMessageText adds one between paragraphs, so empty
  // lines in the text survive.
  out += line;
}

void WriteToStandardError(std::string_view caption, std::string_view message) {
  std::string text;
  text.reserve(caption.size() + message.size() + 3);
  text.append(caption).append(": ").append(message).append("\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string WrapMessageText(std::string_view text, std::size_t columns) {
  // With zero columns the division below would fail, and the cutting loop would remove nothing and
  // never end.
  if (columns == 0) columns = 1;
  std::string out;
  out.reserve(text.size() + text.size() / columns + 1);
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    WrapParagraph(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), columns,
                  out);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

DialogAnswers TestDialogAnswers() {
  const std::optional<std::string> value = GetEnvironmentVariable("QUENMARK_TEST_ANSWER_DIALOGS");
  if (!value) return DialogAnswers::kPlayer;
  if (*value == "1") return DialogAnswers::kBoxesAndPickers;
  if (*value == "boxes") return DialogAnswers::kBoxes;
  return DialogAnswers::kPlayer;
}

void ShowFatalMessage(std::string_view caption, std::string_view message) {
  // Either test answer suppresses the box, as nobody is there to close it.
  if (TestDialogAnswers() != DialogAnswers::kPlayer) {
    WriteToStandardError(caption, message);
    return;
  }
  const std::string caption_text(caption);
  const std::string message_text = WrapMessageText(message);
  // SDL's simple message box needs no initialised video subsystem, only a
  // display; it is modal and returns when the player closes it.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  if ((x11 && *x11) || (wayland && *wayland)) {
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption_text.c_str(), message_text.c_str(), nullptr) == 0) {
      return;
    }
  }
  // Reached without a display or when SDL reports an error; the text goes out unwrapped.
  WriteToStandardError(caption, message);
}

void ShowWarningMessage(std::string_view caption, std::string_view message) { ShowFatalMessage(caption, message); }

}  // namespace quenmark::platform
