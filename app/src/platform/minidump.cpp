/*
 * Writes a minidump of another x86-64 Linux process from what ptrace and /proc show. WriteMinidump
 * stops the threads through Seized, creates the file, copies registers, stacks and /proc texts,
 * and lets the threads run on unless full memory is wanted. It then lays out the dump in one
 * Buffer: tables of known size are reserved first, and their entries are filled in as contexts,
 * strings and stacks are appended behind them. Full memory goes straight from the process into the
 * file after the buffer, with the threads still stopped. The caller must be a separate process,
 * because ptrace refuses threads of its own.
 */
#include "platform/minidump.h"

#include <cpuid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quenmark::platform {
namespace {

// Stream types of the format.
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kUnloadedModuleListStream = 14;
constexpr std::uint32_t kMiscInfoStream = 15;
constexpr std::uint32_t kMemory64ListStream = 9;
constexpr std::uint32_t kThreadInfoListStream = 17;
// The streams from here on carry /proc files byte for byte.
constexpr std::uint32_t kLinuxCpuInfo = 0x47670003;
constexpr std::uint32_t kLinuxProcStatus = 0x47670004;
constexpr std::uint32_t kLinuxCmdLine = 0x47670006;
constexpr std::uint32_t kLinuxAuxv = 0x47670008;
constexpr std::uint32_t kLinuxMaps = 0x47670009;

// Fixed size of the 64-bit x86 CONTEXT record, 1232 bytes, whichever parts of it are filled.
constexpr std::uint32_t kContextSize = 0x4D0;
// CONTEXT_AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT
constexpr std::uint32_t kContextFlags = 0x0010000F;

// One line of /proc/pid/maps. `end` is one past the last address, `offset` is the position in the
// mapped file, and inode 0 marks memory without a file.
struct Region {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  std::string perms;
  std::string path;
};

// What is copied from one stopped thread, so that the dump can be laid out after the thread runs
// on. `stack` may be empty or shorter than asked for; `stack_start` is the address of its first
// byte.
struct ThreadState {
  pid_t tid = 0;
  user_regs_struct regs{};
  user_fpregs_struct fpregs{};
  // When false, FillContext leaves the floating-point area zero.
  bool have_fp = false;
  std::uint64_t stack_start = 0;
  std::vector<std::uint8_t> stack;
  // Both times count in clock ticks of sysconf(_SC_CLK_TCK) and are converted when written.
  std::uint64_t user_ticks = 0;
  std::uint64_t kernel_ticks = 0;
};

// All mappings of one file, merged into one span. An empty `build_id` means that none was found.
struct Module {
  std::string path;
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  std::vector<std::uint8_t> build_id;
};

// Reads until the stream ends, since /proc files report no useful size. A file that cannot be
// opened gives an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Region> ParseMaps(const std::string& maps) {
  std::vector<Region> regions;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    Region r;
    char perms[8] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    int consumed = 0;
    // %n stores where the path begins and is not counted in the result, hence 7 and not 8. The
    // path is then cut from the line itself, so spaces in it survive. %7s leaves room for the
    // closing zero in `perms`.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset, &dev_major,
                    &dev_minor, &inode, &consumed) < 7)
      continue;
    r.start = start;
    r.end = end;
    r.offset = offset;
    r.inode = inode;
    r.perms = perms;
    if (consumed > 0 && static_cast<std::size_t>(consumed) <= line.size()) r.path = line.substr(consumed);
    regions.push_back(std::move(r));
  }
  return regions;
}

std::vector<pid_t> ListThreads(pid_t pid) {
  std::vector<pid_t> tids;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return tids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    // The test for the closing zero rejects "." and "..".
    if (end && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes each pass visit the threads by rising id.
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Reads utime and stime (fields 14 and 15) of /proc/pid/task/tid/stat.
void ReadThreadTimes(pid_t pid, ThreadState& thread) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread.tid) + "/stat");
  // Field 2 is the command name in parentheses and may hold spaces or ")" itself, so counting
  // starts behind the last one. In "12 (a) b) S 1" the next field is "S", number 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) thread.user_ticks = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) {
      thread.kernel_ticks = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
}

