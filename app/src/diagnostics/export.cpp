/*
 * Packs a completed incident session into one ZIP archive of uncompressed entries. ExportSession
 * reads the manifest and hands it and each present artifact to ExportPlan::Add, which checks the
 * location and gathers size and CRC; listed artifacts must then match their recorded hash.
 * WriteArchive copies the planned files into a temporary, which is finally renamed to the
 * destination. The helpers report failure by throwing, and ExportSession turns that into false and
 * an error text.
 */
#include "diagnostics/export.h"

#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "diagnostics/channel.h"
#include "diagnostics/session.h"
#include "digest/sha256.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace quenmark::incidents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kBlock = 64 * 1024;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// The artifact's relative path as UTF-8, every backslash turned into "/".
std::string ArchiveEntryName(const fs::path& relative) {
  std::string name = PathText(relative);
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// Looks at the name itself without following a link, so a dangling link counts as existing. Errors
// other than a missing file are thrown, not taken for absence.
bool Exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
  return fs::exists(status);
}

bool IsSymlink(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    // A missing path is not a link; Add reports it later as a missing artifact.
    if (ec == std::errc::no_such_file_or_directory) return false;
    throw fs::filesystem_error("symlink_status", path, ec);
  }
  return fs::is_symlink(status);
}

// A name as unzip and other readers will place it: components between "/",
// none empty, "." or "..", and no drive letter in front. A file name holding
// backslashes passes the path checks on this platform but becomes several
// components once they are turned into "/".
bool SafeEntryName(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty name, "/a", "a//b" and "a/" all give an empty component and are refused here.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool AllowedArtifactPath(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const fs::path& part : path)
    if (part == "." || part == "..") return false;
  return IsArtifactName(path) && SafeEntryName(ArchiveEntryName(path));
}

// Writes the lowest byte first whatever the host's byte order: 0x04034B50 becomes the bytes 50 4B
// 03 04.
template <typename T>
void Put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

// The fields local and central headers share, from "version needed to
// extract" to "extra field length".
void PutCommonFields(std::string& h, const ExportEntry& e) {
  Put<std::uint16_t>(h, 20);      // version needed to extract
  Put<std::uint16_t>(h, 0x0800);  // names are UTF-8
  Put<std::uint16_t>(h, 0);       // stored
  Put<std::uint16_t>(h, 0);       // 00:00:00
  Put<std::uint16_t>(h, 0x0021);  // 1980-01-01
  // The plan already knows CRC and size, so they stand in the local header and no data descriptor
  // has to follow the content.
  Put<std::uint32_t>(h, e.crc32);
  // Compressed and uncompressed size, equal because the entries are stored.
  Put<std::uint32_t>(h, e.size);
  Put<std::uint32_t>(h, e.size);
  Put<std::uint16_t>(h, static_cast<std::uint16_t>(e.name.size()));
  Put<std::uint16_t>(h, 0);  // no extra field
}

// 30 fixed bytes and the name; the file's content follows directly.
std::string LocalHeader(const ExportEntry& e) {
  std::string h;
  Put<std::uint32_t>(h, 0x04034B50);
  PutCommonFields(h, e);
  return h + e.name;
}

// 46 fixed bytes and the name. It needs the entry's offset, so it is built after the entries have
// been written.
std::string CentralHeader(const ExportEntry& e) {
  std::string h;
  Put<std::uint32_t>(h, 0x02014B50);
  Put<std::uint16_t>(h, 20);  // version made by
  PutCommonFields(h, e);
  Put<std::uint16_t>(h, 0);  // comment length
  Put<std::uint16_t>(h, 0);  // disk number start
  Put<std::uint16_t>(h, 0);  // internal attributes
  Put<std::uint32_t>(h, 0);  // external attributes
  Put<std::uint32_t>(h, e.offset);
  return h + e.name;
}

