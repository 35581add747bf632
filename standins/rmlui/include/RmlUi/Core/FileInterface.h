#pragma once
// Where documents, stylesheets and images are read from.
#include "RmlUi/Core/Types.h"

namespace Rml {

class FileInterface {
 public:
  FileInterface();
  virtual ~FileInterface();

  virtual FileHandle Open(const String& path) = 0;
  virtual void Close(FileHandle file) = 0;
  virtual size_t Read(void* buffer, size_t size, FileHandle file) = 0;
  virtual bool Seek(FileHandle file, long offset, int origin) = 0;
  virtual size_t Tell(FileHandle file) = 0;
  // Default: seeks to the end, reads the position and seeks back.
  virtual size_t Length(FileHandle file);
  // Default: Open, Length, Read and Close; false when the file does not open
  // or reads short.
  virtual bool LoadFile(const String& path, String& out_data);
};

}  // namespace Rml
