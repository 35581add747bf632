// Test helper: the X server's whole screen as the program under test left it,
// read with `xwd -root`, waited for, and written as a PPM image for the OCR
// engine.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "xwd_screen.h"

namespace vantor::test {

// The screen, read through `dump` (which keeps the last dump); an empty screen
// when xwd fails.
inline XwdScreen ReadRootScreen(const std::filesystem::path& dump) {
  const std::string command = "xwd -root -silent > '" + dump.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(dump, std::ios::binary);
  return ReadXwdScreen(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Reads the screen until `wanted` holds, for at most `seconds` (the sanitizer
// build draws slowly). QUENMARK_TEST_KEEP_SCREEN names a file that keeps the
// last screen read when a wait fails, for a person to look at.
inline bool WaitForRootScreen(const std::filesystem::path& dump, const std::function<bool(const XwdScreen&)>& wanted,
                              int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const XwdScreen screen = ReadRootScreen(dump);
    if (screen.ok() && wanted(screen)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (const char* keep = std::getenv("QUENMARK_TEST_KEEP_SCREEN")) {
    std::error_code ignored;
    std::filesystem::copy_file(dump, keep, std::filesystem::copy_options::overwrite_existing, ignored);
  }
  return false;
}

// Runs the OCR engine (tesseract) on `image`, writing `base`.txt (or
// `base`.tsv with format "tsv"); false when it did not run. On one thread: the
// engine's thread pool spins against a loaded machine's work and then takes
// many times longer than one thread does.
inline bool RecognizeText(const std::filesystem::path& image, const std::filesystem::path& base,
                          const std::string& format = "") {
  const std::string command = "OMP_THREAD_LIMIT=1 tesseract '" + image.string() + "' '" + base.string() + "'" +
                              (format.empty() ? "" : " " + format) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The screen as a binary PPM image, the form the OCR engine reads.
inline void WritePpm(const XwdScreen& screen, const std::filesystem::path& image) {
  std::ofstream out(image, std::ios::binary);
  out << "P6\n" << screen.width << " " << screen.height << "\n255\n";
  for (const XwdPixel& pixel : screen.pixels) {
    out.put(static_cast<char>(pixel.r)).put(static_cast<char>(pixel.g)).put(static_cast<char>(pixel.b));
  }
}

// A part of the screen as a binary PPM image; what lies outside the screen is black.
inline void WritePpm(const XwdScreen& screen, const std::filesystem::path& image, int left, int top, int width,
                     int height) {
  std::ofstream out(image, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (int y = top; y < top + height; ++y) {
    for (int x = left; x < left + width; ++x) {
      const XwdPixel p = screen.At(x, y);
      out.put(static_cast<char>(std::max(p.r, 0))).put(static_cast<char>(std::max(p.g, 0)))
          .put(static_cast<char>(std::max(p.b, 0)));
    }
  }
}

}  // namespace vantor::test