// The GNU build id from the program headers of an ELF file on disk.
std::vector<std::uint8_t> ReadBuildId(const std::string& path) {
  std::vector<std::uint8_t> id;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  unsigned char ident[64];
  // These 64 bytes are the whole ELF header. The fixed offsets below hold only for the 64-bit
  // layout, and the plain copies only for little-endian files.
  if (::pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) && std::memcmp(ident, "\x7f" "ELF", 4) == 0 &&
      ident[4] == 2 /* 64-bit */ && ident[5] == 1 /* little-endian */) {
    std::uint64_t phoff;
    std::uint16_t phentsize, phnum;
    std::memcpy(&phoff, ident + 0x20, 8);
    std::memcpy(&phentsize, ident + 0x36, 2);
    std::memcpy(&phnum, ident + 0x38, 2);
    // The count comes from the file, so at most 256 headers are tried; the search ends with the
    // first build id.
    for (std::uint16_t i = 0; i < phnum && i < 256 && id.empty(); ++i) {
      unsigned char ph[56];
      // Entries may be larger than the 56 bytes needed here, so the step is the file's own entry
      // size.
      if (phentsize < 56 || ::pread(fd, ph, 56, static_cast<off_t>(phoff + std::uint64_t(i) * phentsize)) != 56) break;
      std::uint32_t type;
      std::uint64_t offset, filesz;
      std::memcpy(&type, ph, 4);
      std::memcpy(&offset, ph + 8, 8);
      std::memcpy(&filesz, ph + 32, 8);
      // The size comes from the file too: a note segment above 1 MiB is passed over, not loaded.
      if (type != 4 /* PT_NOTE */ || filesz > (1u << 20)) continue;
      std::vector<std::uint8_t> notes(filesz);
      if (::pread(fd, notes.data(), filesz, static_cast<off_t>(offset)) != static_cast<ssize_t>(filesz)) continue;
      std::size_t at = 0;
      while (at + 12 <= notes.size()) {
        std::uint32_t namesz, descsz, ntype;
        std::memcpy(&namesz, &notes[at], 4);
        std::memcpy(&descsz, &notes[at + 4], 4);
        std::memcpy(&ntype, &notes[at + 8], 4);
        std::size_t name_at = at + 12;
        // Name and descriptor are each padded to four bytes. With namesz 4 and descsz 20 the
        // descriptor starts at at + 16 and the next note at at + 36.
        std::size_t desc_at = name_at + ((namesz + 3u) & ~3u);
        std::size_t next = desc_at + ((descsz + 3u) & ~3u);
        // The rounding is done in 32 bits, so a descsz near the maximum wraps to 0 and passes the
        // first test; the second test uses the unrounded size and catches it.
        if (next > notes.size() || desc_at + descsz > notes.size()) break;
        // The four compared bytes include the zero that ends "GNU".
        if (ntype == 3 /* NT_GNU_BUILD_ID */ && namesz == 4 && std::memcmp(&notes[name_at], "GNU", 4) == 0) {
          id.assign(notes.begin() + static_cast<long>(desc_at), notes.begin() + static_cast<long>(desc_at + descsz));
          break;
        }
        at = next;
      }
    }
  }
  ::close(fd);
  return id;
}

std::vector<Module> CollectModules(const std::vector<Region>& regions) {
  std::vector<Module> modules;
  std::map<std::string, std::size_t> index;
  for (const Region& r : regions) {
    // Leaves out anonymous memory and entries such as [stack] and [vdso]. Any mapped file counts
    // as a module, with or without an executable mapping.
    if (r.path.empty() || r.path[0] != '/' || r.inode == 0) continue;
    auto found = index.find(r.path);
    if (found == index.end()) {
      // Stored before push_back, so the value is the position the new module is about to take.
      index[r.path] = modules.size();
      modules.push_back(Module{r.path, r.start, r.end, {}});
    } else {
      Module& m = modules[found->second];
      // The span also takes in whatever lies between two mappings of the file.
      m.base = std::min(m.base, r.start);
      m.end = std::max(m.end, r.end);
    }
  }
  // The ids come from the files on disk, not from process memory; a path that cannot be opened
  // leaves its id empty.
  for (Module& m : modules) m.build_id = ReadBuildId(m.path);
  return modules;
}

