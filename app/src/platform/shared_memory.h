// A file mapped read-write and shared, so that several processes see the same
// bytes: the incident channel between the supervisor and its child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace quenmark::platform {

class SharedFileMapping {
 public:
  SharedFileMapping() = default;
  SharedFileMapping(const SharedFileMapping&) = delete;
  SharedFileMapping& operator=(const SharedFileMapping&) = delete;
  ~SharedFileMapping() { Close(); }

  // Creates the file (failing when it exists), reserves size zero bytes on
  // the disk and maps it. On false, LastSystemError() tells why (a full disk:
  // no space), the file is removed again; no existing file is touched.
  bool Create(const std::filesystem::path& path, std::size_t size);
  // Opens an existing file read-write; fails unless its size is exactly size.
  bool Open(const std::filesystem::path& path, std::size_t size);
  // Unmaps the view and closes the file.
  void Close();

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  bool Mapped() const { return data_ != nullptr; }

 private:
  bool Map(int fd, std::size_t size);
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quenmark::platform
