#pragma once
// Internal records behind the public classes: element data, computed style,
// layout boxes, paint caches, context state and data models.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "RmlUi/Core.h"
#include "style_sheet.h"

namespace Rml::detail {

constexpr int kMaxNesting = 256;

struct Length {
  enum Unit : uint8_t { Auto, Pixels, Percent };
  float value = 0;
  Unit unit = Auto;
  static Length Px(float v) { return {v, Length::Pixels}; }
  bool IsAuto() const { return unit == Auto; }
  // Percentages against `basis`; nullopt for auto or a percentage of an unknown basis.
  std::optional<float> Resolve(std::optional<float> basis) const {
    if (unit == Pixels) return value;
    if (unit == Percent && basis) return value * *basis / 100.f;
    return std::nullopt;
  }
};

enum class Display : uint8_t { None, Block, Inline, InlineBlock, Flex };
enum class Position : uint8_t { Static, Relative, Absolute, Fixed };
enum class Overflow : uint8_t { Visible, Hidden, Auto, Scroll };
enum class TextAlign : uint8_t { Left, Right, Center, Justify };
enum class TextTransform : uint8_t { None, Uppercase, Lowercase, Capitalize };
enum class WhiteSpace : uint8_t { Normal, Pre, PreWrap, NoWrap, PreLine };
enum class VerticalAlign : uint8_t { Baseline, Middle, Top, Bottom, TextTop, TextBottom };
enum class FlexDirection : uint8_t { Row, Column };
enum class Justify : uint8_t { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Align : uint8_t { Stretch, Start, End, Center, Baseline, Auto };
enum class Nav : uint8_t { None, Auto };

struct TransformOp {
  enum Kind : uint8_t { Rotate, SkewX, SkewY, Translate, Scale } kind;
  float a = 0, b = 0;            // angles in radians, scale factors
  Length ta, tb;                 // translate lengths
};

struct ComputedStyle {
  Display display = Display::Inline;
  Position position = Position::Static;
  bool border_box = false;
  Length left, top, right, bottom;
  Length width, height, min_width{0, Length::Pixels}, min_height{0, Length::Pixels}, max_width, max_height;
  std::array<Length, 4> margin{Length::Px(0), Length::Px(0), Length::Px(0), Length::Px(0)};  // top right bottom left
  std::array<Length, 4> padding{Length::Px(0), Length::Px(0), Length::Px(0), Length::Px(0)};
  std::array<float, 4> border{};
  std::array<Colourb, 4> border_colour{Colourb{0, 0, 0, 255}, Colourb{0, 0, 0, 255}, Colourb{0, 0, 0, 255},
                                       Colourb{0, 0, 0, 255}};
  std::array<float, 4> radius{};  // top-left top-right bottom-right bottom-left
  Colourb background{0, 0, 0, 0};
  float opacity = 1;
  bool visible = true;
  bool z_auto = true;
  int z_index = 0;
  Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
  bool pointer_events = true;
  String font_family;
  int font_weight = 400;
  Style::FontStyle font_style = Style::FontStyle::Normal;
  float font_size = 12;
  Colourb color{255, 255, 255, 255};
  std::optional<float> line_height;  // px; nullopt: the font's own
  float line_height_factor = 0;      // a unitless line-height, inherited as a factor
  float letter_spacing = 0;
  TextAlign text_align = TextAlign::Left;
  TextTransform text_transform = TextTransform::None;
  WhiteSpace white_space = WhiteSpace::Normal;
  VerticalAlign vertical_align = VerticalAlign::Baseline;
  float row_gap = 0, column_gap = 0;
  float flex_grow = 0, flex_shrink = 1;
  Length flex_basis;
  FlexDirection flex_direction = FlexDirection::Row;
  Justify justify_content = Justify::Start;
  Align align_items = Align::Stretch;
  Align align_self = Align::Auto;
  std::vector<TransformOp> transform;
  Length origin_x{50, Length::Percent}, origin_y{50, Length::Percent};
  bool tab_index_auto = false;
  bool focus_none = false;
  std::array<Nav, 4> nav{Nav::None, Nav::None, Nav::None, Nav::None};  // up down left right

