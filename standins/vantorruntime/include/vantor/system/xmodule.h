// Modules: the XEX2 container, the module objects and their loader records.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/system/xobject.h"

namespace vantor::memory {
class Memory;
}

namespace vantor::system {

// Optional-header keys of an XEX2 file. The low byte tells the form: 0x00 and
// 0x01 an inline value, 0xFF a sized structure, N a structure of N words.
enum xex2_header_keys : uint32_t {
  XEX_HEADER_RESOURCE_INFO = 0x000002FF,
  XEX_HEADER_FILE_FORMAT_INFO = 0x000003FF,
  XEX_HEADER_BASE_REFERENCE = 0x00000405,
  XEX_HEADER_DELTA_PATCH_DESCRIPTOR = 0x000005FF,
  XEX_HEADER_BOUND_PATH = 0x000080FF,
  XEX_HEADER_DEVICE_ID = 0x00008105,
  XEX_HEADER_ORIGINAL_BASE_ADDRESS = 0x00010001,
  XEX_HEADER_ENTRY_POINT = 0x00010100,
  XEX_HEADER_IMAGE_BASE_ADDRESS = 0x00010201,
  XEX_HEADER_IMPORT_LIBRARIES = 0x000103FF,
  XEX_HEADER_CHECKSUM_TIMESTAMP = 0x00018002,
  XEX_HEADER_ORIGINAL_PE_NAME = 0x000183FF,
  XEX_HEADER_STATIC_LIBRARIES = 0x000200FF,
  XEX_HEADER_TLS_INFO = 0x00020104,
  XEX_HEADER_DEFAULT_STACK_SIZE = 0x00020200,
  XEX_HEADER_DEFAULT_FILESYSTEM_CACHE_SIZE = 0x00020301,
  XEX_HEADER_DEFAULT_HEAP_SIZE = 0x00020401,
  XEX_HEADER_SYSTEM_FLAGS = 0x00030000,
  XEX_HEADER_SYSTEM_FLAGS_32 = 0x00030100,
  XEX_HEADER_EXECUTION_INFO = 0x00040006,
  XEX_HEADER_TITLE_WORKSPACE_SIZE = 0x00040201,
  XEX_HEADER_GAME_RATINGS = 0x00040310,
  XEX_HEADER_LAN_KEY = 0x00040404,
  XEX_HEADER_ADDITIONAL_TITLE_MEMORY = 0x00040801,
  XEX_HEADER_EXPORTS_BY_NAME = 0x00E10402,
};

// A parsed XEX2 file: header records, security info and the rebuilt basefile
// (stored, basic- or LZX-compressed; plain or encrypted under a master key of
// the setting xex_keys), checked against its LZX block and page hashes.
class XexModule {
 public:
  struct Section {
    std::string name;
    uint32_t address;  // guest address
    uint32_t size;
  };
  struct Export {
    uint16_t ordinal;
    std::string name;  // empty for an export by ordinal only
    uint32_t address;  // guest address
  };
  struct ImportLibrary {
    std::string name;
    std::vector<uint32_t> records;  // guest addresses of the import records
  };

  // Parses the file; null with a reason in error for anything that is not a
  // readable XEX2 file (bad magic, offsets outside the file, an image that
  // does not fit, a block or page range that does not match its hash, an
  // encrypted image no key decrypts, a delta-compressed patch). An image of
  // the development key is refused too, with devkit_key set.
  static std::unique_ptr<XexModule> Parse(std::span<const uint8_t> data, std::string* error);
  static std::unique_ptr<XexModule> Parse(std::span<const uint8_t> data, std::string* error, bool* devkit_key);