// The dump from its first byte up to the optional full memory, so a position in it is also the
// position in the file. Keep positions, not pointers: any append may move the bytes. Put only
// writes into space that was reserved before.
class Buffer {
 public:
  // New bytes are zero, and so is every field that nobody fills in. With 10 bytes held and an
  // alignment of 8 the result is 16.
  std::size_t Reserve(std::size_t size, std::size_t align = 8) {
    Align(align);
    std::size_t at = bytes_.size();
    bytes_.resize(at + size, 0);
    return at;
  }
  std::size_t Append(const void* data, std::size_t size, std::size_t align = 8) {
    std::size_t at = Reserve(size, align);
    // With size 0 there may be no byte at `at` to point to.
    if (size) std::memcpy(&bytes_[at], data, size);
    return at;
  }
  void Align(std::size_t align) {
    while (bytes_.size() % align) bytes_.push_back(0);
  }
  // Copies with memcpy because table entries, at 4 + 108 * i for instance, need not be aligned for
  // T.
  template <typename T>
  void Put(std::size_t at, T value) {
    std::memcpy(&bytes_[at], &value, sizeof value);
  }
  // Offsets of the format have 32 bits, so this holds below 4 GiB. Full memory lies outside the
  // buffer and gets a 64-bit offset.
  std::uint32_t Rva(std::size_t at) const { return static_cast<std::uint32_t>(at); }
  // A MINIDUMP_STRING: byte length, UTF-16LE text, two zero bytes.
  std::size_t AppendString(const std::string& utf8) {
    std::u16string text;
    for (std::size_t i = 0; i < utf8.size();) {
      unsigned char c = static_cast<unsigned char>(utf8[i]);
      // Holds for ASCII and for a stray continuation byte, which becomes the character of the same
      // value instead of stopping the conversion.
      char32_t cp = c;
      std::size_t len = 1;
      if (c >= 0xF0 && i + 3 < utf8.size() + 0) {
        // The masks drop the marker bits and also the sign that a plain char may bring along.
        cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) | (utf8[i + 3] & 0x3Fu);
        len = 4;
      } else if (c >= 0xE0 && i + 2 < utf8.size()) {
        cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
        len = 3;
      } else if (c >= 0xC0 && i + 1 < utf8.size()) {
        cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
        len = 2;
      }
      // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which gives
      // 0xD83D and 0xDE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        text.push_back(static_cast<char16_t>(cp));
      }
      i += len;
    }
    // The stored length leaves out the closing zero: "ab" takes 10 bytes and stores 4.
    std::size_t at = Reserve(4 + text.size() * 2 + 2, 4);
    Put<std::uint32_t>(at, static_cast<std::uint32_t>(text.size() * 2));
    for (std::size_t i = 0; i < text.size(); ++i) Put<std::uint16_t>(at + 4 + i * 2, text[i]);
    return at;
  }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Writes registers at the offsets of the CONTEXT record. The caller has reserved kContextSize
