// shader_package: builds the two embedded shader packages.
//
// Inputs: the SPIR-V modules compiled from the renderer's GLSL (pass modules and
// the stand-in title's modules), the stand-in title's guest shader fixtures, the
// shader interface contract and the vertex-input locations. Outputs: the
// Direct3D 12 and the Vulkan container, and a C++ source that embeds both.
// Every module is checked against the contract first; any mismatch fails the run
// (and so the build). The same inputs always give the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "gpu/shaders/shader_package.h"
#include "package_writer.h"
#include "smolv.h"
#include "spirv_inspect.h"
#include "stand_in_dxbc.h"

namespace fs = std::filesystem;
using namespace quenmark::shaderpack;

namespace {

struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BuildError("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Bytes ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

void WriteFileReplacing(const fs::path& path, const void* data, std::size_t size) {
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw BuildError("cannot write " + temp.string());
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw BuildError("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = line.find(separator, start);
    if (at == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

// Lines of a description file without comments and blank lines.
std::vector<std::string> DataLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

std::uint32_t ParseNumber(const std::string& text, const std::string& where) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    throw BuildError(where + ": not a number: '" + text + "'");
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) throw BuildError(where + ": number out of range: " + text);
  return static_cast<std::uint32_t>(value);
}

std::string Hex(std::uint64_t value, int digits, bool upper) {
  std::string text(static_cast<std::size_t>(digits), '0');
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = alphabet[value & 15];
  return text;
}

// ------------------------------------------------------------------ contract

struct ContractBinding {
  std::string group;
  std::uint32_t set, binding;
  std::string kind, format;
};

struct ContractPush {
  std::string group, label;
  std::uint32_t offset, end;
};

struct Contract {
  std::vector<std::string> lines;  // as written into the index
  std::string digest;
  std::vector<std::string> capabilities, extensions;
  std::vector<ContractBinding> bindings;
  std::vector<ContractPush> pushes;
};

Contract ReadContract(const fs::path& path) {
  Contract contract;
  std::string canonical;
  for (const std::string& line : DataLines(ReadText(path))) {
    const std::vector<std::string> f = Split(line, '\t');
    const std::string where = path.filename().string() + ": '" + line + "'";
    if (f[0] == "require" && f.size() == 3 && (f[1] == "capability" || f[1] == "extension")) {
      (f[1] == "capability" ? contract.capabilities : contract.extensions).push_back(f[2]);
    } else if (f[0] == "binding" && f.size() == 6) {
      contract.bindings.push_back({f[1], ParseNumber(f[2], where), ParseNumber(f[3], where), f[4], f[5]});
    } else if (f[0] == "push" && f.size() == 5) {
      const ContractPush push{f[1], f[2], ParseNumber(f[3], where), ParseNumber(f[4], where)};
      if (push.end < push.offset) throw BuildError(where + ": push range ends before it starts");
      contract.pushes.push_back(push);
    } else {
      throw BuildError(where + ": not a contract line");
    }
    contract.lines.push_back(line);
    canonical += line + "\n";
  }
  if (contract.capabilities.empty() || contract.bindings.empty() || contract.pushes.empty())
    throw BuildError(path.string() + ": the contract needs capabilities, bindings and push ranges");
  contract.digest = gpu::Sha256Hex(canonical.data(), canonical.size());
  return contract;
}

// ------------------------------------------------------------------ modules

struct Module {
  std::string name;
  std::string stage;  // vs, ps, cs
  std::string group;
  Bytes spirv;
  Bytes smolv;
  std::string digest;
};

std::uint32_t ExecutionModelOf(const std::string& stage) {
  if (stage == "vs") return 0;
  if (stage == "ps") return 4;
  if (stage == "cs") return 5;
  throw BuildError("unknown stage " + stage);
}

void CheckModule(const Module& module, const Contract& contract, const std::map<std::string, std::uint32_t>* inputs) {
  std::vector<std::uint32_t> words(module.spirv.size() / 4);
  if (module.spirv.size() % 4 != 0) throw BuildError(module.name + ": SPIR-V size is not a multiple of 4");
  std::memcpy(words.data(), module.spirv.data(), module.spirv.size());
  SpirvInterface iface;
  std::string error;
  if (!InspectSpirv(words, iface, error)) throw BuildError(module.name + ": " + error);
  const auto fail = [&](const std::string& what) { throw BuildError(module.name + ": " + what); };

  if (iface.entry_points.size() != 1 || iface.entry_points[0].second != "main")
    fail("needs exactly one entry point, named \"main\"");
  if (iface.entry_points[0].first != ExecutionModelOf(module.stage))
    fail("entry point is not a " + module.stage + " shader");
  for (const std::string& capability : iface.capabilities) {
    if (std::find(contract.capabilities.begin(), contract.capabilities.end(), capability) == contract.capabilities.end())
      fail("capability " + capability + " is not allowed by the contract");
  }
  for (const std::string& extension : iface.extensions) {
    if (std::find(contract.extensions.begin(), contract.extensions.end(), extension) == contract.extensions.end())
      fail("extension " + extension + " is not allowed by the contract");
  }
  for (const SpirvBinding& b : iface.bindings) {
    const std::string where = "set " + std::to_string(b.set) + " binding " + std::to_string(b.binding);
    const auto found = std::find_if(contract.bindings.begin(), contract.bindings.end(), [&](const ContractBinding& c) {
      return c.group == module.group && c.set == b.set && c.binding == b.binding;
    });
    if (found == contract.bindings.end()) fail(where + " is not declared for layout group " + module.group);
    if (found->kind != b.kind) fail(where + " is " + b.kind + ", the contract says " + found->kind);
    if (b.kind == "storage-image" && found->format != b.format)
      fail(where + " has format " + b.format + ", the contract says " + found->format);
    const bool counted = b.kind == "sampler" || b.kind == "sampled-image";
    const std::string count = b.format.empty() ? "-" : b.format;
    if (counted && found->format != count)
      fail(where + " holds " + (b.format.empty() ? std::string("one descriptor") : b.format + " descriptors") +
           ", the contract says " + found->format);
    if (b.kind == "uniform-buffer" && ParseNumber(b.format, module.name) > ParseNumber(found->format, module.name))
      fail(where + " block of " + b.format + " bytes exceeds the contract's " + found->format);
  }
  if (iface.push_range) {
    const std::uint32_t first = iface.push_range->first;
    const std::uint32_t end = iface.push_range->second;
    const bool covered = std::any_of(contract.pushes.begin(), contract.pushes.end(), [&](const ContractPush& p) {
      const std::vector<std::string> stages = Split(p.label, '+');
      return p.group == module.group && std::find(stages.begin(), stages.end(), module.stage) != stages.end() &&
             p.offset <= first && end <= p.end;
    });
    if (!covered)
      fail("push-constant bytes " + std::to_string(first) + ".." + std::to_string(end) +
           " are not within a push range of layout group " + module.group + " for stage " + module.stage);
  }
  if (inputs != nullptr) {
    std::set<std::uint32_t> allowed;
    for (const auto& [name, location] : *inputs) allowed.insert(location);
    for (std::uint32_t location : iface.input_locations) {
      if (!allowed.count(location)) fail("reads vertex input location " + std::to_string(location) +
                                         ", which no vertex-input name maps to");
    }
  }
}

void PackModule(Module& module) {
  if (!smolv::Encode(module.spirv.data(), module.spirv.size(), module.smolv, smolv::kEncodeFlagNone))
    throw BuildError(module.name + ": SMOL-V cannot encode this module");
  Bytes decoded(smolv::GetDecodedBufferSize(module.smolv.data(), module.smolv.size()));
  if (decoded.size() != module.spirv.size() ||
      !smolv::Decode(module.smolv.data(), module.smolv.size(), decoded.data(), decoded.size()) ||
      decoded != module.spirv)
    throw BuildError(module.name + ": SMOL-V round trip differs from the module");
  module.digest = gpu::Sha256Hex(module.spirv.data(), module.spirv.size());
}

// ------------------------------------------------------------------ title fixtures

struct GuestShader {
  std::string stage;
  bool textured = false;
  std::uint32_t variant_mask = 0;
  Bytes container;
  Bytes microcode;
  std::uint64_t key = 0;
  std::string name;
  Module module;
};

void AppendBigEndianWords(const std::vector<std::string>& tokens, Bytes& out, const std::string& where) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t.size() != 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw BuildError(where + ": not an 8-digit hex word: " + t);
    const std::uint32_t w = static_cast<std::uint32_t>(std::stoul(t, nullptr, 16));
    for (int b = 3; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
}

std::uint32_t BigEndianAt(const Bytes& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(bytes[at]) << 24) | (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

// FNV-1a 64 over the container's bytes, continued over the microcode's bytes,
// both as they lie in guest memory: the guest shader's identity key.
std::uint64_t IdentityKey(const Bytes& container, const Bytes& microcode) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : container) h = (h ^ b) * 0x100000001b3ull;
  for (std::uint8_t b : microcode) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

GuestShader ReadFixture(const fs::path& path) {
  GuestShader shader;
  const std::string where = path.filename().string();
  for (const std::string& line : DataLines(ReadText(path))) {
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    if (tokens.empty()) continue;
    if (tokens[0] == "stage" && tokens.size() == 2) shader.stage = tokens[1];
    else if (tokens[0] == "textured" && tokens.size() == 2) shader.textured = tokens[1] == "1";
    else if (tokens[0] == "variants" && tokens.size() == 2) shader.variant_mask = ParseNumber(tokens[1], where);
    else if (tokens[0] == "container") AppendBigEndianWords(tokens, shader.container, where);
    else if (tokens[0] == "microcode") AppendBigEndianWords(tokens, shader.microcode, where);
    else if (tokens[0] == "name" && tokens.size() == 2) shader.name = tokens[1];
    else throw BuildError(where + ": unknown line '" + line + "'");
  }
  if (shader.stage != "vs" && shader.stage != "ps") throw BuildError(where + ": stage must be vs or ps");
  const std::size_t size = shader.container.size();
  if (size < 36 || size > 32768) throw BuildError(where + ": container size outside 36..32768");
  if (BigEndianAt(shader.container, 4) != size) throw BuildError(where + ": container size field disagrees");
  const std::uint32_t descriptor = BigEndianAt(shader.container, 24);
  if (std::uint64_t{descriptor} + 8 > size) throw BuildError(where + ": microcode descriptor outside the container");
  if (BigEndianAt(shader.container, descriptor + 4) != shader.microcode.size() || shader.microcode.empty() ||
      shader.microcode.size() % 4 != 0 || shader.microcode.size() > 65536)
    throw BuildError(where + ": microcode size disagrees with its descriptor");
  shader.key = IdentityKey(shader.container, shader.microcode);
  // The package entry name: the fixture's own, else derived from the identity key.
  if (shader.name.empty()) shader.name = shader.stage + "-" + Hex(shader.key >> 32, 8, true);
  if (shader.name.rfind(shader.stage + "-", 0) != 0 || shader.name.find_first_of("\t+") != std::string::npos)
    throw BuildError(where + ": name must begin with the stage and a dash and hold no tab or '+'");
  return shader;
}

// ------------------------------------------------------------------ Direct3D 12 stand-in modules

// ------------------------------------------------------------------ output

std::string EmbeddingSource(const Bytes& d3d12, const Bytes& vulkan) {
  std::string out =
      "// Generated by shader_package from the renderer's shader sources; do not edit.\n"
      "#include \"gpu/shaders/embedded_shader_blobs.h\"\n\n"
      "namespace gpu::embedded {\n";
  const auto array = [&](const char* name, const Bytes& bytes) {
    out.append("\nalignas(16) extern const unsigned char ").append(name).append("[] = {");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 20 == 0) out.append("\n ");
      out.append(" ").append(std::to_string(bytes[i])).append(",");
    }
    if (bytes.empty()) out.append("0");
    out.append("\n};\nextern const std::uint64_t ").append(name).append("Size = ");
    out.append(std::to_string(bytes.size())).append("u;\n");
  };
  array("kD3d12ShaderPackage", d3d12);
  array("kVulkanShaderPackage", vulkan);
  out += "\n}  // namespace gpu::embedded\n";
  return out;
}

struct Options {
  fs::path source_dir, spirv_dir, contract, vertex_inputs, passes, title;
  fs::path out_d3d12, out_vulkan, out_source;
  int zstd_level = kDefaultZstdLevel;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw BuildError("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--source-dir") o.source_dir = value;
    else if (arg == "--spirv-dir") o.spirv_dir = value;
    else if (arg == "--contract") o.contract = value;
    else if (arg == "--vertex-inputs") o.vertex_inputs = value;
    else if (arg == "--passes") o.passes = value;
    else if (arg == "--title") o.title = value;
    else if (arg == "--out-d3d12") o.out_d3d12 = value;
    else if (arg == "--out-vulkan") o.out_vulkan = value;
    else if (arg == "--out-source") o.out_source = value;
    else if (arg == "--zstd-level") o.zstd_level = static_cast<int>(ParseNumber(value, arg));
    else throw BuildError("unknown option " + arg);
  }
  if (o.source_dir.empty() || o.spirv_dir.empty() || o.out_d3d12.empty() || o.out_vulkan.empty() ||
      o.out_source.empty())
    throw BuildError(
        "usage: shader_package --source-dir DIR --spirv-dir DIR [--contract F] [--vertex-inputs F] [--passes F] "
        "[--title F] --out-d3d12 F --out-vulkan F --out-source F [--zstd-level N]");
  const auto in_source = [&](fs::path& p, const char* name) {
    if (p.empty()) p = o.source_dir / name;
  };
  in_source(o.contract, "contract.txt");
  in_source(o.vertex_inputs, "vertex_inputs.txt");
  in_source(o.passes, "passes.txt");
  in_source(o.title, "title.txt");
  return o;
}

