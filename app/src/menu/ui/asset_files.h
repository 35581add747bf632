// RmlUi's file interface over the embedded menu files: a handle is a slot
// index plus 1; slots are reused, never removed.
#pragma once

#include <cstdint>
#include <vector>

#include <RmlUi/Core/FileInterface.h>

namespace quenmark::menu {

class AssetFiles final : public Rml::FileInterface {
 public:
  struct Slot {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    bool open = false;
  };

  Rml::FileHandle Open(const Rml::String& path) override;
  void Close(Rml::FileHandle file) override;
  size_t Read(void* buffer, size_t size, Rml::FileHandle file) override;
  bool Seek(Rml::FileHandle file, long offset, int origin) override;
  size_t Tell(Rml::FileHandle file) override;
  size_t Length(Rml::FileHandle file) override;

 private:
  Slot* Get(Rml::FileHandle file);

  std::vector<Slot> slots_;
};

}  // namespace quenmark::menu