// bytes at `at`; what is not written here stays zero.
void FillContext(Buffer& out, std::size_t at, const ThreadState& t) {
  const user_regs_struct& r = t.regs;
  out.Put<std::uint32_t>(at + 0x30, kContextFlags);
  out.Put<std::uint32_t>(at + 0x34, t.have_fp ? t.fpregs.mxcsr : 0);
  out.Put<std::uint16_t>(at + 0x38, static_cast<std::uint16_t>(r.cs));
  out.Put<std::uint16_t>(at + 0x3A, static_cast<std::uint16_t>(r.ds));
  out.Put<std::uint16_t>(at + 0x3C, static_cast<std::uint16_t>(r.es));
  out.Put<std::uint16_t>(at + 0x3E, static_cast<std::uint16_t>(r.fs));
  out.Put<std::uint16_t>(at + 0x40, static_cast<std::uint16_t>(r.gs));
  out.Put<std::uint16_t>(at + 0x42, static_cast<std::uint16_t>(r.ss));
  out.Put<std::uint32_t>(at + 0x44, static_cast<std::uint32_t>(r.eflags));
  // The order is that of the record, not of ptrace. rsp has index 4 and lands at 0x98, rip has
  // index 16 and lands at 0xF8.
  const std::uint64_t integer[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi,
                                   r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  for (std::size_t i = 0; i < std::size(integer); ++i) out.Put<std::uint64_t>(at + 0x78 + i * 8, integer[i]);
  if (t.have_fp) {
    // The ptrace record already has the layout that the CONTEXT holds at 0x100, so it is copied
    // whole.
    static_assert(sizeof(user_fpregs_struct) == 512, "fxsave layout");
    std::uint8_t fx[512];
    std::memcpy(fx, &t.fpregs, sizeof fx);
    for (std::size_t i = 0; i < sizeof fx; ++i) out.Put<std::uint8_t>(at + 0x100 + i, fx[i]);
  }
}

// Keeps threads stopped while the object lives; the destructor detaches them, and they run on.
// ptrace ties a traced thread to the thread that seized it, so create, use and destroy the object
// on one thread.
class Seized {
 public:
  explicit Seized(pid_t pid) : pid_(pid) {}
  ~Seized() {
    for (pid_t tid : tids_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  // Seizes and stops every thread, also those created meanwhile. Returns 0 or
  // the error of the first thread when none could be seized.
  std::uint32_t StopAll() {
    // Threads that could not be seized are remembered too, so they are not tried again and do not
    // keep the rounds going.
    std::set<pid_t> seen;
    // A thread not yet stopped can create others after the list was read. The list is read again
    // until a round finds nothing new, 16 times at most.
    for (int round = 0; round < 16; ++round) {
      bool added = false;
      for (pid_t tid : ListThreads(pid_)) {
        if (seen.count(tid)) continue;
        seen.insert(tid);
        added = true;
        // PTRACE_SEIZE attaches without stopping the thread; the stop comes from PTRACE_INTERRUPT
        // below.
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
          // ESRCH only says that the thread ended after it was listed.
          if (tids_.empty() && errno != ESRCH) first_error_ = errno;
          continue;
        }
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
          ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
          continue;
        }
        int status = 0;
        pid_t got;
        do {
          // Registers can be read only once the stop has been reported. __WALL accepts a thread
          // whatever exit signal it was cloned with.
          got = ::waitpid(tid, &status, __WALL);
        } while (got < 0 && errno == EINTR);
        if (got != tid || !WIFSTOPPED(status)) continue;  // the thread ended meanwhile
        tids_.push_back(tid);
      }
      if (!added) break;
    }
    // One stopped thread is enough for success; threads that could not be seized are then missing
    // from the dump.
    if (tids_.empty()) return first_error_ ? first_error_ : ESRCH;
    return 0;
  }
  const std::vector<pid_t>& Threads() const { return tids_; }

 private:
  pid_t pid_;
  std::vector<pid_t> tids_;
  std::uint32_t first_error_ = 0;
};

void FillSystemInfo(Buffer& out, std::size_t at) {
  out.Put<std::uint16_t>(at + 0x00, 9);  // AMD64
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  std::uint32_t vendor[3] = {};
  std::uint32_t version = 0, features = 0, amd_features = 0;
  // CPUID leaf 0 spells the vendor name in EBX, EDX, ECX, in this order.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    vendor[0] = ebx;
    vendor[1] = edx;
    vendor[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    version = eax;
    features = edx;
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) amd_features = ebx;
  std::uint32_t family = (version >> 8) & 0xF;
  std::uint32_t model = (version >> 4) & 0xF;
  // The extended family is added only to 15, and the extended model becomes the upper digit.
  // Signature 0x906EA gives family 6, model 0x9E and stepping 10, stored below as 6 and 0x9E0A.
  if (family == 0xF) family += (version >> 20) & 0xFF;
  if (family == 0x6 || family >= 0xF) model |= ((version >> 16) & 0xF) << 4;
  out.Put<std::uint16_t>(at + 0x02, static_cast<std::uint16_t>(family));
  out.Put<std::uint16_t>(at + 0x04, static_cast<std::uint16_t>((model << 8) | (version & 0xF)));
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf may return -1, and the field has one byte: 300 processors are stored as 255.
  out.Put<std::uint8_t>(at + 0x06, static_cast<std::uint8_t>(std::clamp<long>(cpus, 1, 255)));
  out.Put<std::uint8_t>(at + 0x07, 0);
  utsname names{};
  ::uname(&names);
  // A release such as "6.8.0-generic" gives 6, 8 and 0; parts that are missing stay 0.
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  out.Put<std::uint32_t>(at + 0x08, major);
  out.Put<std::uint32_t>(at + 0x0C, minor);
  out.Put<std::uint32_t>(at + 0x10, build);
  out.Put<std::uint32_t>(at + 0x14, 0x8201);  // Linux
  for (int i = 0; i < 3; ++i) out.Put<std::uint32_t>(at + 0x20 + i * 4, vendor[i]);
  out.Put<std::uint32_t>(at + 0x2C, version);
  out.Put<std::uint32_t>(at + 0x30, features);
  out.Put<std::uint32_t>(at + 0x34, amd_features);
}

// The ucontext_t general registers (REG_R8 ... REG_RIP ... order) onto the
// ptrace register record.
void SetRegistersFromSignalContext(user_regs_struct& regs, const std::array<std::uint64_t, 23>& g) {
  // Segment registers and fs_base are not touched and keep what `regs` held before.
  regs.r8 = g[REG_R8];
  regs.r9 = g[REG_R9];
  regs.r10 = g[REG_R10];
  regs.r11 = g[REG_R11];
  regs.r12 = g[REG_R12];
  regs.r13 = g[REG_R13];
  regs.r14 = g[REG_R14];
  regs.r15 = g[REG_R15];
  regs.rdi = g[REG_RDI];
  regs.rsi = g[REG_RSI];
  regs.rbp = g[REG_RBP];
  regs.rbx = g[REG_RBX];
  regs.rdx = g[REG_RDX];
  regs.rax = g[REG_RAX];
  regs.rcx = g[REG_RCX];
  regs.rsp = g[REG_RSP];
  regs.rip = g[REG_RIP];
  regs.eflags = g[REG_EFL];
}

std::string UnameText() {
  utsname names{};
  ::uname(&names);
  return std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
}

// write may take only part of the data, so the loop goes on from `done`. Size 0 succeeds without a
// call.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Range {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// The parts of [begin, end) that `covered` does not hold yet; adds the whole
// interval to it.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Uncovered(
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& covered, std::uint64_t begin, std::uint64_t end) {
  // Entries may overlap, since each call adds its whole interval. Sorting lets one pass from left
  // to right find the gaps.
  std::sort(covered.begin(), covered.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  // Everything before `at` is settled. With [0, 10) and [20, 30) covered, asking for [5, 25) moves
  // it from 5 to 10, yields [10, 20) and ends at 30.
  std::uint64_t at = begin;
  for (const auto& [from, to] : covered) {
    if (to <= at) continue;
    if (from >= end) break;
    if (from > at) pieces.emplace_back(at, from);
    at = std::max(at, to);
    if (at >= end) break;
  }
  if (at < end) pieces.emplace_back(at, end);
  covered.emplace_back(begin, end);
  return pieces;
}

// 16 GiB; a mapping of exactly this size is still dumped.
constexpr std::uint64_t kLargestFullMemoryRegion = 16ull << 30;

// Every readable mapping, with the memory of a shared object kept at the first
// address that shows it.
std::vector<Range> FullMemoryRanges(const std::vector<Region>& regions) {
  std::vector<Range> ranges;
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::pair<std::uint64_t, std::uint64_t>>> shown;
  for (const Region& r : regions) {
    if (r.perms.empty() || r.perms[0] != 'r' || r.path == "[vvar]" || r.path == "[vsyscall]") continue;
    // A mapping this large reserves address space (a sanitizer's shadow, for
    // one) rather than holding memory.
    if (r.end - r.start > kLargestFullMemoryRegion) continue;
    // The fourth letter tells shared from private, as in "rw-s". Private mappings of one file can
    // differ once written to, so each of them is dumped.
    const bool shared = r.perms.size() > 3 && r.perms[3] == 's' && r.inode != 0;
    if (!shared) {
      ranges.push_back({r.start, r.end - r.start});
      continue;
    }
    // Coverage is counted in offsets of the object, not in addresses. After a view of offsets 0 to
    // 0x3000, a second view of 0x2000 to 0x4000 adds only its last 0x1000 bytes, at r.start +
    // 0x1000.
    auto& covered = shown[{r.path, r.inode}];
    for (const auto& [from, to] : Uncovered(covered, r.offset, r.offset + (r.end - r.start)))
      ranges.push_back({r.start + (from - r.offset), to - from});
  }
  return ranges;
}

// Copies the ranges from the process's memory into the file; what cannot be
// read is written as zeros, so every range keeps its size.
bool CopyMemory(int fd, int mem, const std::vector<Range>& ranges) {
  std::vector<std::uint8_t> chunk(1 << 20);
  for (const Range& range : ranges) {
    for (std::uint64_t done = 0; done < range.size;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), range.size - done));
      const ssize_t got = mem >= 0 ? ::pread(mem, chunk.data(), size, static_cast<off_t>(range.start + done)) : -1;
      // A failed read (-1) clears the whole chunk, a short one only its tail; otherwise bytes of
      // the previous chunk would remain there.
      if (got < static_cast<ssize_t>(size)) std::fill(chunk.begin() + std::max<ssize_t>(got, 0), chunk.begin() + static_cast<long>(size), 0);
      if (!WriteAll(fd, chunk.data(), size)) return false;
      done += size;
    }
  }
  return true;
}

}  // namespace