  bool IsPositioned() const { return position != Position::Static; }
  bool IsOutOfFlow() const { return position == Position::Absolute || position == Position::Fixed; }
  bool Clips() const { return overflow_x != Overflow::Visible || overflow_y != Overflow::Visible; }
  bool Scrolls() const {
    return overflow_y == Overflow::Auto || overflow_y == Overflow::Scroll || overflow_x == Overflow::Auto ||
           overflow_x == Overflow::Scroll;
  }
};

// Layout results in canvas pixels.
struct Box {
  float x = 0, y = 0;            // border-box corner relative to the parent's border box
  float width = 0, height = 0;   // content size
  std::array<float, 4> margin{}, border{}, padding{};
  bool from_containing_block_x = false, from_containing_block_y = false;  // absolute boxes
  Element* containing_block = nullptr;
  float abs_x = 0, abs_y = 0;    // border-box corner on the canvas
  float content_width = 0, content_height = 0;  // extent of the children (scrolling)
  float BorderWidth() const { return width + padding[1] + padding[3] + border[1] + border[3]; }
  float BorderHeight() const { return height + padding[0] + padding[2] + border[0] + border[2]; }
  float PaddingWidth() const { return width + padding[1] + padding[3]; }
  float PaddingHeight() const { return height + padding[0] + padding[2]; }
};

struct TextRun {
  String text;          // as drawn (transformed)
  float x = 0, y = 0;   // top-left of the run's line box, relative to the text node's box
  float width = 0;
  float baseline = 0;   // from y
  float font_px = 0;
};

struct GeometryCache {
  CompiledGeometryHandle handle = 0;
  TextureHandle texture_key = 0;  // atlas page index + 1 for text
  int page = -1;
};

struct PaintCache {
  RenderInterface* render_interface = nullptr;
  size_t decoration_key = 0;
  CompiledGeometryHandle decoration = 0;
  size_t text_key = 0;
  std::vector<GeometryCache> text;  // one per atlas page
  size_t image_key = 0;
  CompiledGeometryHandle image = 0;
  TextureHandle image_texture = 0;
  Vector2i image_dimensions;
  bool image_loaded = false;
};

struct ListenerEntry {
  String type;
  ObserverPtr<EventListener> listener;
  bool capture = false;
};

struct DocumentState {
  Context* context = nullptr;
  String title;
  String source;
  bool visible = false;
  bool modal = false;
  bool dirty = true;
  StyleSheet sheet;
};

struct ElementData {
  Element* self = nullptr;
  std::unique_ptr<DocumentState> doc;  // documents only
  String tag;
  String id;
  std::map<String, Variant> attributes;
  std::vector<String> classes;
  std::map<String, String> inline_properties;
  std::vector<ElementPtr> children;
  std::vector<ElementPtr> scrollbar;  // non-DOM: scrollbarvertical
  Element* parent = nullptr;
  ElementDocument* document = nullptr;
  bool is_text = false;
  bool is_document = false;
  String text;           // text nodes: the translated text (may hold {{...}})
  String shown_text;     // text nodes: after data bindings
  std::vector<ListenerEntry> listeners;
  bool hover = false, focus = false, focus_visible = false, active = false;
  bool data_hidden = false;
  ComputedStyle style;
  Box box;
  std::vector<TextRun> runs;
  PaintCache paint;
  float scroll_y = 0, scroll_x = 0;
};

// Global state of the library.
class FontEngine;
struct GlobalState {
  SystemInterface* system_interface = nullptr;
  RenderInterface* render_interface = nullptr;
  FileInterface* file_interface = nullptr;
  bool initialised = false;
  std::vector<std::unique_ptr<Context>> contexts;
  struct CachedTexture {
    TextureHandle handle = 0;
    Vector2i dimensions;
  };
  std::map<std::pair<RenderInterface*, String>, CachedTexture> textures;
};
GlobalState& Globals();
SystemInterface& System();  // the installed interface, or a default one
FontEngine& Fonts();

class DataModel;

struct ContextData {
  Context* self = nullptr;
  String name;
  Vector2i dimensions;
  float dp_ratio = 1;
  RenderInterface* render_interface = nullptr;
  std::vector<std::unique_ptr<ElementDocument>> documents;  // load order
  std::vector<ElementDocument*> show_order;                 // back to front
  std::vector<std::unique_ptr<ElementDocument>> closed;     // freed at the next Update
  std::vector<ElementPtr> removed;                          // removed subtrees, freed at the next Update
  Element* hover = nullptr;
  Element* focus = nullptr;
  Element* active = nullptr;
  std::vector<Element*> hover_chain;
  Vector2i mouse;
  bool mouse_inside = false;
  std::map<String, std::unique_ptr<DataModel>> models;
  bool layout_dirty = true;
};

// Helpers used across files.
void MarkDirty(Element* element);                    // style and layout of the owner document
void ForgetSubtree(Context* context, Element* root); // hover, focus, active pointers
void ReleasePaint(Element* element);                 // compiled geometry of the subtree
void UpdateDocumentStyle(ElementDocument* document);
void LayoutDocument(ElementDocument* document);
void PaintDocument(ElementDocument* document);
bool IsDisplayed(const Element* element);
Element* FindDataModelOwner(Element* element, DataModel** model);
void ApplyDataBindings(Element* root, bool force);
void ParseInnerRml(Element* parent, std::string_view rml, bool translate);
bool TryFocus(Element* element, bool focus_visible, bool check);
bool Dispatch(Element* target, const String& type, Dictionary parameters, bool bubbles);

}  // namespace Rml::detail
