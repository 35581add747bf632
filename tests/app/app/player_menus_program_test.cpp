// The menus as a new player meets them: the real program, started with an
// empty home on a private 1280 x 720 X server with the validation layer
// watching, driven by keys and pointer clicks as the server delivers them.
// The screen is read back (xwd) and its pixels say what has the focus: a
// focused button of the setup screen and of a dialog is an orange plate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen_program_fixture.h"
#include "x_window_manager.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ReadText;
using vantor::test::XwdPixel;
using vantor::test::XwdScreen;

using quenmark::testing::Orange;

// What a command prints; empty when it cannot run.
std::string CommandOutput(const std::string& command) {
  std::string text;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) text.append(buffer, read);
    ::pclose(pipe);
  }
  return text;
}

// The title's X window, found by its name; 0 when none shows within a minute.
unsigned long TitleWindow() {
  const std::string found = CommandOutput("timeout 60 xdotool search --sync --onlyvisible --name Corvanth 2>/dev/null");
  return std::strtoul(found.c_str(), nullptr, 10);
}

// Whether the window manager holds the window in full screen, as its state
// property says.
bool FullScreen(unsigned long window) {
  return CommandOutput("xprop -id " + std::to_string(window) + " _NET_WM_STATE 2>/dev/null")
             .find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

// The file's number on its file system: a save moves a new file over it.
ino_t FileNumber(const fs::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Where the setup screen's items, the first dialog button and the panel's
// orange rule under its tabs stand on a 1280 x 720 screen.
constexpr int kItemX = 470, kFirstItemY = 353, kSecondItemY = 402, kQuitY = 450;
constexpr int kDialogButtonX = 400, kDialogButtonY = 396;
constexpr int kPanelRuleX = 300, kPanelRuleY = 119;
// A row of the panel: its left edge, width and height, and the display tab's
// last row (Fullscreen).
constexpr int kRowLeft = 139, kRowWidth = 536, kRowHeight = 40, kFullscreenRowY = 502;

bool FirstItemFocused(const XwdScreen& screen) { return Orange(screen.At(kItemX, kFirstItemY)); }
bool SecondItemFocused(const XwdScreen& screen) { return Orange(screen.At(kItemX, kSecondItemY)); }
bool DialogShown(const XwdScreen& screen) { return Orange(screen.At(kDialogButtonX, kDialogButtonY)); }
bool PanelShown(const XwdScreen& screen) { return Orange(screen.At(kPanelRuleX, kPanelRuleY)); }
// The restart offer's two buttons, LATER and RESTART NOW, focused.
constexpr int kOfferLaterX = 395, kOfferRestartX = 545, kOfferButtonsY = 425;
bool OfferLaterFocused(const XwdScreen& screen) { return Orange(screen.At(kOfferLaterX, kOfferButtonsY)); }
bool OfferRestartFocused(const XwdScreen& screen) { return Orange(screen.At(kOfferRestartX, kOfferButtonsY)); }

// A dialog (the capture's, the exit question): its red left border on the
// screen's middle row (the dialog is centred, 600 dp wide).
bool DialogBorderShown(const XwdScreen& screen) {
  const XwdPixel p = screen.At(341, 360);
  return p.r > 170 && p.g < 80 && p.b < 80;
}

// How many pixels two screens of the same size do not share.
std::size_t DifferingPixels(const XwdScreen& a, const XwdScreen& b) {
  if (a.width != b.width || a.height != b.height) return a.pixels.size();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const XwdPixel& p = a.pixels[i];
    const XwdPixel& q = b.pixels[i];
    if (p.r != q.r || p.g != q.g || p.b != q.b) ++differing;
  }
  return differing;
}

class PlayerMenusProgram : public quenmark::testing::ScreenProgramTest {
 protected:
  void SetUp() override {
    ScreenProgramTest::SetUp();
    if (HasFatalFailure()) return;
    // The system picker (zenity) answers whatever the test last wrote.
    const fs::path bin = folder_.path / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\ncat '" << answer_.string() << "'\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    environment_.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
    // The program's message boxes are answered, its picker is this one.
    environment_.emplace_back("QUENMARK_TEST_ANSWER_DIALOGS", "boxes");
  }

  // A key capture waits 30 s instead of 5: on a loaded machine the screen
  // reads between the capture's start and the test's key can take longer than
  // a player's reaction.
  void LongKeyCaptures() { environment_.emplace_back("QUENMARK_TEST_KEY_CAPTURE_SECONDS", "30"); }
  void Answer(const std::string& chosen) { std::ofstream(answer_) << chosen << "\n"; }
  // A random file that no probe recognizes as the game.
  fs::path NotTheGame() {
    const fs::path file = folder_.path / "x.iso";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 100000; ++i) out.put(static_cast<char>((i * 7919 + 13) % 251));
    return file;
  }

  // Starts the program on the native renderer with these arguments after the
  // data folder and the log file.
  void Start(const fs::path& program, std::vector<std::string> extra) {
    quenmark::testing::ProgramOptions options;
    options.environment = environment_;
    std::vector<std::string> arguments = {program.string(), "--log_file=" + log_.string(), "--renderer=native",
                                          "--native_backend=vulkan", "--data_root=" + data_.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    pid_ = quenmark::testing::StartProgram(arguments, output_, options);
  }
  // Starts the program with the game chosen and opens SETTINGS, the second
  // item of its setup screen.
  void OpenSettingsAtSetup() {
    Start(QUENMARK_PROGRAM, {"--game_data_root=" GAME_FOLDER, "--setup=true"});
    ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Setup presentation ready", 90)) << Everything();
    ASSERT_TRUE(WaitForScreen(FirstItemFocused));
    Press({"Down", "Return"}, 800);
    ASSERT_TRUE(WaitForScreen(PanelShown));
  }
  // Starts a copy of the installation (no game lies beside it to be found),
  // with no game chosen before, and waits for its setup screen.
  void StartAtSetup(std::vector<std::string> extra) {
    Start(quenmark::testing::InstallCopy(QUENMARK_PROGRAM, folder_.path / "install"), std::move(extra));
    ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Setup presentation ready", 90)) << Everything();
    ASSERT_TRUE(WaitForScreen(FirstItemFocused)) << "the setup screen's first item has no focus";
  }
  // Plugs in a game pad (an SDL virtual controller in the program) whose held
  // buttons `Hold` sets; the title keeps running until the window closes.
  void WithPad() {
    environment_.emplace_back("LD_PRELOAD", VIRTUAL_PAD_PRELOAD);
    environment_.emplace_back("QUENMARK_TEST_PAD_FILE", pad_file_.string());
    // The sanitizer's runtime need not come first when the pad is preloaded.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment_.emplace_back("ASAN_OPTIONS", (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                                  "detect_leaks=0:quarantine_size_mb=16:verify_asan_link_order=0");
    std::ofstream(pad_file_) << "\n";
  }
  // The pad's held buttons by their SDL names ("back start", "a", "dpdown"),
  // held until the menus have read the pad with them (once a frame, and a
  // loaded machine's frames are long), then for `pause_ms`.
  void Hold(const std::string& buttons, int pause_ms = 400) {
    std::ofstream(pad_file_) << buttons << "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !MenusRead(buttons)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  // Whether the menus' last read of the pad applied exactly these buttons.
  bool MenusRead(const std::string& buttons) {
    const std::string seen = ReadText(pad_file_.string() + ".seen");
    const std::size_t blank = seen.find(' ');
    if (blank == std::string::npos || seen.size() < blank + 2 || seen.back() != '\n') return false;
    return seen.substr(blank + 1, seen.size() - blank - 2) == buttons;
  }
  // Lines the program (and its game process) wrote to its output.
  std::size_t Printed(const std::string& line) {
    const std::string text = ReadText(output_);
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
    return count;
  }
  bool WaitForPrinted(const std::string& line, std::size_t times = 1, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Printed(line) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Next `tabs` times from the panel's first tab, each time until the panel
  // logs the tab it shows: a tab changes at the next frame, and a key sent
  // before then would act on the tab before.
  void NextTabs(int tabs) {
    for (int tab = 1; tab <= tabs; ++tab) {
      const std::string line = "[quenmark] Settings shown on tab " + std::to_string(tab);
      const std::size_t before = Printed(line);
      Press({"Next"});
      ASSERT_TRUE(WaitForPrinted(line, before + 1)) << Everything();
    }
  }
  void Press(std::initializer_list<const char*> keys, int pause_ms = 300) {
    for (const char* key : keys) {
      ASSERT_TRUE(quenmark::testing::PressKey(key)) << key << Everything();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  // A left click at (x, y) through the X test extension, as a pointer gives it;
  // then the pointer leaves the menus, so that no hover moves the focus.
  void Click(int x, int y) {
    const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                                " sleep 0.3 click 1 sleep 0.3 mousemove 0 0";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The text on the screen as the OCR engine (tesseract) reads it; `base`.txt
  // keeps it.
  std::string Read(const XwdScreen& screen, const fs::path& base) {
    const fs::path image = base.string() + ".ppm";
    vantor::test::WritePpm(screen, image);
    if (!vantor::test::RecognizeText(image, base)) return {};
    return ReadText(base.string() + ".txt");
  }

  // Waits for the settings panel to be shown with every one of `texts` read on
  // it; a failure says what was read last.
  ::testing::AssertionResult WaitForPanelText(std::initializer_list<std::string> texts) {
    const fs::path base = folder_.path / "panel";
    const bool shown = WaitForScreen([&](const XwdScreen& screen) {
      if (!PanelShown(screen)) return false;
      const std::string text = Read(screen, base);
      return std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& wanted) { return text.find(wanted) != std::string::npos; });
    });
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the panel reads:\n" << ReadText(base.string() + ".txt");
  }

  // The words in one row of the panel, the row around `y`, in upper case:
  // the OCR engine reads a whole screen's label and value columns apart.
  std::string ReadRow(const XwdScreen& screen, int y, const fs::path& base) {
    const fs::path image = base.string() + ".ppm";
    vantor::test::WritePpm(screen, image, kRowLeft, y - kRowHeight / 2, kRowWidth, kRowHeight);
    if (!vantor::test::RecognizeText(image, base)) return {};
    std::string words = ReadText(base.string() + ".txt");
    std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::toupper(c); });
    return words;
  }

  // Alt+F4 on the game's window ends the session in order, with exit code 0.
  void CloseWithAltF4() {
    std::system("xdotool key alt+F4 alt+F4");
    const quenmark::testing::Outcome ended = quenmark::testing::WaitForProgram(pid_, std::chrono::seconds(60));
    pid_ = 0;
    EXPECT_EQ(ended.code, 0) << Everything();
  }

  // A click on QUIT ends the program cleanly, without a validation error.
  void QuitFromSetup(int quit_y = kQuitY) {
    Click(640, quit_y);
    ExpectCleanEnd();
  }
  bool WaitForFullScreen(unsigned long window, bool wanted) {
    return WaitFor([&] { return FullScreen(window) == wanted; });
  }

  const fs::path answer_ = folder_.path / "picked.txt", pad_file_ = folder_.path / "pad.txt";
};

// "FILE NOT RECOGNIZED" over the setup screen, cancelled by Escape: the setup
// screen has its focus back where it was, and Down and Enter reach SETTINGS.
TEST_F(PlayerMenusProgram, ACancelledDialogHandsTheKeysBackToTheSetupScreen) {
  Answer(NotTheGame().string());
  StartAtSetup({});
  Press({"Return"});
  ASSERT_TRUE(WaitForScreen(DialogShown)) << "no dialog for a file that is not the game\n" << Everything();
  Press({"Escape"});
  EXPECT_TRUE(WaitForScreen(FirstItemFocused)) << "CHOOSE THE GAME has not its focus back";
  Press({"Down"});
  EXPECT_TRUE(WaitForScreen(SecondItemFocused)) << "Down after the dialog does not reach SETTINGS";
  Press({"Return"});
  EXPECT_TRUE(WaitForScreen(PanelShown)) << "Enter on SETTINGS does not open the panel";
  Press({"Escape"});
  EXPECT_TRUE(WaitForScreen([](const XwdScreen& screen) { return FirstItemFocused(screen) || SecondItemFocused(screen); }))
      << "the closed panel leaves the setup screen without focus";
  QuitFromSetup();
}

// The same by the pointer: a click on the dialog's CANCEL closes it and the
// setup screen keeps answering keys; a click on SETTINGS opens the panel.
TEST_F(PlayerMenusProgram, ClicksOnADialogAndOnTheSetupScreenActivateTheirButtons) {
  Answer(NotTheGame().string());
  StartAtSetup({});
  Click(640, kFirstItemY);
  ASSERT_TRUE(WaitForScreen(DialogShown)) << "a click on CHOOSE THE GAME opens no picker\n" << Everything();
  Click(kDialogButtonX, kDialogButtonY);
  EXPECT_TRUE(WaitForScreen(FirstItemFocused)) << "a click on CANCEL leaves the setup screen without focus";
  Press({"Down"});
  EXPECT_TRUE(WaitForScreen(SecondItemFocused)) << "Down after the clicked dialog does not reach SETTINGS";
  Press({"Up"});
  ASSERT_TRUE(WaitForScreen(FirstItemFocused));
  Click(640, kSecondItemY);
  EXPECT_TRUE(WaitForScreen(PanelShown)) << "a click on SETTINGS does not open the panel";
  Press({"Escape"});
  QuitFromSetup();
}

// The pad's game-menu chord (Back+Start) opens the menu over the running title
// and, pressed again, closes it: once each, the close not undone by the menu
// frame it draws.
TEST_F(PlayerMenusProgram, ThePadChordOpensAndClosesTheGameMenu) {
  WithPad();
  environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  Start(QUENMARK_PROGRAM, {"--game_data_root=" GAME_FOLDER});
  ASSERT_TRUE(WaitForPrinted("Frame rate:", 1, 90)) << Everything();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Hold("back start");
  ASSERT_TRUE(WaitForPrinted("[quenmark] Game menu opened")) << Everything();
  Hold("", 800);
  Hold("back start");
  EXPECT_TRUE(WaitForPrinted("[quenmark] Game menu closed")) << Everything();
  Hold("", 1500);
  EXPECT_EQ(Printed("[quenmark] Game menu opened"), 1u) << "the chord that closed the menu opened it again\n"
                                                       << ReadText(output_);
  EXPECT_EQ(Printed("[quenmark] Game menu closed"), 1u);
}

// SETTINGS, CONTROLS, "Menu shortcut": the dialog says "Click and press the new
// key (5 s). Right-click clears". A right-click gives the shortcut back its
// default key, and a left click is no key: the key pressed after it is saved.
TEST_F(PlayerMenusProgram, TheMenuShortcutTakesNoMouseButton) {
  LongKeyCaptures();
  const fs::path toml = data_ / "quenmark.toml";
  const auto capture = [&](const std::string& what) {
    fs::remove(log_);
    ASSERT_NO_FATAL_FAILURE(OpenSettingsAtSetup());
    // The controls tab, its third row, and the capture.
    NextTabs(3);
    Press({"Down", "Down", "Return"});
    ASSERT_TRUE(WaitForScreen(DialogBorderShown)) << "no capture dialog";
    if (what == "right-click") {
      ASSERT_EQ(std::system("xdotool mousemove 640 680 sleep 0.3 click 3 sleep 0.3 mousemove 0 0"), 0);
    } else if (what == "W") {
      Press({"W"});
    } else {
      Click(640, 680);
      Press({"F6"});
    }
    ASSERT_TRUE(WaitForScreen([](const XwdScreen& screen) { return !DialogBorderShown(screen); }))
        << "the capture dialog stays";
    // The panel closes; QUIT (below PLAY, SETTINGS and DLC) ends the program.
    Press({"Escape"}, 1000);
    QuitFromSetup(kQuitY + 48);
  };
  capture("right-click");
  EXPECT_NE(ReadText(toml).find("bind_game_menu = 'F1'"), std::string::npos) << ReadText(toml);
  capture("left click, F6");
  EXPECT_NE(ReadText(toml).find("bind_game_menu = 'F6'"), std::string::npos) << ReadText(toml);
  capture("right-click");
  EXPECT_NE(ReadText(toml).find("bind_game_menu = 'F1'"), std::string::npos) << "a right-click clears\n"
                                                                              << ReadText(toml);
  // "A key already in use leaves its previous input": W no longer moves.
  capture("W");
  const std::string text = ReadText(toml);
  EXPECT_NE(text.find("bind_game_menu = 'W'"), std::string::npos) << text;
  // Player 1's keys under [controls] had W; the runtime's own list at the top
  // keeps its default.
  std::size_t bound = 0;
  for (std::size_t at = text.find("keybind_lstick_up = 'W'"); at != std::string::npos;
       at = text.find("keybind_lstick_up = 'W'", at + 1)) {
    ++bound;
  }
  EXPECT_EQ(bound, 1u) << text;
}

// SETTINGS, CONTROLS, "Menu shortcut" captured again and again in one session,
// as a player tries keys: a key the menus move with (Down, Tab) is refused with
// the controls screen's message and the dialog keeps waiting, until the time
// limit closes it; W, which player 1 walks with, is taken and freed from
// [controls]; the capture after it takes F8; Escape closes the last one.
TEST_F(PlayerMenusProgram, MenuShortcutCapturesFollowOneAnother) {
  LongKeyCaptures();
  const fs::path toml = data_ / "quenmark.toml";
  ASSERT_NO_FATAL_FAILURE(OpenSettingsAtSetup());
  const auto saved = [&](const std::string& key) {
    return quenmark::testing::WaitForText(toml, "bind_game_menu = '" + key + "'", 60);
  };
  ASSERT_TRUE(saved("F1")) << ReadText(toml);
  // The controls tab, its third row, and the capture.
  NextTabs(3);
  Press({"Down", "Down", "Return"});
  ASSERT_TRUE(WaitForScreen(DialogBorderShown)) << "no capture dialog";
  // A refused key is logged when the capture starts again, and the capture's
  // time limit starts again with it: the next key follows the log line, not
  // the screen, which a loaded machine may show later than that.
  const auto refused_logged = [&](const char* key) {
    return quenmark::testing::WaitForText(log_, std::string("[quenmark] Menu key ") + key + " refused", 60);
  };
  Press({"Down"}, 0);
  EXPECT_TRUE(refused_logged("Down")) << Everything();
  // Still waiting: the next key is taken.
  Press({"W"});
  EXPECT_TRUE(saved("W")) << ReadText(toml);
  EXPECT_TRUE(WaitForScreen([](const XwdScreen& screen) { return !DialogBorderShown(screen); })) << "the dialog stays";
  EXPECT_EQ(ReadText(toml).find("keybind_lstick_up = 'W'\n[controls"), std::string::npos) << ReadText(toml);

  // The capture after one that freed a key from [controls].
  Press({"Return"});
  ASSERT_TRUE(WaitForScreen(DialogBorderShown)) << "the row does not capture again";
  Press({"F8"});
  EXPECT_TRUE(saved("F8")) << "the capture after W was lost\n" << ReadText(toml);
  ASSERT_TRUE(WaitForScreen([](const XwdScreen& screen) { return !DialogBorderShown(screen); }));

  // A refused key, then nothing: the time limit closes the dialog.
  Press({"Return"});
  ASSERT_TRUE(WaitForScreen(DialogBorderShown));
  // The refusal is shown as the controls screen shows it: the screen is only
  // grabbed while the dialog waits, and read afterwards.
  const fs::path refusal = folder_.path / "refusal";
  const XwdScreen asking = Shot();
  XwdScreen shown;
  Press({"Tab"}, 0);
  EXPECT_TRUE(WaitForScreen(
      [&](const XwdScreen& screen) {
        if (!DialogBorderShown(screen) || DifferingPixels(screen, asking) < 200) return false;
        shown = screen;
        return true;
      },
      60))
      << "the refusal is never shown";
  EXPECT_TRUE(refused_logged("Tab")) << Everything();
  EXPECT_NE(Read(shown, refusal).find("reserved"), std::string::npos)
      << "Tab is not refused:\n" << ReadText(refusal.string() + ".txt");
  EXPECT_TRUE(WaitForScreen([](const XwdScreen& screen) { return !DialogBorderShown(screen); }, 180))
      << "the time limit does not close the dialog";
  // Escape closes a capture too; the shortcut stays F8.
  Press({"Return"});
  ASSERT_TRUE(WaitForScreen(DialogBorderShown));
  Press({"Escape"});
  EXPECT_TRUE(WaitForScreen([](const XwdScreen& screen) { return !DialogBorderShown(screen); }));
  EXPECT_NE(ReadText(toml).find("bind_game_menu = 'F8'"), std::string::npos) << ReadText(toml);
  Press({"Escape"}, 1000);
  ASSERT_TRUE(WaitForScreen([](const XwdScreen& screen) { return !PanelShown(screen); }));
  QuitFromSetup(kQuitY + 48);
}

// SETTINGS, DISPLAY with the pointer resting over the panel: Right on
// Fullscreen (the last row) turns it off and changes the window under the
// still pointer, and the keys stay on Fullscreen: the next Down and Right turn
// it on again, the frame rate under the pointer's rows untouched.
TEST_F(PlayerMenusProgram, AStillPointerTakesNoFocusWhenTheWindowChanges) {
  const fs::path toml = data_ / "quenmark.toml";
  Start(QUENMARK_PROGRAM, {"--game_data_root=" GAME_FOLDER, "--setup=true"});
  ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Setup presentation ready", 90)) << Everything();
  ASSERT_TRUE(WaitForScreen(FirstItemFocused));
  // The pointer comes to rest over the first item; the panel then opens under it.
  ASSERT_EQ(std::system("xdotool mousemove 640 360"), 0);
  Press({"Down", "Return"}, 800);
  ASSERT_TRUE(WaitForScreen(PanelShown));
  NextTabs(1);
  Press({"Down", "Down", "Down", "Down", "Down", "Down", "Right"});
  ASSERT_TRUE(quenmark::testing::WaitForText(toml, "fullscreen = false", 60)) << ReadText(toml);
  Press({"Down", "Right"});
  EXPECT_TRUE(quenmark::testing::WaitForText(toml, "fullscreen = true", 60)) << ReadText(toml);
  EXPECT_NE(ReadText(toml).find("frame_rate = 60"), std::string::npos) << ReadText(toml);
  ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);
  Press({"Escape"}, 1000);
  QuitFromSetup(kQuitY + 48);
}

// SETTINGS, "Game language" in a new data folder: the translation that ships
// with the program is offered under its own name after the game's languages;
// chosen, it is saved with English as the game language, and the next start
// shows the title's text tables in it.
TEST_F(PlayerMenusProgram, TheShippedTranslationIsAGameLanguageTheNextStartUses) {
  const fs::path toml = data_ / "quenmark.toml";
  ASSERT_NO_FATAL_FAILURE(OpenSettingsAtSetup());
  // The game tab's second row, one step back from English: its last choice.
  Press({"Down", "Left"});
  ASSERT_TRUE(quenmark::testing::WaitForText(toml, "translation_mod = 'pt-br'", 60)) << ReadText(toml);
  EXPECT_NE(ReadText(toml).find("user_language = 1\n"), std::string::npos) << ReadText(toml);
  // The row reads the mod's name once the focus has moved on (the orange
  // value of the focused row escapes the OCR engine).
  Press({"Down"});
  EXPECT_TRUE(WaitForPanelText({"Game language", "Portugu"})) << "on the game tab";
  Press({"Escape"}, 1000);
  QuitFromSetup(kQuitY + 48);

  fs::remove(log_);
  Start(QUENMARK_PROGRAM, {"--game_data_root=" GAME_FOLDER});
  const quenmark::testing::Outcome ended = quenmark::testing::WaitForProgram(pid_, std::chrono::seconds(300));
  pid_ = 0;
  EXPECT_EQ(ended.code, 0) << Everything();
  const std::string log = ReadText(log_);
  EXPECT_NE(log.find("Execution complete"), std::string::npos) << Everything();
  EXPECT_NE(log.find("[translation] loaded Português (pt-br) with 5 text IDs"), std::string::npos) << log;
  EXPECT_NE(log.find("[translation] table rebuilt: resource=AB00018A replaced=3 rejected=0"), std::string::npos) << log;
  EXPECT_NE(log.find("[translation] table rebuilt: resource=5400047A replaced=2 rejected=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("[translation] original text retained"), std::string::npos) << log;
  EXPECT_EQ(Everything().find("Validation Error"), std::string::npos) << Everything();
}

// Full screen left by F11, or never entered with "--fullscreen=false", under a
// window manager as on a desktop: Settings > Display reads "Fullscreen Off"
// while the file still says on, and one Right takes the window to full
// screen; F11 under the open panel turns the row back to Off, and F11 under a
// restart offer leaves the offer in front until it is answered.
TEST_F(PlayerMenusProgram, TheFullscreenRowReadsTheWindowAndOneStepChangesIt) {
  const quenmark::testing::WindowManager manager;
  ASSERT_TRUE(manager.ok()) << "the window manager did not start";
  environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  const fs::path toml = data_ / "quenmark.toml";
  for (const std::string start : {"F11", "--fullscreen=false"}) {
    SCOPED_TRACE(start);
    const bool by_key = start == "F11";
    std::vector<std::string> arguments = {"--game_data_root=" GAME_FOLDER};
    if (!by_key) arguments.push_back(start);
    Start(QUENMARK_PROGRAM, arguments);
    ASSERT_TRUE(WaitForPrinted("Frame rate:", 1, 90)) << Everything();
    const unsigned long window = TitleWindow();
    ASSERT_NE(window, 0u) << Everything();
    if (by_key) {
      ASSERT_TRUE(WaitForFullScreen(window, true)) << "the title does not start in full screen";
      Press({"F11"});
    }
    ASSERT_TRUE(WaitForFullScreen(window, false)) << "the window stays in full screen";
    EXPECT_NE(ReadText(toml).find("fullscreen = true"), std::string::npos) << ReadText(toml);
    // F1, SETTINGS, the display tab: its last row reads the window (an
    // orange value, the focused row's, escapes the OCR engine; this one is not).
    Press({"F1"});
    ASSERT_TRUE(WaitForPrinted("[quenmark] Game menu opened")) << Everything();
    Press({"Return"});
    ASSERT_TRUE(WaitForPrinted("[quenmark] Settings shown on tab 0")) << Everything();
    NextTabs(1);
    const fs::path display = folder_.path / "fullscreen-row";
    const auto reads_off = [&](const XwdScreen& screen) {
      if (!PanelShown(screen)) return false;
      const std::string row = ReadRow(screen, kFullscreenRowY, display);
      return row.find("FULLSCREEN") != std::string::npos && row.find("OFF") != std::string::npos;
    };
    EXPECT_TRUE(WaitForScreen(reads_off)) << "the Fullscreen row reads:\n" << ReadText(display.string() + ".txt");
    for (int i = 0; i < 6; ++i) Press({"Down"});
    Press({"Right"});
    EXPECT_TRUE(WaitForFullScreen(window, true)) << "one step of the row does not reach full screen";
    EXPECT_NE(ReadText(toml).find("fullscreen = true"), std::string::npos) << ReadText(toml);
    Press({"F11"});
    ASSERT_TRUE(WaitForFullScreen(window, false)) << "F11 under the panel does not leave full screen";
    Press({"Up"});
    EXPECT_TRUE(WaitForScreen(reads_off)) << "after F11 the Fullscreen row reads:\n"
                                          << ReadText(display.string() + ".txt");
    // F11 under the restart offer of another graphics API: the offer stays
    // above the panel and keeps the keys; the row follows once it closes.
    Press({"Home", "Right"});
    ASSERT_TRUE(WaitForScreen(OfferLaterFocused)) << "no restart offer for another graphics API\n" << Everything();
    Press({"F11"});
    ASSERT_TRUE(WaitForFullScreen(window, true)) << "F11 under the offer does not reach full screen";
    Press({"Right"});
    EXPECT_TRUE(WaitForScreen(OfferRestartFocused)) << "the offer lost the keys to the panel";
    Press({"Left"});
    ASSERT_TRUE(WaitForScreen(OfferLaterFocused)) << "the offer lost the keys to the panel";
    Press({"Return"});
    EXPECT_TRUE(WaitForScreen([&](const XwdScreen& screen) {
      if (!PanelShown(screen) || OfferLaterFocused(screen)) return false;
      const std::string row = ReadRow(screen, kFullscreenRowY, display);
      return row.find("FULLSCREEN") != std::string::npos && row.find("ON") != std::string::npos;
    })) << "after the offer the Fullscreen row reads:\n" << ReadText(display.string() + ".txt");
    CloseWithAltF4();
  }
}

// SETTINGS, DISPLAY on the setup screen, where the graphics card row offers
// only "Automatic": Right on it, and "Automatic" taken from its list, each
// save the file but offer no restart, so the resolution row takes the keys
// that follow each of them.
TEST_F(PlayerMenusProgram, AChoiceThatChangesNothingOffersNoRestart) {
  const fs::path toml = data_ / "quenmark.toml";
  ASSERT_NO_FATAL_FAILURE(OpenSettingsAtSetup());
  NextTabs(1);
  ASSERT_NE(ReadText(toml).find("graphics_device = ''"), std::string::npos) << ReadText(toml);
  // A save replaces the file, and the restart offer would follow in the same
  // frame: the keys after the replacement meet it when it came.
  const auto saved_after = [&](std::initializer_list<const char*> keys) {
    const ino_t before = FileNumber(toml);
    Press(keys);
    return WaitFor([&] { return FileNumber(toml) != before; });
  };
  Press({"Down"});
  ASSERT_TRUE(saved_after({"Right"})) << "the card row's step saved nothing";
  Press({"Down", "Right"});
  EXPECT_TRUE(quenmark::testing::WaitForText(toml, "internal_resolution_scale = 1.5", 60))
      << "the step on the card row offered a restart, which took the keys\n" << ReadText(toml);
  Press({"Up", "Return"});
  ASSERT_TRUE(saved_after({"Return"})) << "the card row's list saved nothing";
  Press({"Down", "Left"});
  EXPECT_TRUE(quenmark::testing::WaitForText(toml, "internal_resolution_scale = 0.0", 60))
      << "Automatic from the list offered a restart, which took the keys\n" << ReadText(toml);
  EXPECT_NE(ReadText(toml).find("graphics_device = ''"), std::string::npos) << ReadText(toml);
  EXPECT_FALSE(DialogBorderShown(Shot())) << "a dialog is on the screen";
  Press({"Escape"}, 1000);
  QuitFromSetup(kQuitY + 48);
}

// Settings > Advanced > "Send crash reports" answers the start-up question:
// PLAY then shows no question, and the chain goes on to the hint.
TEST_F(PlayerMenusProgram, AnAnswerInSettingsIsNotAskedAgainAtPlay) {
  // The question is pending for a home that never answered it.
  std::erase_if(environment_, [](const auto& change) { return change.first == "VANTOR_CRASH_REPORTING"; });
  environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  const fs::path toml = data_ / "quenmark.toml";
  ASSERT_NO_FATAL_FAILURE(OpenSettingsAtSetup());
  // The advanced tab's ninth row.
  NextTabs(4);
  for (int i = 0; i < 8; ++i) Press({"Down"});
  Press({"Right"});
  ASSERT_TRUE(quenmark::testing::WaitForText(toml, "crash_reporting = true", 60)) << ReadText(toml);
  EXPECT_NE(ReadText(toml).find("crash_reporting_asked = true"), std::string::npos) << ReadText(toml);
  Press({"Escape"}, 1000);
  ASSERT_TRUE(WaitForScreen(FirstItemFocused)) << "PLAY has not the focus after the panel";
  Press({"Return"});
  EXPECT_TRUE(WaitForPrinted("[quenmark] Start-up hint shown", 1, 180)) << Everything();
  EXPECT_EQ(Printed("[quenmark] Crash reporting question shown"), 0u) << Everything();
  CloseWithAltF4();
}

// A quenmark.toml holding two keys, and the setup screen's PLAY: the title
// runs what the file holds once the first start filled in the rest (the last
// settings record of the journal is the one the frames use), and the keys the
// player wrote stay as written.
TEST_F(PlayerMenusProgram, PlayFromAFileLackingKeysRunsWhatTheFileHolds) {
  environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  fs::create_directories(data_);
  const fs::path toml = data_ / "quenmark.toml", journal = folder_.path / "journal.jsonl";
  std::ofstream(toml) << "fullscreen = false\nframe_rate = 30\n";
  Start(QUENMARK_PROGRAM,
        {"--game_data_root=" GAME_FOLDER, "--setup=true", "--native_renderer_bootstrap_path=" + journal.string()});
  ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Setup presentation ready", 90)) << Everything();
  ASSERT_TRUE(WaitForScreen(FirstItemFocused));
  Press({"Return"});
  ASSERT_TRUE(WaitForPrinted("[quenmark] Frame rate: ", 1, 120)) << Everything();
  EXPECT_EQ(Printed("[quenmark] Frame rate: 30 (interpolation clock reset)"), 1u) << Everything();
  std::istringstream lines(ReadText(journal));
  nlohmann::json settings;
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("kind", "") == "native-d3d-settings") settings = std::move(record);
  }
  ASSERT_TRUE(settings.is_object()) << ReadText(journal);
  EXPECT_EQ(settings["swap_post_effect"], "fxaa") << settings;
  EXPECT_EQ(settings["anisotropic_override"], 5) << settings;
  EXPECT_EQ(settings["frame_rate"], 30) << settings;
  const std::string file = ReadText(toml);
  EXPECT_NE(file.find("swap_post_effect = 'fxaa'"), std::string::npos) << file;
  EXPECT_NE(file.find("frame_rate = 30"), std::string::npos) << file;
  EXPECT_NE(file.find("fullscreen = false"), std::string::npos) << file;
  CloseWithAltF4();
}

// A hand-edited game_menu_chord the pad does not know, and a stored menu key the
// key capture refuses (an older build took Down): the hint names the key and the
// chord that open the menu, a warning names each value, the file keeps the chord.
TEST_F(PlayerMenusProgram, AnUnknownChordOrARefusedMenuKeyIsNamedAndTheHintNamesWhatWorks) {
  environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  fs::create_directories(data_);
  std::ofstream(data_ / "quenmark.toml") << "game_menu_chord = 'A+B'\nbind_game_menu = 'Down'\n";
  Start(QUENMARK_PROGRAM, {"--game_data_root=" GAME_FOLDER});
  EXPECT_TRUE(WaitForPrinted("[quenmark] Start-up hint shown: Press F1 or Back + Start", 1, 180)) << Everything();
  EXPECT_EQ(Printed("A + B"), 0u) << Everything();
  EXPECT_EQ(Printed("[quenmark] game_menu_chord 'A+B' is not a pad chord; Back+Start opens the menu"), 1u)
      << Everything();
  EXPECT_EQ(Printed("[quenmark] " + (data_ / "quenmark.toml").string() +
                    ": bind_game_menu 'Down' is not used: the program or the menus use that key; F1 opens the menu"),
            1u)
      << Everything();
  EXPECT_NE(ReadText(data_ / "quenmark.toml").find("game_menu_chord = 'A+B'"), std::string::npos)
      << ReadText(data_ / "quenmark.toml");
  CloseWithAltF4();
}

// A hand-edited controls value the program refuses keeps the file protected,
// and the refusal names the key, its table and the value: in the log at
// start and in the dialog of a refused change.
TEST_F(PlayerMenusProgram, ARefusedControlsValueIsNamedInTheLogAndTheDialog) {
  fs::create_directories(data_);
  const std::string file = "frame_rate = 120\n[controls]\nversion = 1\n[controls.player1]\nsensitivity = 50.0\n";
  std::ofstream(data_ / "quenmark.toml") << file;
  StartAtSetup({});
  const std::string refusal = "sensitivity under [controls.player1]: 50 is out of range";
  EXPECT_TRUE(quenmark::testing::WaitForText(log_, refusal, 10)) << Everything();
  // SETTINGS, "Skip intro videos" (the game tab's third row) turned off.
  Press({"Down", "Return"}, 800);
  ASSERT_TRUE(WaitForScreen(PanelShown));
  Press({"Down", "Down", "Right"}, 500);
  const fs::path text = folder_.path / "dialog";
  const auto dialog_says = [&](const XwdScreen& screen) {
    return Orange(screen.At(kDialogButtonX, kDialogButtonY + 10)) &&
           Read(screen, text).find("50 is out of range") != std::string::npos;
  };
  EXPECT_TRUE(WaitForScreen(dialog_says, 20)) << "the dialog reads:\n" << ReadText(text.string() + ".txt");
  EXPECT_EQ(ReadText(data_ / "quenmark.toml"), file) << "the refused file was replaced";
  Press({"Escape"}, 800);
  Press({"Escape"}, 800);
  QuitFromSetup();
}

// The new player's road: a first start with an empty home shows the setup
// screen; a file that is not the game is refused and the dialog cancelled; the
// game chosen, SETTINGS turns the frame rate up to 120; PLAY starts the title
// at that rate; the game menu opens and EXIT GAME ends the program cleanly.
// The screen is read at every stop on the way. Walked by keys, by the pointer
// (F1 still opens the menu: it is a key) and by a game pad.
enum class Way { kKeys, kPointer, kPad };

class NewPlayersRoad : public PlayerMenusProgram, public ::testing::WithParamInterface<Way> {
 protected:
  // One press of the pad's buttons, then all released.
  void Tap(const std::string& buttons) {
    Hold(buttons, 0);
    Hold("", 300);
  }
  // The key, the pad's button (held with nothing else) or the pointer's click
  // for one step of the road.
  void Step(const char* key, const char* button, int x, int y) {
    switch (GetParam()) {
      case Way::kKeys:
        Press({key}, 500);
        break;
      case Way::kPad:
        Tap(button);
        break;
      case Way::kPointer:
        Click(x, y);
        break;
    }
  }
};

// Where the panel's display tab, the frame-rate row's "next" arrow, the
// panel's close, the game menu's exit tab and the exit dialog's EXIT GAME
// stand on a 1280 x 720 screen.
constexpr int kDisplayTabX = 303, kTabsY = 92, kFrameRateNextX = 636, kFrameRateY = 412;
constexpr int kPanelCloseX = 1133, kExitTabX = 345, kBarY = 26, kExitButtonX = 600;

TEST_P(NewPlayersRoad, FromAnEmptyHomeToExitGame) {
  if (GetParam() == Way::kPad) WithPad();
  environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  Answer(NotTheGame().string());
  StartAtSetup({});
  Step("Return", "a", 640, kFirstItemY);
  ASSERT_TRUE(WaitForScreen(DialogShown)) << "no dialog for a file that is not the game\n" << Everything();
  Step("Escape", "b", kDialogButtonX, kDialogButtonY);
  ASSERT_TRUE(WaitForScreen(FirstItemFocused)) << "CHOOSE THE GAME has not its focus back";
  Answer((fs::path(GAME_FOLDER) / "default.xex").string());
  Step("Return", "a", 640, kFirstItemY);
  ASSERT_TRUE(WaitForPrinted("[quenmark] Game selected: ")) << Everything();
  const fs::path setup_text = folder_.path / "setup";
  EXPECT_TRUE(WaitForScreen([&](const XwdScreen& screen) {
    return FirstItemFocused(screen) && Read(screen, setup_text).find("PLAY") != std::string::npos;
  })) << "the setup screen with the game reads:\n" << ReadText(setup_text.string() + ".txt");
  // SETTINGS, the display tab, its frame-rate row one step up (60 to 120).
  if (GetParam() != Way::kPointer) Step("Down", "dpdown", 0, 0);
  Step("Return", "a", 640, kSecondItemY);
  ASSERT_TRUE(WaitForScreen(PanelShown)) << "SETTINGS does not open the panel";
  Step("Next", "rightshoulder", kDisplayTabX, kTabsY);
  ASSERT_TRUE(WaitForPrinted("[quenmark] Settings shown on tab 1")) << "no display tab\n" << Everything();
  if (GetParam() != Way::kPointer) {
    for (int i = 0; i < 4; ++i) Step("Down", "dpdown", 0, 0);
  }
  Step("Right", "dpright", kFrameRateNextX, kFrameRateY);
  EXPECT_TRUE(quenmark::testing::WaitForText(data_ / "quenmark.toml", "frame_rate = 120", 60))
      << ReadText(data_ / "quenmark.toml");
  // The display tab is shown with the frame-rate row's help beside it (the
  // orange value of the focused row escapes the OCR engine).
  EXPECT_TRUE(WaitForPanelText({"Brightness 50", "\nFrame rate\n"})) << "on the display tab";
  Step("Escape", "b", kPanelCloseX, kTabsY);
  ASSERT_TRUE(WaitForScreen(FirstItemFocused)) << "PLAY has not the focus after the panel";
  Step("Return", "a", 640, kFirstItemY);
  ASSERT_TRUE(WaitForPrinted("[quenmark] Frame rate: ", 1, 90)) << Everything();
  EXPECT_EQ(Printed("[quenmark] Frame rate: 120 (interpolation clock reset)"), 1u) << Everything();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(Orange(Shot().At(100, 16))) << "the game menu is on screen before it was asked for";
  if (GetParam() == Way::kPad) {
    // Held as a player holds a chord: a loaded machine may skip a poll or two.
    Hold("back start", 800);
    Hold("", 400);
  } else {
    Press({"F1"});
  }
  ASSERT_TRUE(WaitForPrinted("[quenmark] Game menu opened")) << Everything();
  EXPECT_TRUE(WaitForScreen([](const XwdScreen& screen) { return Orange(screen.At(100, 16)); }))
      << "the game menu's first tab is not on screen";
  // The exit tab and its dialog: CANCEL comes first, EXIT GAME beside it.
  if (GetParam() != Way::kPointer) {
    Step("Right", "dpright", 0, 0);
    Step("Right", "dpright", 0, 0);
  }
  Step("Return", "a", kExitTabX, kBarY);
  const fs::path exit_text = folder_.path / "exit";
  EXPECT_TRUE(WaitForScreen([&](const XwdScreen& screen) {
    return DialogBorderShown(screen) && Read(screen, exit_text).find("EXIT GAME?") != std::string::npos;
  })) << "the exit dialog reads:\n" << ReadText(exit_text.string() + ".txt");
  if (GetParam() != Way::kPointer) Step("Right", "dpright", 0, 0);
  Step("Return", "a", kExitButtonX, kDialogButtonY);
  const quenmark::testing::Outcome ended = quenmark::testing::WaitForProgram(pid_, std::chrono::seconds(60));
  pid_ = 0;
  EXPECT_EQ(ended.code, 0) << Everything();
  EXPECT_EQ(Everything().find("Validation Error"), std::string::npos) << Everything();
}

INSTANTIATE_TEST_SUITE_P(ByEveryInput, NewPlayersRoad, ::testing::Values(Way::kKeys, Way::kPointer, Way::kPad),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return info.param == Way::kKeys ? "Keys" : info.param == Way::kPointer ? "Pointer" : "Pad";
                         });

}  // namespace
