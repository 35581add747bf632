#pragma once
// Basic value types shared by every part of the library: strings, vectors,
// colours, rectangles, matrices, vertices, spans, handles and variants.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Rml {

using String = std::string;
using StringList = std::vector<String>;
using byte = unsigned char;

template <typename T>
struct Vector2 {
  T x{};
  T y{};
  constexpr Vector2() = default;
  constexpr Vector2(T x_, T y_) : x(x_), y(y_) {}
  constexpr Vector2 operator+(const Vector2& o) const { return {T(x + o.x), T(y + o.y)}; }
  constexpr Vector2 operator-(const Vector2& o) const { return {T(x - o.x), T(y - o.y)}; }
  constexpr Vector2 operator*(T s) const { return {T(x * s), T(y * s)}; }
  constexpr bool operator==(const Vector2& o) const = default;
};
using Vector2i = Vector2<int>;
using Vector2f = Vector2<float>;

template <typename T>
struct Vector4 {
  T x{}, y{}, z{}, w{};
};
using Vector4f = Vector4<float>;

// An 8-bit RGBA colour with straight alpha.
struct Colourb {
  byte red = 0, green = 0, blue = 0, alpha = 255;
  constexpr bool operator==(const Colourb&) const = default;
};

// An 8-bit RGBA colour whose colour channels are already multiplied by alpha.
struct ColourbPremultiplied {
  byte red = 0, green = 0, blue = 0, alpha = 0;
  constexpr bool operator==(const ColourbPremultiplied&) const = default;
};

// An integer rectangle held by its two corners: p0 top-left (inclusive) and
// p1 bottom-right (exclusive).
struct Rectanglei {
  Vector2i p0;
  Vector2i p1;
  static constexpr Rectanglei FromCorners(Vector2i top_left, Vector2i bottom_right) { return {top_left, bottom_right}; }
  static constexpr Rectanglei FromPositionSize(Vector2i position, Vector2i size) { return {position, position + size}; }
  constexpr int Left() const { return p0.x; }
  constexpr int Top() const { return p0.y; }
  constexpr int Right() const { return p1.x; }
  constexpr int Bottom() const { return p1.y; }
  constexpr int Width() const { return p1.x - p0.x; }
  constexpr int Height() const { return p1.y - p0.y; }
  constexpr bool operator==(const Rectanglei&) const = default;
};

// A 4x4 matrix of floats stored column by column: element (row r, column c)
// is data()[c * 4 + r]; a point is transformed as M * (x, y, z, 1).
class Matrix4f {
 public:
  Matrix4f() = default;
  static Matrix4f Identity();
  static Matrix4f FromColumnMajor(const float* values);
  static Matrix4f Translate(float x, float y, float z);
  static Matrix4f Scale(float x, float y, float z);
  static Matrix4f RotateZ(float radians);
  static Matrix4f Skew(float angle_x, float angle_y);
  const float* data() const { return m_; }
  float* data() { return m_; }
  float operator()(int row, int column) const { return m_[column * 4 + row]; }
  float& operator()(int row, int column) { return m_[column * 4 + row]; }
  Matrix4f operator*(const Matrix4f& other) const;
  Vector2f TransformPoint(Vector2f point) const;
  bool operator==(const Matrix4f& other) const;

 private:
  float m_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// One vertex of compiled geometry: position in canvas pixels, premultiplied
// colour and texture coordinates.
struct Vertex {
  Vector2f position;
  ColourbPremultiplied colour;
  Vector2f tex_coord;
};

// A read-only view of contiguous elements.
template <typename T>
class Span {
 public:
  constexpr Span() = default;
  constexpr Span(T* data, size_t size) : data_(data), size_(size) {}
  template <typename Container>
  constexpr Span(Container& c) : data_(c.data()), size_(c.size()) {}
  constexpr T* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr T* begin() const { return data_; }
  constexpr T* end() const { return data_ + size_; }
  constexpr T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

using CompiledGeometryHandle = uintptr_t;
using TextureHandle = uintptr_t;
using CompiledFilterHandle = uintptr_t;
using CompiledShaderHandle = uintptr_t;
using LayerHandle = uintptr_t;
using FileHandle = uintptr_t;

// A small tagged value: attributes, event parameters and data-model values.
class Variant {
 public:
  Variant() = default;
  Variant(bool v) : value_(v) {}
  Variant(int v) : value_(v) {}
  Variant(float v) : value_(v) {}
  Variant(double v) : value_(float(v)) {}
  Variant(const char* v) : value_(String(v)) {}
  Variant(String v) : value_(std::move(v)) {}
  bool IsEmpty() const { return value_.index() == 0; }
  template <typename T>
  T Get(T default_value = T()) const;
  String ToString() const;
  bool operator==(const Variant& other) const { return value_ == other.value_; }

 private:
  std::variant<std::monostate, bool, int, float, String> value_;
};
using VariantList = std::vector<Variant>;
using Dictionary = std::map<String, Variant>;

template <>
bool Variant::Get<bool>(bool default_value) const;
template <>
int Variant::Get<int>(int default_value) const;
template <>
float Variant::Get<float>(float default_value) const;
template <>
String Variant::Get<String>(String default_value) const;

class Element;
class ElementDocument;
class Context;
class Event;
class EventListener;
using ElementPtr = std::unique_ptr<Element>;

// Options of Element::ScrollIntoView.
enum class ScrollAlignment { Start, Center, End, Nearest };
enum class ScrollBehavior { Auto, Smooth, Instant };
enum class ScrollParentage { All, Closest };
struct ScrollIntoViewOptions {
  ScrollIntoViewOptions(ScrollAlignment vertical_ = ScrollAlignment::Start,
                        ScrollAlignment horizontal_ = ScrollAlignment::Nearest,
                        ScrollBehavior behavior_ = ScrollBehavior::Instant,
                        ScrollParentage parentage_ = ScrollParentage::All)
      : vertical(vertical_), horizontal(horizontal_), behavior(behavior_), parentage(parentage_) {}
  ScrollAlignment vertical;
  ScrollAlignment horizontal;
  ScrollBehavior behavior;
  ScrollParentage parentage;
};

// The three flags of ElementDocument::Show.
enum class ModalFlag { None, Modal, Keep };
enum class FocusFlag { None, Document, Keep, Auto };
enum class ScrollFlag { None, Auto };

namespace Style {
enum class FontStyle : uint8_t { Normal, Italic };
enum class FontWeight : uint16_t { Auto = 0, Normal = 400, Bold = 700 };
}  // namespace Style

namespace Log {
enum Type { LT_ALWAYS = 0, LT_ERROR, LT_ASSERT, LT_WARNING, LT_INFO, LT_DEBUG, LT_MAX };
}

}  // namespace Rml
