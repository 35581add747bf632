// Library set-up and teardown, the interfaces' default operations and the
// small value types.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "font_engine.h"
#include "internal.h"

namespace Rml {
namespace detail {

// A function-local static is built on first use, so this also works when called while other static
// objects are being initialised.
GlobalState& Globals() {
  static GlobalState state;
  return state;
}

// The installed interface is looked up on each call. The fallback lets callers log or join paths
// without a null check, even before any interface is set.
SystemInterface& System() {
  static SystemInterface fallback;
  SystemInterface* installed = Globals().system_interface;
  return installed ? *installed : fallback;
}

}  // namespace detail

using detail::Globals;

// --- interfaces ---------------------------------------------------------------

RenderInterface::RenderInterface() = default;
RenderInterface::~RenderInterface() = default;
// These operations have working defaults, so a renderer overrides just what it supports: actions
// do nothing, and functions that create something return the handle 0.
void RenderInterface::SetTransform(const Matrix4f*) {}
void RenderInterface::EnableClipMask(bool) {}
void RenderInterface::RenderToClipMask(ClipMaskOperation, CompiledGeometryHandle, Vector2f) {}
LayerHandle RenderInterface::PushLayer() { return 0; }
void RenderInterface::CompositeLayers(LayerHandle, LayerHandle, BlendMode, Span<const CompiledFilterHandle>) {}
void RenderInterface::PopLayer() {}
TextureHandle RenderInterface::SaveLayerAsTexture() { return 0; }
CompiledFilterHandle RenderInterface::SaveLayerAsMaskImage() { return 0; }
CompiledFilterHandle RenderInterface::CompileFilter(const String&, const Dictionary&) { return 0; }
void RenderInterface::ReleaseFilter(CompiledFilterHandle) {}
CompiledShaderHandle RenderInterface::CompileShader(const String&, const Dictionary&) { return 0; }
void RenderInterface::RenderShader(CompiledShaderHandle, CompiledGeometryHandle, Vector2f, TextureHandle) {}
void RenderInterface::ReleaseShader(CompiledShaderHandle) {}

FileInterface::FileInterface() = default;
FileInterface::~FileInterface() = default;

// Measures by seeking to the end and then restores the caller's position. A failed seek gives 0,
// which LoadFile then treats like an empty file.
size_t FileInterface::Length(FileHandle file) {
  size_t current = Tell(file);
  if (!Seek(file, 0, SEEK_END)) return 0;
  size_t length = Tell(file);
  Seek(file, long(current), SEEK_SET);
  return length;
}

// Reads a whole file through the virtual operations. A zero handle from Open means failure, and a
// zero length succeeds without calling Read.
bool FileInterface::LoadFile(const String& path, String& out_data) {
  FileHandle handle = Open(path);
  if (!handle) return false;
  size_t length = Length(handle);
  out_data.assign(length, '\0');
  size_t read = length ? Read(out_data.data(), length, handle) : 0;
  // Closing comes before the length check, so the handle is released on both outcomes.
  Close(handle);
  // A short read counts as failure, and the partial data is dropped so the caller does not see
  // half a file.
  if (read != length) {
    out_data.clear();
    return false;
  }
  return true;
}

SystemInterface::SystemInterface() = default;
SystemInterface::~SystemInterface() = default;

double SystemInterface::GetElapsedTime() {
  // The starting point is fixed by the first call and shared by all instances, so that call
  // returns a value near zero.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int SystemInterface::TranslateString(String& translated, const String& input) {
  if (&translated != &input) translated = input;
  return 0;
}

void SystemInterface::JoinPath(String& translated_path, const String& document_path, const String& path) {
  if (!path.empty() && path[0] == '/') {
    translated_path = path;
    return;
  }
  // Either kind of slash ends the folder: "ui/menu/panel.rml" with "theme.rcss" gives
  // "ui/menu/theme.rcss". Parts such as ".." are kept as they are.
  size_t slash = document_path.find_last_of("/\\");
  String folder = slash == String::npos ? String() : document_path.substr(0, slash);
  translated_path = folder + "/" + path;
}

bool SystemInterface::LogMessage(Log::Type, const String&) { return true; }
void SystemInterface::SetMouseCursor(const String&) {}
void SystemInterface::SetClipboardText(const String&) {}
void SystemInterface::GetClipboardText(String& text) { text.clear(); }
void SystemInterface::ActivateKeyboard(Vector2f, float) {}
void SystemInterface::DeactivateKeyboard() {}

// --- values -------------------------------------------------------------------

template <>
bool Variant::Get<bool>(bool d) const {
  // The case numbers are positions in the variant's type list: 1 bool, 2 int, 3 float, 4 String,
  // and 0 for empty. Reordering that list means changing all four Get specialisations.
  switch (value_.index()) {
    case 1: return std::get<bool>(value_);
    case 2: return std::get<int>(value_) != 0;
    case 3: return std::get<float>(value_) != 0;
    case 4: {
      const String& s = std::get<String>(value_);
      // Just these two exact spellings are false, so "no" and "0.0" count as true.
      if (s == "false" || s == "0") return false;
      return true;
    }
    default: return d;
  }
}

template <>
int Variant::Get<int>(int d) const {
  switch (value_.index()) {
    case 1: return std::get<bool>(value_) ? 1 : 0;
    case 2: return std::get<int>(value_);
    // The conversion cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
    case 3: return int(std::get<float>(value_));
    case 4: {
      const String& s = std::get<String>(value_);
      int v = 0;
      const char* b = s.data();
      const char* e = b + s.size();
      while (b < e && *b == ' ') ++b;
      // from_chars accepts a minus sign but neither leading blanks nor a plus, so those are
      // stepped over by hand.
      if (b < e && *b == '+') ++b;
      auto r = std::from_chars(b, e, v);
      // Text after the number is ignored, so "12px" gives 12. Text without a leading number, or a
      // number too large for int, gives the default.
      return r.ec == std::errc() ? v : d;
    }
    default: return d;
  }
}

template <>
float Variant::Get<float>(float d) const {
  switch (value_.index()) {
    case 1: return std::get<bool>(value_) ? 1.f : 0.f;
    case 2: return float(std::get<int>(value_));
    case 3: return std::get<float>(value_);
    case 4: {
      const String& s = std::get<String>(value_);
      float v = 0;
      // Parsing starts at the very first character and ignores the locale: "1.5px" gives 1.5,
      // while a leading blank or plus gives the default.
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      return r.ec == std::errc() ? v : d;
    }
    default: return d;
  }
}

template <>
String Variant::Get<String>(String d) const {
  switch (value_.index()) {
    case 1: return std::get<bool>(value_) ? "true" : "false";
    case 2: return std::to_string(std::get<int>(value_));
    case 3: {
      char buffer[32];
      // Without a format, to_chars writes the shortest text that reads back as the same float, so
      // 0.1f becomes "0.1". That fits the buffer, and r.ptr marks the end because no terminator is
      // written.
      auto r = std::to_chars(buffer, buffer + sizeof buffer, std::get<float>(value_));
      return String(buffer, r.ptr);
    }
    case 4: return std::get<String>(value_);
    default: return d;
  }
}

Matrix4f Matrix4f::Identity() { return Matrix4f(); }

// The caller must supply at least 16 floats, laid out column by column.
Matrix4f Matrix4f::FromColumnMajor(const float* values) {
  Matrix4f m;
  std::copy(values, values + 16, m.m_);
  return m;
}

Matrix4f Matrix4f::Translate(float x, float y, float z) {
  Matrix4f m;
  // The offsets go into the last column, which the point's fourth component of 1 multiplies, so
  // they are added unscaled.
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

Matrix4f Matrix4f::Scale(float x, float y, float z) {
  Matrix4f m;
  m(0, 0) = x;
  m(1, 1) = y;
  m(2, 2) = z;
  return m;
}

// A quarter turn takes the point (1, 0) to (0, 1). The z axis is left unchanged.
Matrix4f Matrix4f::RotateZ(float radians) {
  Matrix4f m;
  float c = std::cos(radians), s = std::sin(radians);
  m(0, 0) = c;
  m(0, 1) = -s;
  m(1, 0) = s;
  m(1, 1) = c;
  return m;
}

Matrix4f Matrix4f::Skew(float angle_x, float angle_y) {
  Matrix4f m;
  // Shifts x in proportion to y: at 45 degrees the point (0, 10) moves to (10, 10).
  m(0, 1) = std::tan(angle_x);
  m(1, 0) = std::tan(angle_y);
  return m;
}

// Applied to a point, the right-hand matrix acts first: Translate * Scale scales and then moves.
// The sum goes into a separate matrix, so a matrix can be multiplied by itself.
Matrix4f Matrix4f::operator*(const Matrix4f& o) const {
  Matrix4f r;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += (*this)(row, k) * o(k, col);
      r(row, col) = sum;
    }
  return r;
}

// The point is taken at z = 0, which is why the third column is left out. Dividing by w applies
// perspective, and for the matrices built above w is 1.
Vector2f Matrix4f::TransformPoint(Vector2f p) const {
  float x = m_[0] * p.x + m_[4] * p.y + m_[12];
  float y = m_[1] * p.x + m_[5] * p.y + m_[13];
  float w = m_[3] * p.x + m_[7] * p.y + m_[15];
  // Avoids a division by zero for points that have no finite projection.
  if (w == 0) w = 1;
  return {x / w, y / w};
}

// Compares element by element without tolerance, so matrices that differ by rounding alone are
// unequal.
bool Matrix4f::operator==(const Matrix4f& o) const { return std::equal(m_, m_ + 16, o.m_); }

// --- library ------------------------------------------------------------------

void SetSystemInterface(SystemInterface* system_interface) { Globals().system_interface = system_interface; }
SystemInterface* GetSystemInterface() { return Globals().system_interface; }
void SetRenderInterface(RenderInterface* render_interface) { Globals().render_interface = render_interface; }
RenderInterface* GetRenderInterface() { return Globals().render_interface; }
void SetFileInterface(FileInterface* file_interface) { Globals().file_interface = file_interface; }
FileInterface* GetFileInterface() { return Globals().file_interface; }

// The render interface must be set beforehand, otherwise this logs an error and fails. Further
// calls succeed without doing anything.
bool Initialise() {
  auto& g = Globals();
  if (g.initialised) return true;
  if (!g.render_interface) {
    detail::System().LogMessage(Log::LT_ERROR, "No render interface set");
    return false;
  }
  g.initialised = true;
  return true;
}

void Shutdown() {
  auto& g = Globals();
  // Contexts first: their elements release geometry through the interface.
  while (!g.contexts.empty()) g.contexts.pop_back();
  // Textures are keyed by render interface and source, and each goes back to the interface in its
  // key. The interfaces must therefore still exist when Shutdown is called.
  for (auto& [key, texture] : g.textures)
    if (texture.handle && key.first) key.first->ReleaseTexture(texture.handle);
  g.textures.clear();
  detail::Fonts().Reset();
  g.initialised = false;
}

// Returns null before Initialise, when the name is taken, or when neither the argument nor the
// global setting supplies a render interface. The library owns the context until RemoveContext or
// Shutdown, so the returned pointer is borrowed.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface,
                       TextInputHandler*) {
  auto& g = Globals();
  if (!g.initialised) return nullptr;
  if (GetContext(name)) return nullptr;
  RenderInterface* ri = render_interface ? render_interface : g.render_interface;
  if (!ri) return nullptr;
  g.contexts.push_back(std::make_unique<Context>(name, dimensions, ri));
  return g.contexts.back().get();
}