// `created` is set once the temporary is this export's own, so that only then a failure
// removes it.
void WriteArchive(const ExportPlan& plan_in, const fs::path& temporary, bool& created) {
  // A working copy, because the offsets are filled in during writing.
  ExportPlan plan = plan_in;
  // Never through a link or onto a FIFO: a name that appeared since the check is not ours.
  platform::OutputFile out(temporary, platform::OutputMode::Exclusive);
  if (!out) Fail("Cannot create export");
  created = true;
  std::vector<char> block(kBlock);
  std::uint64_t position = 0;
  for (ExportEntry& e : plan.entries) {
    // The offset of the entry's local header. After a first entry manifest.json of 100 bytes, the
    // second starts at 30 + 13 + 100 = 143.
    e.offset = static_cast<std::uint32_t>(position);
    const std::string header = LocalHeader(e);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    position += header.size();
    // The file is opened a second time after Add read it, so a link put in its place meanwhile is
    // refused again.
    platform::InputFile in(e.full_path, platform::FinalLink::Refuse);
    if (!in) Fail("Cannot reopen artifact");
    std::uint64_t copied = 0;
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last read may come up short, so the bytes it did deliver are written before the loop
      // tests the stream again.
      const std::streamsize got = in.gcount();
      if (got > 0) {
        out.write(block.data(), got);
        copied += static_cast<std::uint64_t>(got);
      }
      if (in.bad() || !out) Fail("Artifact copy failed");
    }
    // The archive must hold exactly the bytes its headers announce.
    if (copied != e.size) Fail("Artifact copy failed");
    position += copied;
  }
  const std::uint64_t directory_offset = position;
  std::string directory;
  for (const ExportEntry& e : plan.entries) directory += CentralHeader(e);
  std::string end;
  // The end record: two disk numbers of 0, the entry count for this disk and in total, the
  // directory's size and offset, and an empty comment.
  Put<std::uint32_t>(end, 0x06054B50);
  Put<std::uint16_t>(end, 0);
  Put<std::uint16_t>(end, 0);
  Put<std::uint16_t>(end, static_cast<std::uint16_t>(plan.entries.size()));
  Put<std::uint16_t>(end, static_cast<std::uint16_t>(plan.entries.size()));
  Put<std::uint32_t>(end, static_cast<std::uint32_t>(directory.size()));
  Put<std::uint32_t>(end, static_cast<std::uint32_t>(directory_offset));
  Put<std::uint16_t>(end, 0);
  out.write(directory.data(), static_cast<std::streamsize>(directory.size()));
  out.write(end.data(), static_cast<std::streamsize>(end.size()));
  out.close();
  // Tested after close, so that a failure while closing also fails the export.
  if (!out) Fail("Export write failed");
}

}  // namespace

// Start with 0 and pass each result back in; the blocks then give the same value as one pass over
// the whole file.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

// Throws on the first check that fails, before the entry is appended. Session must be set
// beforehand, since the relative path is resolved against it.
void ExportPlan::Add(const fs::path& relative) {
  const fs::path full = session / relative;
  const fs::path canonical_file = fs::weakly_canonical(full);
  const fs::path canonical_session = fs::canonical(session);
  // Both sides have their links resolved. An empty result or a ".." component means that the file
  // lies outside the session.
  const fs::path inside = canonical_file.lexically_relative(canonical_session);
  if (inside.empty() || inside.is_absolute()) Fail("Artifact resolves outside its session");
  for (const fs::path& part : inside)
    if (part == "..") Fail("Artifact resolves outside its session");
  // Tests each component in turn, so a linked folder in the middle is refused even when it points
  // back into the session, which the check above accepts.
  fs::path prefix = session;
  for (const fs::path& part : relative) {
    prefix /= part;
    if (IsSymlink(prefix)) Fail("Symlink artifact is not exportable");
  }
  std::error_code ec;
  auto status = fs::symlink_status(full, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", full, ec);
  if (!fs::is_regular_file(status)) Fail("Manifest artifact is missing");
  const std::uintmax_t size = fs::file_size(full);
  total += size;
  // The sum covers all entries so far, the manifest included, and is tested before the content is
  // read.
  if (total > kMaxExportBytes) Fail("Export exceeds 256 MiB; use the incident folder");
  platform::InputFile in(full, platform::FinalLink::Refuse);
  if (!in) Fail("Cannot open artifact");
  std::vector<char> block(kBlock);
  std::uint32_t crc = 0;
  std::uint64_t read = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) {
      crc = Crc32Update(crc, block.data(), static_cast<std::size_t>(got));
      read += static_cast<std::uint64_t>(got);
    }
    if (in.bad()) Fail("Cannot read artifact");
  }
  // A file that grew or shrank since its size was taken would not match the size in its headers.
  if (read != size) Fail("Cannot read artifact");
  const std::string name = ArchiveEntryName(relative);
  if (!SafeEntryName(name)) Fail("Manifest contains an unsupported artifact path");
  entries.push_back(ExportEntry{full, name, crc, static_cast<std::uint32_t>(size), 0});
}