// Returns 0 or an errno value. A failure after the file was created leaves the partial file at
// `path`.
std::uint32_t WriteMinidump(std::uint32_t pid_value, const std::filesystem::path& path,
                            const MinidumpOptions& options) {
  const pid_t pid = static_cast<pid_t>(pid_value);
  const std::string proc = "/proc/" + std::to_string(pid);
  if (pid <= 0 || ::access(proc.c_str(), F_OK) != 0) return ESRCH;

  std::vector<ThreadState> threads;
  std::string maps_text, status_text, cmdline_text, auxv_text;
  // A full-memory dump keeps the threads stopped until its memory is copied.
  std::optional<Seized> held;
  int fd = -1;
  {
    // Built in place inside `held`, so each return below also detaches the threads.
    Seized& seized = held.emplace(pid);
    if (std::uint32_t error = seized.StopAll(); error != 0) return error;
    // The file only once the process is ours: a process the system refuses leaves none.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes an existing file an error, so no earlier dump is overwritten. The 127 keeps a
    // failure from ever being returned as 0.
    if (fd < 0) return errno ? static_cast<std::uint32_t>(errno) : 127u;
    // The target's threads are stopped here, so the callback must not wait for them.
    if (options.after_threads_stopped) options.after_threads_stopped();
    // Read once during the stop: stacks, modules and full-memory ranges all use this one text.
    maps_text = ReadWholeFile(proc + "/maps");
    std::vector<Region> regions = ParseMaps(maps_text);
    // If this fails the threads are still listed, but without stack bytes.
    int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    for (pid_t tid : seized.Threads()) {
      ThreadState t;
      t.tid = tid;
      // Without registers there is neither a context nor a stack to find, so the thread is left
      // out.
      if (::ptrace(PTRACE_GETREGS, tid, nullptr, &t.regs) != 0) continue;
      t.have_fp = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &t.fpregs) == 0;
      ReadThreadTimes(pid, t);
      // The stack from just below the stack pointer (its red zone) to the end
      // of the mapping that holds it.
      std::uint64_t sp = t.regs.rsp;
      for (const Region& r : regions) {
        if (sp < r.start || sp >= r.end) continue;
        // Code may keep data in the 128 bytes below rsp. For rsp 0x1238 this gives 0x11B8, rounded
        // down to 0x11B0, but never below the start of the mapping.
        std::uint64_t start = std::max<std::uint64_t>(r.start, (sp - 128) & ~std::uint64_t(15));
        // The limit counts from the low end, so a deep stack loses its outermost frames, not the
        // current ones.
        std::uint64_t end = std::min<std::uint64_t>(r.end, start + options.max_stack_bytes);
        if (mem >= 0 && end > start) {
          t.stack.resize(end - start);
          ssize_t got = ::pread(mem, t.stack.data(), t.stack.size(), static_cast<off_t>(start));
          // A short read keeps the part that could be read; a failed one leaves the stack empty.
          t.stack.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        t.stack_start = start;
        break;
      }
      threads.push_back(std::move(t));
    }
    if (mem >= 0) ::close(mem);
    status_text = ReadWholeFile(proc + "/status");
    cmdline_text = ReadWholeFile(proc + "/cmdline");
    auxv_text = ReadWholeFile(proc + "/auxv");
  }
  if (!options.full_memory) held.reset();  // the threads run on from here

  std::vector<Module> modules = CollectModules(ParseMaps(maps_text));

  Buffer out;
  // A directory entry kept until the end, when all streams are known.
  struct Stream {
    std::uint32_t type;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Stream> streams;
  // Twelve streams are added in every dump, and the exception and full memory make 14. Raise this
  // with each new stream: the loop that fills the directory stops here.
  const std::size_t stream_count = 14;
  // Has to be the first reservation, since the header is read at offset 0.
  std::size_t header = out.Reserve(32);
  std::size_t directory = out.Reserve(12 * stream_count, 4);

  std::size_t system_info = out.Reserve(56);
  FillSystemInfo(out, system_info);
  streams.push_back({kSystemInfoStream, system_info, 56});

  std::size_t misc = out.Reserve(24);
  out.Put<std::uint32_t>(misc, 24);
  out.Put<std::uint32_t>(misc + 4, 1);  // process id valid
  out.Put<std::uint32_t>(misc + 8, pid_value);
  streams.push_back({kMiscInfoStream, misc, 24});

  // A count, then 48 bytes per thread. The entries are filled further down, once contexts and
  // stacks have their offsets.
  std::size_t thread_list = out.Reserve(4 + 48 * threads.size(), 4);
  out.Put<std::uint32_t>(thread_list, static_cast<std::uint32_t>(threads.size()));
  streams.push_back({kThreadListStream, thread_list, 4 + 48 * threads.size()});

  std::size_t thread_info = out.Reserve(12 + 64 * threads.size());
  // This list states its own header size and entry size before the count.
  out.Put<std::uint32_t>(thread_info, 12);
  out.Put<std::uint32_t>(thread_info + 4, 64);
  out.Put<std::uint32_t>(thread_info + 8, static_cast<std::uint32_t>(threads.size()));
  streams.push_back({kThreadInfoListStream, thread_info, 12 + 64 * threads.size()});

  std::size_t module_list = out.Reserve(4 + 108 * modules.size(), 4);
  out.Put<std::uint32_t>(module_list, static_cast<std::uint32_t>(modules.size()));
  streams.push_back({kModuleListStream, module_list, 4 + 108 * modules.size()});

  // An empty list: header size and entry size are given, and the count stays zero.
  std::size_t unloaded = out.Reserve(12);
  out.Put<std::uint32_t>(unloaded, 12);
  out.Put<std::uint32_t>(unloaded + 4, 24);
  streams.push_back({kUnloadedModuleListStream, unloaded, 12});

  // Counts the descriptors before they are reserved. The loop that fills them uses the same test
  // for an empty stack, and the two must agree.
  std::size_t stacks_with_bytes = 0;
  for (const ThreadState& t : threads) stacks_with_bytes += t.stack.empty() ? 0 : 1;
  std::size_t memory_list = out.Reserve(4 + 16 * stacks_with_bytes, 4);
  out.Put<std::uint32_t>(memory_list, static_cast<std::uint32_t>(stacks_with_bytes));
  streams.push_back({kMemoryListStream, memory_list, 4 + 16 * stacks_with_bytes});

  const std::pair<std::uint32_t, const std::string*> texts[] = {
      {kLinuxMaps, &maps_text}, {kLinuxProcStatus, &status_text}, {kLinuxCmdLine, &cmdline_text}, {kLinuxAuxv, &auxv_text}};
  for (const auto& [type, text] : texts) {
    // An empty text still gets its directory entry, with size 0.
    std::size_t at = out.Append(text->data(), text->size());
    streams.push_back({type, at, text->size()});
  }
  std::string cpuinfo = ReadWholeFile("/proc/cpuinfo");
  std::size_t cpuinfo_at = out.Append(cpuinfo.data(), cpuinfo.size());
  streams.push_back({kLinuxCpuInfo, cpuinfo_at, cpuinfo.size()});

  // The string is appended before Put runs, so the buffer may have moved by then; `system_info` is
  // an offset and stays valid.
  out.Put<std::uint32_t>(system_info + 0x18, out.Rva(out.AppendString(UnameText())));

  if (options.exception) {
    const MinidumpException& e = *options.exception;
    std::size_t exception = out.Reserve(168, 4);
    out.Put<std::uint32_t>(exception + 0x00, e.thread_id);
    out.Put<std::uint32_t>(exception + 0x08, e.code);
    out.Put<std::uint32_t>(exception + 0x0C, e.flags);
    out.Put<std::uint64_t>(exception + 0x18, e.address);
    // The record has room for 15 values: from 0x28 they end at 0xA0, where the size and offset of
    // the context follow.
    const std::size_t parameters = std::min<std::size_t>(e.parameters.size(), 15);
    out.Put<std::uint32_t>(exception + 0x20, static_cast<std::uint32_t>(parameters));
    for (std::size_t i = 0; i < parameters; ++i) out.Put<std::uint64_t>(exception + 0x28 + 8 * i, e.parameters[i]);
    const ThreadState* thread = nullptr;
    for (const ThreadState& t : threads) {
      if (static_cast<std::uint32_t>(t.tid) == e.thread_id) thread = &t;
    }
    ThreadState at_signal;
    // Works on a copy: the thread list keeps the registers ptrace saw, while the exception takes
    // those the caller passed, if any. Segment registers, fs_base and floating-point state remain
    // those of the stopped thread.
    if (thread) at_signal = *thread;
    at_signal.tid = static_cast<pid_t>(e.thread_id);
    if (e.registers) SetRegistersFromSignalContext(at_signal.regs, *e.registers);
    // With neither a listed thread nor passed registers the context fields stay zero.
    if (thread || e.registers) {
      std::size_t context = out.Reserve(kContextSize, 16);
      FillContext(out, context, at_signal);
      out.Put<std::uint32_t>(exception + 0xA0, kContextSize);
      out.Put<std::uint32_t>(exception + 0xA4, out.Rva(context));
    }
    streams.push_back({kExceptionStream, exception, 168});
  }

  for (std::size_t i = 0; i < modules.size(); ++i) {
    const Module& m = modules[i];
    std::size_t entry = module_list + 4 + 108 * i;
    out.Put<std::uint64_t>(entry + 0x00, m.base);
    // The field has 32 bits; a longer span is capped instead of wrapping to a small size.
    out.Put<std::uint32_t>(entry + 0x08, static_cast<std::uint32_t>(std::min<std::uint64_t>(m.end - m.base, 0xFFFFFFFFu)));
    out.Put<std::uint32_t>(entry + 0x14, out.Rva(out.AppendString(m.path)));
    if (!m.build_id.empty()) {
      // Signature first, then the raw build id, by which a debugger can match symbols. An id of 20
      // bytes makes a record of 24.
      std::vector<std::uint8_t> record(4 + m.build_id.size());
      const std::uint32_t signature = 0x4270454C;  // "BpEL"
      std::memcpy(record.data(), &signature, 4);
      std::memcpy(record.data() + 4, m.build_id.data(), m.build_id.size());
      std::size_t cv = out.Append(record.data(), record.size(), 4);
      out.Put<std::uint32_t>(entry + 0x4C, static_cast<std::uint32_t>(record.size()));
      out.Put<std::uint32_t>(entry + 0x50, out.Rva(cv));
    }
  }

  // The lower bound keeps a failed sysconf, which returns -1, out of the division below.
  const long ticks_per_second = std::max<long>(1, ::sysconf(_SC_CLK_TCK));
  std::size_t memory_index = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const ThreadState& t = threads[i];
    std::size_t entry = thread_list + 4 + 48 * i;
    std::size_t context = out.Reserve(kContextSize, 16);
    FillContext(out, context, t);
    out.Put<std::uint32_t>(entry + 0x00, static_cast<std::uint32_t>(t.tid));
    // On x86-64 Linux the fs base points to the thread's local storage.
    out.Put<std::uint64_t>(entry + 0x10, t.regs.fs_base);
    out.Put<std::uint32_t>(entry + 0x28, kContextSize);
    out.Put<std::uint32_t>(entry + 0x2C, out.Rva(context));
    if (!t.stack.empty()) {
      // The bytes are stored once; the thread entry and the memory list both point to them.
      std::size_t bytes = out.Append(t.stack.data(), t.stack.size(), 16);
      out.Put<std::uint64_t>(entry + 0x18, t.stack_start);
      out.Put<std::uint32_t>(entry + 0x20, static_cast<std::uint32_t>(t.stack.size()));
      out.Put<std::uint32_t>(entry + 0x24, out.Rva(bytes));
      // Advances only for threads with stack bytes, so it can lag behind `i`.
      std::size_t descriptor = memory_list + 4 + 16 * memory_index++;
      out.Put<std::uint64_t>(descriptor, t.stack_start);
      out.Put<std::uint32_t>(descriptor + 8, static_cast<std::uint32_t>(t.stack.size()));
      out.Put<std::uint32_t>(descriptor + 12, out.Rva(bytes));
    }
    std::size_t info = thread_info + 12 + 64 * i;
    out.Put<std::uint32_t>(info + 0x00, static_cast<std::uint32_t>(t.tid));
    out.Put<std::uint32_t>(info + 0x0C, 259);  // STILL_ACTIVE
    // Units of 100 ns per tick: at 100 ticks a second this is 100,000, so 250 ticks become
    // 25,000,000, or 2.5 seconds.
    const std::uint64_t to_filetime = 10'000'000ull / static_cast<std::uint64_t>(ticks_per_second);
    out.Put<std::uint64_t>(info + 0x20, t.kernel_ticks * to_filetime);
    out.Put<std::uint64_t>(info + 0x28, t.user_ticks * to_filetime);
  }

  std::vector<Range> full_memory;
  if (options.full_memory) {
    full_memory = FullMemoryRanges(ParseMaps(maps_text));
    // A 16-byte head with count and file offset, then start and size for each range. Ranges have
    // no offset of their own: a reader adds up the sizes before one, so CopyMemory must keep this
    // order and these sizes.
    std::size_t list = out.Reserve(16 + 16 * full_memory.size());
    out.Put<std::uint64_t>(list, full_memory.size());
    for (std::size_t i = 0; i < full_memory.size(); ++i) {
      out.Put<std::uint64_t>(list + 16 + 16 * i, full_memory[i].start);
      out.Put<std::uint64_t>(list + 24 + 16 * i, full_memory[i].size);
    }
    streams.push_back({kMemory64ListStream, list, 16 + 16 * full_memory.size()});
    // The size after this padding is stored as the place of the memory, so nothing may be added to
    // the buffer from here on.
    out.Align(16);
    out.Put<std::uint64_t>(list + 8, out.Bytes().size());  // the memory follows everything else
  }

  // Filled last, because the number of streams is known only now.
  out.Put<std::uint32_t>(header + 0x00, 0x504D444D);  // "MDMP"
  out.Put<std::uint32_t>(header + 0x04, 0xA793);
  out.Put<std::uint32_t>(header + 0x08, static_cast<std::uint32_t>(streams.size()));
  out.Put<std::uint32_t>(header + 0x0C, out.Rva(directory));
  out.Put<std::uint32_t>(header + 0x14, static_cast<std::uint32_t>(std::time(nullptr)));
  out.Put<std::uint64_t>(header + 0x18, options.flags);
  for (std::size_t i = 0; i < streams.size() && i < stream_count; ++i) {
    out.Put<std::uint32_t>(directory + 12 * i, streams[i].type);
    out.Put<std::uint32_t>(directory + 12 * i + 4, static_cast<std::uint32_t>(streams[i].size));
    out.Put<std::uint32_t>(directory + 12 * i + 8, out.Rva(streams[i].at));
  }

  bool written = WriteAll(fd, out.Bytes().data(), out.Bytes().size());
  // The file position is now the end of the buffer, the offset stored in the memory list.
  if (written && options.full_memory) {
    // The descriptor used for the stacks is closed by now. If this open fails, the ranges are
    // written as zeros.
    int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    written = CopyMemory(fd, mem, full_memory);
    if (mem >= 0) ::close(mem);
  }
  // Nothing more is read from the process, so its threads can go on before the file is closed.
  held.reset();
  std::uint32_t error = written ? 0 : (errno ? static_cast<std::uint32_t>(errno) : 127u);
  // close can bring up a late write error; it counts only when nothing failed before.
  if (::close(fd) != 0 && error == 0) error = errno ? static_cast<std::uint32_t>(errno) : 127u;
  return error;
}

}  // namespace quenmark::platform