  uint32_t module_flags() const { return module_flags_; }
  uint32_t image_base() const { return image_base_; }
  uint32_t image_size() const { return static_cast<uint32_t>(image_.size()); }
  uint32_t entry_point() const { return entry_point_; }
  uint32_t title_id() const { return title_id_; }
  uint32_t stack_size() const { return stack_size_; }
  uint32_t tls_slot_count() const { return tls_slots_; }
  bool is_dll() const { return (module_flags_ & 0x8u) != 0; }
  const std::vector<uint8_t>& image() const { return image_; }
  const std::vector<uint8_t>& header() const { return header_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Section>& resources() const { return resources_; }
  const std::vector<Export>& exports() const { return exports_; }
  const std::vector<ImportLibrary>& import_libraries() const { return import_libraries_; }
  const std::string& original_pe_name() const { return original_pe_name_; }

  // Inline header value (keys of forms 0x00/0x01), or the offset of the
  // record's data in header() for other forms. False when the key is absent.
  bool GetOptHeader(uint32_t key, uint32_t* out_value) const;
  // The record's data (for structure forms) with its size, or null.
  const uint8_t* GetOptHeaderData(uint32_t key, uint32_t* out_size) const;

  // Export addresses (0 when absent): from the XEX export table (ordinals
  // only) or, when the file has none, the PE export directory.
  uint32_t GetProcAddress(uint16_t ordinal) const;
  uint32_t GetProcAddress(std::string_view name) const;
  // True when the guest address lies inside the loaded image (an export
  // table entry is not checked against it when the file is read).
  bool ContainsAddress(uint32_t address) const;

 private:
  bool ParsePe(std::string* error);
  bool ReadExportTable(uint32_t address, std::string* error);
  bool has_export_table_ = false;
  uint32_t module_flags_ = 0;
  uint32_t image_base_ = 0;
  uint32_t entry_point_ = 0;
  uint32_t title_id_ = 0;
  uint32_t stack_size_ = 0;
  uint32_t tls_slots_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> records_;  // key, value
  std::vector<uint8_t> header_;
  std::vector<uint8_t> image_;
  std::vector<Section> sections_;
  std::vector<Section> resources_;
  std::vector<Export> exports_;
  std::vector<ImportLibrary> import_libraries_;
  std::string original_pe_name_;
};

class XModule : public XObject {
 public:
  static constexpr Type kObjectType = Type::Module;
  enum class ModuleType : uint32_t { kKernelModule = 0, kUserModule = 1 };

  XModule(KernelState* kernel_state, ModuleType module_type, std::string path);
  ~XModule() override;

  ModuleType module_type() const { return module_type_; }
  bool is_user_module() const { return module_type_ == ModuleType::kUserModule; }
  const std::string& path() const { return path_; }
  // The module's file name ("default.xex", "brevo.dll").
  const std::string& ModuleName() const { return module_name_; }
  // True when name (a bare name or a path with "\" or "/") names this module.
  bool Matches(std::string_view name) const;

  // The module handle: the guest address of its loader record.
  uint32_t hmodule_ptr() const { return hmodule_ptr_; }
  // The 16-bit load count at 0x40 of the loader record.
  uint16_t load_count() const;
  void set_load_count(uint16_t count);

  virtual uint32_t GetProcAddressByOrdinal(uint16_t ordinal) = 0;
  virtual uint32_t GetProcAddressByName(std::string_view name) = 0;
  // Export lookups by ordinal (the caller's return address is logged when the
  // export is missing) and by name; 0 when absent.
  uint32_t LookupExportByOrdinal(uint16_t ordinal, uint32_t return_address);
  uint32_t LookupExportByName(std::string_view name);
  // A named resource or section: its guest data address and size.
  virtual X_STATUS LookupSection(std::string_view name, uint32_t* out_data, uint32_t* out_size);

  // The module whose loader record lies at the host address of a handle.
  static object_ref<XModule> GetFromHModule(KernelState* kernel_state, void* hmodule);

 protected:
  // Allocates the loader record (load count 0).
  bool CreateLoaderRecord(uint32_t image_base, uint32_t entry_point, uint32_t image_size);

  ModuleType module_type_;
  std::string path_;
  std::string module_name_;
  uint32_t hmodule_ptr_ = 0;
};

// A module loaded from an XEX2 file into guest memory.
class UserModule : public XModule {
 public:
  UserModule(KernelState* kernel_state, std::string path);
  ~UserModule() override;

  // Parses the file and places its basefile at its image base (committing the
  // pages); its headers are copied into guest memory too.
  X_STATUS LoadFromMemory(std::span<const uint8_t> data);
  // Reads the file through the kernel's virtual file system.
  X_STATUS LoadFromFile(std::string_view guest_path);

  XexModule* xex_module() const { return xex_.get(); }
  uint32_t entry_point() const { return xex_ ? xex_->entry_point() : 0; }
  uint32_t image_base() const { return xex_ ? xex_->image_base() : 0; }
  uint32_t image_size() const { return xex_ ? xex_->image_size() : 0; }
  uint32_t title_id() const { return xex_ ? xex_->title_id() : 0; }
  uint32_t stack_size() const { return xex_ ? xex_->stack_size() : 0; }
  bool is_dll_module() const { return xex_ && xex_->is_dll(); }
  // Guest address of the copy of the XEX headers (0 before loading).
  uint32_t xex_header_address() const { return header_address_; }

  // An optional header: inline values as they are; for structure forms the
  // guest address of the record's data in the header copy.
  X_STATUS GetOptHeader(xex2_header_keys key, uint32_t* out_value) const;

  uint32_t GetProcAddressByOrdinal(uint16_t ordinal) override;
  uint32_t GetProcAddressByName(std::string_view name) override;
  X_STATUS LookupSection(std::string_view name, uint32_t* out_data, uint32_t* out_size) override;

 private:
  std::unique_ptr<XexModule> xex_;
  uint32_t header_address_ = 0;
  bool image_held_ = false;  // counted with the kernel state (AcquireModuleImage)
};

}  // namespace vantor::system