// The folder the path names, without the separators and "." components that follow
// it: "session/" and "session/." are "session", so that a link is seen as a link
// rather than followed.
fs::path FolderItself(fs::path folder) {
  while (folder.has_parent_path() && (folder.filename().empty() || folder.filename() == ".")) {
    fs::path parent = folder.parent_path();
    // A root is its own parent; without this the loop would never end.
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return folder;
}

bool ExportSession(const fs::path& named_folder, const fs::path& destination, std::string& error) {
  const fs::path session_folder = FolderItself(named_folder);
  fs::path temporary = destination;
  // The temporary lies beside the destination, so the last step is a rename within one folder.
  temporary += ".partial";
  bool created = false;
  try {
    // Both names must be free. A .partial file found here is left in place, as created is still
    // false.
    if (Exists(destination) || Exists(temporary)) Fail("Export destination already exists");
    json manifest;
    try {
      manifest = json::parse(ReadFilePrefix(session_folder / "manifest.json", kManifestReadLimit));
    } catch (const json::parse_error& e) {
      Fail("cannot read manifest.json of " + PathText(named_folder) + ": " + e.what());
    }
    // A manifest without a state gives an empty string and is refused like an unfinished one.
    const std::string state = manifest.value("state", std::string());
    if (state != "complete") Fail("Session is still being collected");
    if (IsSymlink(session_folder) || IsSymlink(session_folder / "manifest.json"))
      Fail("Symlink session is not exportable");
    ExportPlan plan;
    plan.session = session_folder;
    // The manifest becomes the first entry. It has no recorded hash to compare with.
    plan.Add("manifest.json");
    for (const json& artifact : manifest.at("artifacts")) {
      const fs::path path = PathFromText(artifact.at("path").get<std::string>());
      if (!AllowedArtifactPath(path)) Fail("Manifest contains an unsupported artifact path");
      // An artifact marked as not present is left out, though its path has still been checked.
      // Without the key it counts as present.
      if (artifact.contains("present") && artifact["present"] == false) continue;
      plan.Add(path);
      const std::string expected = artifact.at("sha256").get<std::string>();
      // Hashes the file as it is now, so a change since the manifest was written stops the export.
      if (gpu::Sha256File(plan.entries.back().full_path) != expected) Fail("Artifact hash differs from manifest");
    }
    // Comes after all artifacts have passed, so a refused session leaves no new folders behind.
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    WriteArchive(plan, temporary, created);
    // The destination name appears once the archive is complete; an interrupted write leaves at
    // most the .partial file.
    fs::rename(temporary, destination);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    if (created) {
      // The error_code form does not throw on a failed removal, so the first error is what the
      // caller gets.
      std::error_code ignored;
      fs::remove(temporary, ignored);
    }
    return false;
  }
}

}  // namespace quenmark::incidents