bool RemoveContext(const String& name) {
  auto& contexts = Globals().contexts;
  for (auto it = contexts.begin(); it != contexts.end(); ++it)
    if ((*it)->GetName() == name) {
      // Erasing destroys the context together with its documents, so pointers to them become
      // invalid.
      contexts.erase(it);
      return true;
    }
  return false;
}

Context* GetContext(const String& name) {
  for (auto& c : Globals().contexts)
    if (c->GetName() == name) return c.get();
  return nullptr;
}

bool LoadFontFace(Span<const byte> data, int face_index, const String& family, Style::FontStyle style,
                  Style::FontWeight weight, bool fallback_face) {
  return detail::Fonts().AddFace(data, face_index, family, style, int(weight), fallback_face);
}

// A null render interface matches all of them, so the source is then released everywhere it was
// loaded.
void ReleaseTexture(const String& source, RenderInterface* render_interface) {
  auto& g = Globals();
  for (auto it = g.textures.begin(); it != g.textures.end();) {
    if (it->first.second == source && (!render_interface || it->first.first == render_interface)) {
      if (it->second.handle) it->first.first->ReleaseTexture(it->second.handle);
      // Erasing a map entry invalidates its iterator, so the loop continues from the one that
      // erase returns.
      it = g.textures.erase(it);
    } else {
      ++it;
    }
  }
  // Images showing this source load it again at their next paint.
  for (auto& context : g.contexts)
    for (auto& document : context->Internal().documents) {
      // An explicit stack replaces recursion, so deep trees do not use up the call stack.
      std::vector<Element*> stack{document.get()};
      while (!stack.empty()) {
        Element* e = stack.back();
        stack.pop_back();
        auto& d = e->Internal();
        if (d.paint.image_loaded && d.tag == "img" && e->GetAttribute<String>("src", "") == source &&
            (!render_interface || d.paint.render_interface == render_interface)) {
          // The released handle must not be used again, so the element forgets it and is marked
          // dirty below.
          d.paint.image_loaded = false;
          d.paint.image_texture = 0;
          d.paint.image_key = 0;
          detail::MarkDirty(e);
        }
        for (auto& c : d.children) stack.push_back(c.get());
      }
    }
}

// --- markup encoding ----------------------------------------------------------

String StringUtilities::EncodeRml(const String& text) {
  // A single pass over the input keeps inserted ampersands from being escaped again: "<" becomes
  // "&lt;" and not "&amp;lt;".
  String out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace Rml

namespace Rml {
String Variant::ToString() const { return Get<String>(); }
}  // namespace Rml
