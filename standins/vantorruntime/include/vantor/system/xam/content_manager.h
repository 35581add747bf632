// The title's content (downloadable content, saves) in the content tree under
// the user data root, and the installation of STFS packages into it.
//
// Tree: <root>/<profile, 16 hex digits>/<title id, 8 hex digits>/<content type,
// 8 hex digits>/<file name>/ holds one item's files; its header lies at
// <root>/<profile>/<title id>/"Headers"/<content type>/<file name>".header".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/byte_order.h"
#include "vantor/system/xobject.h"

namespace vantor::system {
class KernelState;
}

namespace vantor::system::xam {

// The 328-byte content record, stored as is in header files. Numbers big-endian.
struct XCONTENT_AGGREGATE_DATA {
  be<uint32_t> device_id;
  be<uint32_t> content_type;
  be<uint16_t> display_name[128];  // UTF-16BE, zero-terminated when shorter
  char file_name[42];              // no terminator when 42 bytes long
  uint8_t padding[2];
  uint8_t reserved[12];
  be<uint32_t> title_id;
  be<uint32_t> reserved2;

  // The file name as text (up to the first zero byte, at most 42 bytes).
  std::string file_name_text() const;
  void set_file_name(std::string_view name);  // cut to 42 bytes
  std::u16string display_name_text() const;
  void set_display_name(std::u16string_view name);  // at most 127 units
};
static_assert(sizeof(XCONTENT_AGGREGATE_DATA) == 328);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, display_name) == 8);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, file_name) == 264);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, title_id) == 320);

inline constexpr uint32_t kContentTypeSavedGame = 1;
inline constexpr uint32_t kContentTypeMarketplace = 2;

class ContentManager {
 public:
  // root: the content root (the user data root); title_id: the title's id,
  // used where a record carries none. With 0 the id is the loaded title's,
  // read from the kernel state once its executable is loaded.
  ContentManager(KernelState* kernel_state, std::filesystem::path root, uint32_t title_id = 0);
  ~ContentManager();

  const std::filesystem::path& root() const { return root_; }
  // The title this content belongs to: the id given at construction, else
  // the loaded executable's; 0 before a title is loaded.
  uint32_t title_id() const;

  // <root>/<profile>/<title>/<type>/ and the item folder of a record.
  std::filesystem::path ContentTypeFolder(uint64_t xuid, uint32_t title_id, uint32_t content_type) const;
  std::filesystem::path ContentFolder(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) const;
  std::filesystem::path HeaderPath(uint64_t xuid, uint32_t title_id, uint32_t content_type,
                                   std::string_view file_name) const;

  // The most a saved header file may hold: it holds one record, and a file near
  // this size was not written here.
  static constexpr size_t kMaxHeaderFileBytes = 64 * 1024;

  // True when the record's item folder exists.
  bool ContentExists(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) const;
  // Reads the 328-byte header of an item. 0 when read; X_STATUS_NO_SUCH_FILE
  // when there is none, it is short or it holds more than kMaxHeaderFileBytes.
  X_STATUS ReadContentHeaderFile(std::string_view file_name, uint64_t xuid, uint32_t title_id,
                                 uint32_t content_type, XCONTENT_AGGREGATE_DATA& out_data) const;
  // Writes the header of the record's item (replacing the file in one move).
  // The last argument is accepted for its callers and not used.
  X_STATUS WriteContentHeaderFile(uint64_t xuid, XCONTENT_AGGREGATE_DATA data, uint32_t unused = 0xFFFFFFFFu);
  // Every item of the content type: the saved header where one reads, else a
  // record made from the folder name. Sorted by file name.
  std::vector<XCONTENT_AGGREGATE_DATA> ListContent(uint32_t device_id, uint64_t xuid, uint32_t content_type,
                                                   uint32_t title_id) const;

  // Installs an STFS package ("CON ", "LIVE", "PIRS"): its files go to
  // <root>/<profile 0>/<title id of the package>/<content type>/<package file
  // name, cut to 42 bytes>/ with the package's folders, and its header is
  // written. A package is extracted into a staging folder first and moved into
  // place only when every file was read, so a bad package leaves nothing
  // behind, its staging folder included. A package of another title is
  // refused (X_STATUS_INVALID_PARAMETER). Names from inside the package are checked: "..", ".", empty
  // names, separators, drive colons and control characters are refused with
  // X_STATUS_INVALID_PARAMETER. An existing item folder is not overwritten
  // (X_STATUS_OBJECT_NAME_COLLISION) unless its header is missing, in which
  // case the files are merged where they are identical.
  X_STATUS InstallContent(const std::filesystem::path& package_path);

 private:
  KernelState* kernel_state_;
  std::filesystem::path root_;
  uint32_t title_id_;
  mutable std::mutex mutex_;
};

}  // namespace vantor::system::xam
