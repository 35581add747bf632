/*
 * Serves reads from strings in a map and logs each path requested, found or not. Open hands out a
 * handle to a slot holding a text pointer and a position, which Read, Seek and Tell look up
 * through Get. Slots point into the map, so an entry must not be erased while it is open.
 */
#pragma once
// A file interface over texts held in memory, by exact path; for tests,
// fuzz targets and benchmarks.
#include <RmlUi/Core/FileInterface.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rmlui_support {

class MemoryFiles : public Rml::FileInterface {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;  // every path asked for, in order

  Rml::FileHandle Open(const Rml::String& path) override {
    opened.push_back(path);
    auto it = files.find(path);
    if (it == files.end()) return 0;
    open_.push_back({&it->second, 0});
    // The handle is the slot index plus one, which leaves 0 to mean failure.
    return open_.size();
  }
  void Close(Rml::FileHandle file) override {
    if (file && file <= open_.size()) open_[file - 1].data = nullptr;
    // Nothing stays open between loads: the handle table starts over.
    if (std::all_of(open_.begin(), open_.end(), [](const OpenFile& f) { return !f.data; })) open_.clear();
  }
  size_t Read(void* buffer, size_t size, Rml::FileHandle file) override {
    auto* f = Get(file);
    if (!f) return 0;
    // Clamped to what is left, so a read at the end returns 0.
    size_t n = std::min(size, f->data->size() - f->pos);
    std::memcpy(buffer, f->data->data() + f->pos, n);
    f->pos += n;
    return n;
  }
  bool Seek(Rml::FileHandle file, long offset, int origin) override {
    auto* f = Get(file);
    if (!f) return false;
    long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? long(f->pos) : long(f->data->size());
    long next = base + offset;
    // The position just past the last byte is allowed, so seeking to the end and calling Tell
    // gives the size.
    if (next < 0 || size_t(next) > f->data->size()) return false;
    f->pos = size_t(next);
    return true;
  }
  size_t Tell(Rml::FileHandle file) override {
    auto* f = Get(file);
    return f ? f->pos : 0;
  }

 private:
  struct OpenFile {
    const std::string* data;
    size_t pos;
  };
  // Returns null for 0, out-of-range and closed handles.
  OpenFile* Get(Rml::FileHandle h) {
    if (!h || h > open_.size() || !open_[h - 1].data) return nullptr;
    return &open_[h - 1];
  }
  std::vector<OpenFile> open_;
};

}  // namespace rmlui_support