Bytes LoadSpirv(const Options& o, const std::string& source) { return ReadBytes(o.spirv_dir / (source + ".spv")); }

int Run(const Options& o) {
  const Contract contract = ReadContract(o.contract);

  std::map<std::string, std::uint32_t> vertex_inputs;
  for (const std::string& line : DataLines(ReadText(o.vertex_inputs))) {
    std::istringstream in(line);
    std::string name, location;
    if (!(in >> name >> location)) throw BuildError("vertex inputs: bad line '" + line + "'");
    vertex_inputs[name] = ParseNumber(location, "vertex inputs");
  }
  if (vertex_inputs.empty()) throw BuildError("vertex inputs: no locations");

  std::vector<Module> passes;
  std::set<std::string> pass_names;
  for (const std::string& line : DataLines(ReadText(o.passes))) {
    const std::vector<std::string> f = Split(line, '\t');
    if (f.size() != 4) throw BuildError("passes: bad line '" + line + "'");
    if (!pass_names.insert(f[0]).second) throw BuildError("passes: " + f[0] + " listed twice");
    Module module{f[0], f[1], f[2], LoadSpirv(o, f[3]), {}, {}};
    CheckModule(module, contract, nullptr);
    PackModule(module);
    passes.push_back(std::move(module));
  }

  std::vector<GuestShader> shaders;
  std::set<std::string> shader_names;
  std::set<std::pair<std::string, std::uint64_t>> shader_keys;
  for (const std::string& line : DataLines(ReadText(o.title))) {
    const std::vector<std::string> f = Split(line, '\t');
    if (f.size() != 2) throw BuildError("title: bad line '" + line + "'");
    GuestShader shader = ReadFixture(o.source_dir / f[0]);
    if (!shader_names.insert(shader.name).second || !shader_keys.insert({shader.stage, shader.key}).second)
      throw BuildError("title: " + shader.name + " is not unique");
    shader.module = Module{shader.name, shader.stage, "draw", LoadSpirv(o, f[1]), {}, {}};
    CheckModule(shader.module, contract, shader.stage == "vs" ? &vertex_inputs : nullptr);
    PackModule(shader.module);
    shaders.push_back(std::move(shader));
  }
  std::sort(shaders.begin(), shaders.end(), [](const GuestShader& a, const GuestShader& b) { return a.name < b.name; });

  // Vulkan package.
  std::string vulkan_index = "format\t4\nspirv\tembedded\ncontract\t" + contract.digest + "\n";
  for (const std::string& line : contract.lines) vulkan_index += line + "\n";
  nlohmann::json pass_digests = nlohmann::json::object();
  nlohmann::json shader_digests = nlohmann::json::object();
  std::vector<PackageFile> vulkan_files;
  for (const Module& pass : passes) {
    vulkan_index += "pass\t" + pass.name + "\t" + pass.stage + "\t" + pass.group + "\t" + pass.digest + "\n";
    pass_digests[pass.name] = pass.digest;
  }
  std::string d3d12_index = "format\t4\ndxil\tembedded\nvariants\tembedded\n";
  std::vector<PackageFile> d3d12_files;
  for (const GuestShader& s : shaders) {
    const std::string row = s.stage + "\t" + s.name + "\t" + Hex(s.key, 16, false) + "\t" +
                            std::to_string(s.container.size()) + "\t" + (s.textured ? "1" : "0") + "\t" +
                            std::to_string(s.variant_mask);
    vulkan_index += row + "\t" + s.module.digest + "\n";
    d3d12_index += row + "\n";
    shader_digests[s.name] = s.module.digest;
    vulkan_files.push_back({gpu::kFileKindSmolvModule, s.name, s.module.smolv, {}, {}, {}});
    d3d12_files.push_back({gpu::kFileKindDxilModule, s.name, StandInDxbc(s.stage, 0, s.module.digest), {}, {}, {}});
    for (std::uint32_t variant : {2u, 8u}) {
      if (s.stage == "ps" && (s.variant_mask & variant) != 0) {
        d3d12_files.push_back({gpu::kFileKindDxilVariant, s.name + "+spec" + std::to_string(variant),
                               StandInDxbc(s.stage, variant, s.module.digest), {}, {}, {}});
      }
    }
  }
  nlohmann::json locations = nlohmann::json::object();
  for (const auto& [name, location] : vertex_inputs) locations[name] = nlohmann::json::array({location});
  const nlohmann::json manifest = {
      {"schema", "quenmark-shader-package/1"},
      {"contract", contract.digest},
      {"passes", pass_digests},
      {"shaders", shader_digests},
      {"spirv", {{"target_env", "vulkan1.1"}, {"packing", "smol-v"}, {"debug_info", "kept"}}},
      {"vertex_input_locations", locations},
  };
  const std::string manifest_text = manifest.dump(2) + "\n";
  vulkan_files.push_back({gpu::kFileKindManifest, "manifest.json", Bytes(manifest_text.begin(), manifest_text.end()), {}, {}, {}});
  for (const Module& pass : passes) vulkan_files.push_back({gpu::kFileKindSmolvPass, pass.name, pass.smolv, {}, {}, {}});

  const Bytes vulkan = BuildContainer(BuildPayload(gpu::kPayloadKindVulkan, vulkan_index, vulkan_files), {}, o.zstd_level);
  const Bytes d3d12 = BuildContainer(BuildPayload(gpu::kPayloadKindD3d12, d3d12_index, d3d12_files), {}, o.zstd_level);
  WriteFileReplacing(o.out_vulkan, vulkan.data(), vulkan.size());
  WriteFileReplacing(o.out_d3d12, d3d12.data(), d3d12.size());
  const std::string source = EmbeddingSource(d3d12, vulkan);
  WriteFileReplacing(o.out_source, source.data(), source.size());
  std::cout << "shader_package: Vulkan " << vulkan.size() << " bytes (" << passes.size() << " passes, "
            << shaders.size() << " shaders), Direct3D 12 " << d3d12.size() << " bytes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(ParseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "shader_package: " << e.what() << "\n";
    return 1;
  }
}
