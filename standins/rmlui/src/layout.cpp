// Layout: block flow without margin collapsing, wrapping inline lines,
// absolutely positioned boxes against their nearest positioned ancestor,
// percentages and flex rows and columns. Sizes are pixels (dp x ratio).
#include <algorithm>
#include <cmath>

#include "font_engine.h"
#include "internal.h"
#include "text_layout.h"

namespace Rml::detail {

// Gives -1 when no face is loaded or the size is unusable; Measure and Metrics answer such an id
// with zeros.
int FontInstanceFor(const ComputedStyle& s) {
  return Fonts().GetInstance(s.font_family, s.font_weight, s.font_style, s.font_size);
}

// Decodes before changing case, so that the mapping sees whole characters and not UTF-8 bytes.
std::u32string TransformText(const String& text, TextTransform transform) {
  std::u32string t = DecodeUtf8(text);
  switch (transform) {
    case TextTransform::Uppercase:
      for (auto& c : t) c = ToUpper(c);
      break;
    case TextTransform::Lowercase:
      for (auto& c : t) c = ToLower(c);
      break;
    case TextTransform::Capitalize: {
      // Each text node starts a new word, as does a space, tab or line feed; a hyphen does not.
      bool start = true;
      for (auto& c : t) {
        if (start) c = ToUpper(c);
        start = c == ' ' || c == '\t' || c == '\n';
      }
      break;
    }
    case TextTransform::None: break;
  }
  return t;
}

bool CollapsesWhiteSpace(WhiteSpace ws) { return ws == WhiteSpace::Normal || ws == WhiteSpace::NoWrap || ws == WhiteSpace::PreLine; }
bool KeepsLineFeeds(WhiteSpace ws) { return ws == WhiteSpace::Pre || ws == WhiteSpace::PreWrap || ws == WhiteSpace::PreLine; }
bool Wraps(WhiteSpace ws) { return ws != WhiteSpace::NoWrap && ws != WhiteSpace::Pre; }

namespace {

// Larger than any expected coordinate; used as the inverted start value of empty extents.
constexpr float kHuge = 1e7f;

bool IsWs(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Lives for one LayoutDocument call and is passed down through the recursion.
struct LayoutState {
  float dp = 1;
  Vector2i viewport;
  RenderInterface* render_interface = nullptr;
  ElementDocument* root = nullptr;
  // Absolute boxes by containing block. SetAside adds them while the flow is laid out, and
  // LayoutPendingAbsolutes takes them once that block's size is final.
  std::map<Element*, std::vector<Element*>> pending;
  // Nesting of LayoutBox, IntrinsicWidth and Place; past kMaxNesting they stop descending, which
  // bounds the stack use.
  int depth = 0;
};

// For edges, where auto counts as zero. A basis of 0 makes percentages vanish too, which the
// intrinsic widths use because the containing width is not known yet.
float Res(const Length& l, float basis) { return l.Resolve(basis).value_or(0.f); }

bool IsBlockLevel(const ComputedStyle& s) { return s.display == Display::Block || s.display == Display::Flex; }

// Wipes what an earlier layout left behind, so hidden elements keep neither size nor text runs.
void ZeroSubtree(Element* e) {
  auto& d = e->Internal();
  d.box = Box();
  d.runs.clear();
  for (auto& c : d.children) ZeroSubtree(c.get());
}

// Fixed boxes belong to the document. Absolute ones belong to the nearest positioned ancestor,
// searched from the parent upwards, with the document as the last resort.
Element* ContainingBlockOf(Element* e, LayoutState& ls) {
  if (e->Internal().style.position == Position::Fixed) return ls.root;
  for (Element* p = e->Internal().parent; p; p = p->Internal().parent)
    if (p->Internal().style.IsPositioned() || p == ls.root) return p;
  return ls.root;
}

// Loads the image on first need and shares it between elements through the global cache, keyed by
// render interface and source. The size is scaled by the dp ratio: 100 x 50 at 1.5 gives 150 x 75.
Vector2f ImageSize(Element* e, LayoutState& ls) {
  auto& d = e->Internal();
  auto& p = d.paint;
  if (!p.image_loaded && ls.render_interface) {
    String src = e->GetAttribute<String>("src", "");
    // Set before loading, so a missing source or a failed load is not tried again on the next
    // layout. A failed texture counts as size zero.
    p.image_loaded = true;
    p.image_texture = 0;
    p.image_dimensions = {};
    if (!src.empty()) {
      auto key = std::make_pair(ls.render_interface, src);
      auto& cache = Globals().textures;
      auto it = cache.find(key);
      if (it == cache.end()) {
        GlobalState::CachedTexture t;
        t.handle = ls.render_interface->LoadTexture(t.dimensions, src);
        it = cache.emplace(key, t).first;
      }
      p.image_texture = it->second.handle;
      p.image_dimensions = it->second.handle ? it->second.dimensions : Vector2i();
    }
  }
  return {float(p.image_dimensions.x) * ls.dp, float(p.image_dimensions.y) * ls.dp};
}

// Children that take no room in the flow: hidden ones, and absolute boxes,
// which remember their static place and wait for their containing block.
bool SetAside(Element* c, LayoutState& ls, float static_x, float static_y) {
  auto& cd = c->Internal();
  if (cd.style.display == Display::None) {
    ZeroSubtree(c);
    return true;
  }
  if (!cd.style.IsOutOfFlow()) return false;
  // The box itself carries the static place until LayoutPendingAbsolutes reads it back, so nothing
  // may overwrite it in between.
  cd.box.x = static_x;
  cd.box.y = static_y;
  ls.pending[ContainingBlockOf(c, ls)].push_back(c);
  return true;
}

// --- intrinsic widths ----------------------------------------------------------

float IntrinsicWidth(Element* e, LayoutState& ls);

// Width of the longest line when the text breaks only at preserved line feeds. The style is that
// of the element around the text node, as in Flatten.
float TextWidth(Element* text, const ComputedStyle& style) {
  std::u32string t = TransformText(text->Internal().shown_text, style.text_transform);
  int font = FontInstanceFor(style);
  if (font < 0) return 0;
  float widest = 0, line = 0;
  bool collapse = CollapsesWhiteSpace(style.white_space);
  std::u32string piece;
  bool last_space = false;
  // Measures a whole line at once, so kerning between its characters is counted.
  auto flush = [&] {
    line += Fonts().Measure(font, piece, style.letter_spacing);
    piece.clear();
  };
  for (char32_t c : t) {
    if (c == '\n' && KeepsLineFeeds(style.white_space)) {
      flush();
      widest = std::max(widest, line);
      line = 0;
      last_space = false;
      continue;
    }
    if (IsWs(c)) {
      if (collapse) {
        // A run of white space is measured as one space, so "a", three spaces and "b" are as wide
        // as "a b".
        if (last_space) continue;
        c = ' ';
      }
      last_space = true;
    } else {
      last_space = false;
    }
    piece += c;
  }
  flush();
  return std::max(widest, line);
}

// Adds up the children as if they stood on one line; nested inline elements are followed down to
// their text and boxes.
float InlineContentWidth(Element* e, LayoutState& ls) {
  float sum = 0;
  for (auto& c : e->Internal().children) {
    auto& cs = c->Internal().style;
    if (c->Internal().is_text) sum += TextWidth(c.get(), e->Internal().style);
    else if (cs.display == Display::None || cs.IsOutOfFlow()) continue;
    else if (cs.display == Display::Inline) sum += InlineContentWidth(c.get(), ls);
    else {
      auto& b = c->Internal().box;
      auto& s = c->Internal().style;
      sum += IntrinsicWidth(c.get(), ls) + Res(s.margin[1], 0) + Res(s.margin[3], 0);
      (void)b;
    }
  }
  return sum;
}

// Preferred border-box width without margins, which callers add themselves. It runs before the
// element has been laid out, so it reads the computed style and not the box.
float IntrinsicWidth(Element* e, LayoutState& ls) {
  auto& d = e->Internal();
  auto& s = d.style;
  if (s.display == Display::None) return 0;
  float hp = Res(s.padding[1], 0) + Res(s.padding[3], 0) + s.border[1] + s.border[3];
  float content = 0;
  // Only a pixel width counts here; a percentage has no basis yet, so the content is measured
  // instead.
  if (s.width.unit == Length::Pixels) {
    // With border-box sizing, a width of 200 and edges of 20 leave 180 here, and the return adds
    // the 20 back.
    content = s.border_box ? s.width.value - hp : s.width.value;
  } else if (d.tag == "img") {
    content = ImageSize(e, ls).x;
  } else if (ls.depth > kMaxNesting) {
    content = 0;
  } else {
    ++ls.depth;
    if (s.display == Display::Flex && s.flex_direction == FlexDirection::Row) {
      // A flex row puts its items side by side. Text directly inside it is skipped, because
      // LayoutFlex gives it no box either.
      int n = 0;
      for (auto& c : d.children) {
        auto& cs = c->Internal().style;
        if (c->Internal().is_text || cs.display == Display::None || cs.IsOutOfFlow()) continue;
        content += IntrinsicWidth(c.get(), ls) + Res(cs.margin[1], 0) + Res(cs.margin[3], 0);
        ++n;
      }
      // Gaps lie between items only: three items with a gap of 10 add 20.
      if (n > 1) content += s.column_gap * float(n - 1);
    } else {
      // `run` is the length of the current inline line. A block-level child ends it, and the
      // widest line or block decides the width.
      float run = 0;
      for (auto& c : d.children) {
        auto& cd = c->Internal();
        auto& cs = cd.style;
        if (cd.is_text) {
          run += TextWidth(c.get(), s);
          continue;
        }
        if (cs.display == Display::None || cs.IsOutOfFlow()) continue;
        float outer_margin = Res(cs.margin[1], 0) + Res(cs.margin[3], 0);
        if (IsBlockLevel(cs) && s.display != Display::Flex) {
          content = std::max(content, run);
          run = 0;
          content = std::max(content, IntrinsicWidth(c.get(), ls) + outer_margin);
        } else if (cs.display == Display::Inline) {
          run += InlineContentWidth(c.get(), ls);
        } else if (s.display == Display::Flex) {
          // In a flex column the items are stacked, so the widest one counts.
          content = std::max(content, IntrinsicWidth(c.get(), ls) + outer_margin);
        } else {
          run += IntrinsicWidth(c.get(), ls) + outer_margin;
        }
      }
      content = std::max(content, run);
    }
    --ls.depth;
  }
  // The maximum is applied before the minimum, so the minimum wins if they conflict, as in
  // ClampSize.
  if (auto mx = s.max_width; mx.unit == Length::Pixels) content = std::min(content, s.border_box ? mx.value - hp : mx.value);
  if (auto mn = s.min_width; mn.unit == Length::Pixels) content = std::max(content, s.border_box ? mn.value - hp : mn.value);
  return std::max(0.f, content) + hp;
}

// --- boxes --------------------------------------------------------------------

void LayoutBox(Element* e, LayoutState& ls, float cb_w, std::optional<float> cb_h, bool shrink,
               std::optional<float> forced_border_w = std::nullopt, std::optional<float> forced_border_h = std::nullopt);
float LayoutFlow(Element* e, LayoutState& ls, float w, std::optional<float> h);
float LayoutFlex(Element* e, LayoutState& ls, float w, std::optional<float> h);

// Percentages of all four sides, top and bottom included, refer to the containing width. Padding
// and border cannot be negative, but margins can. Auto margins stay zero until LayoutBox shares
// out the free width.
void ResolveEdges(Element* e, float cb_w) {
  auto& d = e->Internal();
  auto& s = d.style;
  auto& b = d.box;
  for (size_t i = 0; i < 4; ++i) {
    b.padding[i] = std::max(0.f, Res(s.padding[i], cb_w));
    b.border[i] = std::max(0.f, s.border[i]);
    b.margin[i] = s.margin[i].IsAuto() ? 0.f : Res(s.margin[i], cb_w);
  }
}

// Takes and returns a content size; `edges` is the padding plus border to subtract from border-box
// limits. Percentages without a known basis are ignored.
float ClampSize(float v, const Length& mn, const Length& mx, std::optional<float> basis, float edges, bool border_box) {
  if (auto m = mx.Resolve(basis); m && !mx.IsAuto()) v = std::min(v, border_box ? *m - edges : *m);
  // The minimum comes last and wins: a maximum of 100 with a minimum of 150 gives 150.
  if (auto m = mn.Resolve(basis)) v = std::max(v, border_box ? *m - edges : *m);
  return std::max(0.f, v);
}

void LayoutPendingAbsolutes(Element* cb, LayoutState& ls);

// The scroll bar sits over the right edge of the padding box; the slider's
// length and place follow the visible part of the content.
void LayoutScrollbar(Element* e, LayoutState& ls) {
  auto& d = e->Internal();
  auto& b = d.box;
  // Relies on a fixed structure: the bar's first child is the track, and the track's first child
  // is the slider.
  Element* bar = d.scrollbar.front().get();
  Element* track = bar->Internal().children.front().get();
  Element* slider = track->Internal().children.front().get();
  float client = b.PaddingHeight();
  // Half a pixel of overflow is tolerated, so rounding alone does not bring up a scroll bar.
  bool needed = d.style.overflow_y == Overflow::Scroll || b.content_height > client + 0.5f;
  if (!needed) {
    bar->Internal().style.display = Display::None;
    ZeroSubtree(bar);
    return;
  }
  // A bar without a resolvable width is 12 dp wide.
  float bar_w = bar->Internal().style.width.Resolve(b.PaddingWidth()).value_or(12 * ls.dp);
  LayoutBox(bar, ls, b.PaddingWidth(), client, false, bar_w, client);
  auto& bb = bar->Internal().box;
  // The bar ends at the inner edge of the right border and takes no width from the content.
  bb.x = b.border[3] + b.PaddingWidth() - bb.BorderWidth();
  bb.y = b.border[0];
  float track_w = bb.width, track_h = bb.height;
  LayoutBox(track, ls, track_w, track_h, false, track_w, track_h);
  auto& tb = track->Internal().box;
  tb.x = bb.border[3] + bb.padding[3];
  tb.y = bb.border[0] + bb.padding[0];
  // At least 1, because the slider position is divided by it even when there is nothing to scroll.
  float max_scroll = std::max(1.f, b.content_height - client);
  // The slider takes the visible share of the track: 200 visible of 800, on a track of 200, gives
  // 50.
  float length = std::clamp(tb.height * client / std::max(client, b.content_height), 0.f, tb.height);
  auto& ss = slider->Internal().style;
  // The style's minimum keeps the slider usable in long content but cannot make it longer than the
  // track.
  if (auto mn = ss.min_height.Resolve(tb.height)) length = std::max(length, std::min(*mn, tb.height));
  LayoutBox(slider, ls, tb.width, tb.height, false, tb.width, length);
  auto& sb = slider->Internal().box;
  sb.x = tb.border[3] + tb.padding[3];
  // The slider travels only through the rest of the track. With length 50 on a track of 200,
  // scrolling 300 of 600 puts it at 150 * 0.5 = 75.
  sb.y = tb.border[0] + tb.padding[0] + (tb.height - length) * std::clamp(d.scroll_y / max_scroll, 0.f, 1.f);
}

void LayoutBox(Element* e, LayoutState& ls, float cb_w, std::optional<float> cb_h, bool shrink,
               std::optional<float> forced_border_w, std::optional<float> forced_border_h) {
  // Finds the size of `e` and lays out everything inside it; the caller sets x and y afterwards.
  // An empty `cb_h` means that the containing height depends on its content, so percentage heights
  // act as auto. Forced sizes are border-box sizes.
  auto& d = e->Internal();
  auto& s = d.style;
  auto& b = d.box;
  // Clears what an earlier layout may have set, or Place would go on treating the box as
  // absolutely positioned.
  b.containing_block = nullptr;
  b.from_containing_block_x = b.from_containing_block_y = false;
  if (s.display == Display::None) {
    ZeroSubtree(e);
    return;
  }
  if (ls.depth > kMaxNesting) return;
  ++ls.depth;
  ResolveEdges(e, cb_w);
  float hp = b.padding[1] + b.padding[3] + b.border[1] + b.border[3];
  float vp = b.padding[0] + b.padding[2] + b.border[0] + b.border[2];
  bool is_img = d.tag == "img";
  Vector2f img = is_img ? ImageSize(e, ls) : Vector2f();

  // Content width, by priority: forced, specified, the image's own, shrunk to the content but no
  // wider than the room, or else filling the containing block.
  float w;
  auto specified_w = s.width.Resolve(cb_w);
  if (forced_border_w) w = *forced_border_w - hp;
  else if (specified_w) w = s.border_box ? *specified_w - hp : *specified_w;
  else if (is_img) {
    auto specified_h = s.height.Resolve(cb_h);
    // An image with only its height given keeps its proportions: 200 x 100 at height 50 becomes
    // 100 wide.
    w = (specified_h && img.y > 0) ? img.x * (*specified_h / img.y) : img.x;
  } else if (shrink) w = std::min(IntrinsicWidth(e, ls) - hp, cb_w - b.margin[1] - b.margin[3] - hp);
  else w = cb_w - b.margin[1] - b.margin[3] - hp;
  // A forced width is taken as it is, without the minimum and maximum.
  if (!forced_border_w) w = ClampSize(w, s.min_width, s.max_width, cb_w, hp, s.border_box);
  w = std::max(0.f, w);
  // Auto margins centre a block in its containing block.
  if (!shrink && !forced_border_w && s.display == Display::Block && !s.IsOutOfFlow()) {
    // A block 300 wide in 500 leaves 200: two auto margins get 100 each, a single one gets all of
    // it. An overflowing block gets zero instead of a negative margin.
    float free = cb_w - w - hp - b.margin[1] - b.margin[3];
    bool la = s.margin[3].IsAuto(), ra = s.margin[1].IsAuto();
    if (la && ra) b.margin[3] = b.margin[1] = std::max(0.f, free / 2);
    else if (la) b.margin[3] = std::max(0.f, free);
    else if (ra) b.margin[1] = std::max(0.f, free);
  }
  b.width = w;

  // Stays empty when the height depends on the content, and children are then laid out without a
  // basis for percentage heights.
  std::optional<float> h;
  if (forced_border_h) h = *forced_border_h - vp;
  else if (auto sh = s.height.Resolve(cb_h)) h = s.border_box ? *sh - vp : *sh;
  else if (is_img) h = (specified_w && img.x > 0) ? img.y * (w / img.x) : img.y;
  if (h && !forced_border_h) h = ClampSize(*h, s.min_height, s.max_height, cb_h, vp, s.border_box);
  b.height = h.value_or(0);

  bool positioned = s.IsPositioned() || e == ls.root;
  // Opens an empty list before the children are laid out, because they add their absolute boxes to
  // it.
  if (positioned) ls.pending[e].clear();
  float content_h = 0;
  if (is_img) {
    content_h = 0;
  } else if (s.display == Display::Flex) {
    content_h = LayoutFlex(e, ls, w, h);
  } else {
    content_h = LayoutFlow(e, ls, w, h);
  }
  // The minimum and maximum can only be applied to an automatic height now that the content has
  // been measured.
  if (!h) h = ClampSize(content_h, s.min_height, s.max_height, cb_h, vp, s.border_box);
  b.height = std::max(0.f, *h);
  // Scrollable extent of the children, in padding-box space.
  float extent_w = b.padding[1] + b.padding[3] + w, extent_h = b.padding[0] + b.padding[2] + content_h;
  // Children can stick out of the content box. Their x and y count from the border box, so the
  // border is taken off to reach padding-box space. Absolute children do not enlarge the
  // scrollable area.
  for (auto& c : d.children) {
    auto& cb = c->Internal().box;
    if (c->Internal().style.display == Display::None || c->Internal().style.IsOutOfFlow()) continue;
    extent_w = std::max(extent_w, cb.x - b.border[3] + cb.BorderWidth() + cb.margin[1] + b.padding[1]);
    extent_h = std::max(extent_h, cb.y - b.border[0] + cb.BorderHeight() + cb.margin[2] + b.padding[2]);
  }
  b.content_width = extent_w;
  b.content_height = extent_h;
  // Needs content_height from just above, both to decide whether the bar is shown and to size the
  // slider.
  if (!d.scrollbar.empty()) LayoutScrollbar(e, ls);
  // Has to wait for the final height, which bottom offsets and percentage heights refer to.
  if (positioned) LayoutPendingAbsolutes(e, ls);
  --ls.depth;
}

void LayoutPendingAbsolutes(Element* cb, LayoutState& ls) {
  // Takes the list out of the map first, since the LayoutBox calls below add and erase entries of
  // their own.
  auto list = std::move(ls.pending[cb]);
  ls.pending.erase(cb);
  auto& cbb = cb->Internal().box;
  float pw = cbb.PaddingWidth(), ph = cbb.PaddingHeight();
  // The document covers at least the viewport, so a box with bottom 0 sits at the window's lower
  // edge even when the content is short.
  if (cb == ls.root) {
    pw = std::max(pw, float(ls.viewport.x));
    ph = std::max(ph, float(ls.viewport.y));
  }
  for (Element* a : list) {
    auto& s = a->Internal().style;
    auto& b = a->Internal().box;
    // Read now, because b.x and b.y are replaced by the final place below.
    float static_x = b.x, static_y = b.y;
    ResolveEdges(a, pw);
    auto left = s.left.Resolve(pw), right = s.right.Resolve(pw);
    auto top = s.top.Resolve(ph), bottom = s.bottom.Resolve(ph);
    std::optional<float> fw, fh;
    // Two opposite offsets with an auto size stretch the box: in 400, left 10 and right 30 give a
    // border box of 360 before margins.
    if (left && right && s.width.IsAuto()) fw = pw - *left - *right - b.margin[1] - b.margin[3];
    if (top && bottom && s.height.IsAuto()) fh = ph - *top - *bottom - b.margin[0] - b.margin[2];
    // Without such a stretch, an auto width shrinks to the content instead of filling the
    // containing block.
    bool shrink = !fw && s.width.IsAuto();
    LayoutBox(a, ls, pw, ph, shrink, fw, fh);
    b.containing_block = cb;
    // One axis: from the near offset, else the far one, else the static place.
    auto place = [](std::optional<float> near, std::optional<float> far, float cb_border, float cb_size,
                    float margin_near, float margin_far, float size, float static_pos, bool& from_cb) {
      // Tells Place what the coordinate is relative to: the containing block if an offset was
      // given, otherwise the parent. Each axis decides on its own.
      from_cb = near || far;
      if (near) return cb_border + *near + margin_near;
      // Example without margins: border 2, padding box 400, right 10 and width 50 give 2 + 400 -
      // 10 - 50 = 342.
      if (far) return cb_border + cb_size - *far - margin_far - size;
      return static_pos + margin_near;
    };
    b.x = place(left, right, cbb.border[3], pw, b.margin[3], b.margin[1], b.BorderWidth(), static_x,
                b.from_containing_block_x);
    b.y = place(top, bottom, cbb.border[0], ph, b.margin[0], b.margin[2], b.BorderHeight(), static_y,
                b.from_containing_block_y);
  }
}

// --- inline formatting --------------------------------------------------------

struct Token {
  Element* node = nullptr;  // text node, or an inline-level box
  // Points into an element's computed style, so styles must not change while tokens are in use. It
  // stays null for a br.
  const ComputedStyle* style = nullptr;
  std::u32string text;
  // -1 marks a collapsible space that was dropped at a line's start or end, or after another
  // space.
  float width = 0;
  bool space = false;
  bool line_break = false;
  bool box = false;
  Element* edge_of = nullptr;  // the start or end edge of an inline element
  bool edge_start = false;
  int font = -1;
  // Placement
  int line = 0;
  float x = 0;
};

// Starts inside out, so the first Add sets all four sides and Empty can tell whether anything was
// added.
struct Rect {
  float x0 = kHuge, y0 = kHuge, x1 = -kHuge, y1 = -kHuge;
  void Add(float ax, float ay, float bx, float by) {
    x0 = std::min(x0, ax);
    y0 = std::min(y0, ay);
    x1 = std::max(x1, bx);
    y1 = std::max(y1, by);
  }
  bool Empty() const { return x1 < x0; }
};

// Turns a tree of inline content into one list in document order: words, spaces, line breaks,
// inline boxes and the edges of inline elements. LayoutInline can then break lines without regard
// to nesting. `inlines` receives parents before their descendants, an order used later.
void Flatten(const std::vector<Element*>& children, const ComputedStyle& parent_style, LayoutState& ls, float avail,
             std::vector<Token>& tokens, std::vector<Element*>& inlines) {
  for (Element* c : children) {
    auto& cd = c->Internal();
    if (cd.is_text) {
      const ComputedStyle& st = parent_style;
      int font = FontInstanceFor(st);
      std::u32string t = TransformText(cd.shown_text, st.text_transform);
      bool collapse = CollapsesWhiteSpace(st.white_space);
      bool keep_lf = KeepsLineFeeds(st.white_space);
      cd.runs.clear();
      size_t i = 0;
      while (i < t.size()) {
        Token tok;
        tok.node = c;
        tok.style = &st;
        tok.font = font;
        // Tested before other white space, which would otherwise swallow the line feed.
        if (t[i] == '\n' && keep_lf) {
          tok.line_break = true;
          ++i;
        } else if (IsWs(t[i])) {
          size_t j = i;
          while (j < t.size() && IsWs(t[j]) && !(t[j] == '\n' && keep_lf)) ++j;
          tok.space = true;
          // Collapsing reduces a whole stretch to one space; otherwise its length is kept and
          // other white space characters are replaced by spaces.
          tok.text = collapse ? std::u32string(U" ") : t.substr(i, j - i);
          for (auto& ch : tok.text)
            if (ch == '\t' || ch == '\r' || ch == '\f' || ch == '\n') ch = ' ';
          i = j;
        } else {
          // Words end only at white space, so lines cannot break inside them.
          size_t j = i;
          while (j < t.size() && !IsWs(t[j])) ++j;
          tok.text = t.substr(i, j - i);
          i = j;
        }
        if (!tok.line_break) tok.width = Fonts().Measure(font, tok.text, st.letter_spacing);
        tokens.push_back(std::move(tok));
      }
      continue;
    }
    auto& cs = cd.style;
    if (SetAside(c, ls, 0, 0)) continue;
    if (cd.tag == "br") {
      Token tok;
      tok.node = c;
      tok.line_break = true;
      tokens.push_back(tok);
      continue;
    }
    if (cs.display == Display::Inline) {
      inlines.push_back(c);
      ResolveEdges(c, avail);
      cd.runs.clear();
      // Margin, border and padding of an inline element take room at its
      // start and end only.
      auto edge = [&](float width, bool start) {
        // An edge without positive width needs no token.
        if (width <= 0) return;
        Token tok;
        tok.node = c;
        tok.edge_of = c;
        tok.edge_start = start;
        tok.style = &cs;
        tok.width = width;
        tokens.push_back(tok);
      };
      edge(cd.box.margin[3] + cd.box.border[3] + cd.box.padding[3], true);
      std::vector<Element*> grand;
      for (auto& g : cd.children) grand.push_back(g.get());
      // The inline element's own style becomes the parent style for the text inside it.
      Flatten(grand, cs, ls, avail, tokens, inlines);
      edge(cd.box.margin[1] + cd.box.border[1] + cd.box.padding[1], false);
      continue;
    }
    // Laid out right away, because its width is needed for line breaking. It shrinks to its
    // content, and its percentage heights have no basis.
    LayoutBox(c, ls, avail, std::nullopt, true);
    Token tok;
    tok.node = c;
    tok.box = true;
    tok.style = &cs;
    tok.width = cd.box.BorderWidth() + cd.box.margin[1] + cd.box.margin[3];
    tokens.push_back(tok);
  }
}

// Lays out inline-level children of `e` as lines from `cursor` (relative to
// e's border box); returns the height of the lines.
float LayoutInline(Element* e, LayoutState& ls, const std::vector<Element*>& run, float origin_x, float cursor,
                   float avail) {
  const ComputedStyle& cs = e->Internal().style;
  std::vector<Token> tokens;
  std::vector<Element*> inlines;
  // The tokens then pass through line breaking, trimming, vertical measuring and placing; each
  // step relies on the line numbers, x positions and widths left by the one before.
  Flatten(run, cs, ls, avail, tokens, inlines);
  if (tokens.empty()) {
    for (Element* s : inlines) s->Internal().box = Box();
    return 0;
  }
  // A run of collapsible white space alone takes no room.
  bool content = false;
  // Typical for the indentation between two block elements, which must not become an empty line.
  for (auto& t : tokens)
    if (!t.space || !CollapsesWhiteSpace(t.style->white_space)) content = true;
  if (!content) {
    for (auto& t : tokens) t.node->Internal().runs.clear();
    for (Element* s : inlines) s->Internal().box = Box();
    for (auto& t : tokens) t.node->Internal().box = Box();
    return 0;
  }

  // Break into lines.
  struct Line {
    float width = 0;
    size_t first = 0, last = 0;  // token range
  };
  std::vector<Line> lines(1);
  float x = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    Token& t = tokens[i];
    Line& line = lines.back();
    if (t.line_break) {
      t.line = int(lines.size() - 1);
      t.x = x;
      line.last = i + 1;
      // The break belongs to the line it ends, and the next line starts after it.
      lines.push_back({0, i + 1, i + 1});
      x = 0;
      continue;
    }
    bool collapse = t.style && CollapsesWhiteSpace(t.style->white_space);
    // Dropped spaces leave x at 0, so a line that holds nothing else still counts as empty.
    bool line_empty = line.first == i || x == 0;
    if (t.space && collapse) {
      // Works across text nodes: "a " followed by " b" in the next element keeps just one space.
      bool prev_space = i > 0 && tokens[i - 1].space && tokens[i - 1].line == int(lines.size() - 1) && tokens[i - 1].width >= 0;
      if (line_empty || prev_space) {
        t.width = -1;  // dropped
        t.line = int(lines.size() - 1);
        t.x = x;
        line.last = i + 1;
        continue;
      }
    }
    bool wraps = t.style ? Wraps(t.style->white_space) : true;
    // Only words and boxes can start a new line, not spaces or edges. A word wider than the room
    // stays on an otherwise empty line. The 0.01 absorbs rounding, so a box shrunk exactly to its
    // text does not wrap.
    if (!t.space && !t.edge_of && !line_empty && wraps && x + t.width > avail + 0.01f) {
      // Trailing collapsible spaces of the broken line take no room.
      lines.push_back({0, i, i});
      x = 0;
    }
    t.line = int(lines.size() - 1);
    t.x = x;
    x += t.width;
    // Goes through lines.back() again, because push_back may have moved the lines and left `line`
    // dangling.
    lines.back().last = i + 1;
    lines.back().width = x;
  }
  // Trim trailing collapsible spaces.
  for (auto& line : lines) {
    // Walks back from the line's end until it meets something visible. Comparing before the
    // decrement keeps the unsigned index from passing zero.
    for (size_t i = line.last; i-- > line.first;) {
      Token& t = tokens[i];
      if (t.line_break) continue;
      if (t.space && t.width >= 0 && CollapsesWhiteSpace(t.style->white_space)) {
        // Shortens the line as well, so right and centred text aligns by its last visible part.
        line.width = t.x;
        t.width = -1;
        continue;
      }
      break;
    }
  }

  // Vertical metrics per line.
  int strut_font = FontInstanceFor(cs);
  FontMetrics sm = Fonts().Metrics(strut_font);
  // Without font metrics, a line is 1.2 times the font size.
  float strut_lh = cs.line_height.value_or(sm.line_height > 0 ? sm.line_height : cs.font_size * 1.2f);
  // The spare height is split evenly above and below: line height 20 with ascent 12 and descent 4
  // leaves 2 on each side.
  float strut_half = (strut_lh - (sm.ascent + sm.descent)) / 2;
  std::map<Element*, Rect> rects;
  std::map<Element*, std::pair<float, float>> edges;  // x extent of inline edges
  float y = cursor;
  float total = 0;
  for (size_t li = 0; li < lines.size(); ++li) {
    Line& line = lines[li];
    // Every line is at least as tall as one line in the element's own font, even if its text is
    // smaller. With the numbers above, 14 lie above the baseline and 6 below.
    float above = strut_half + sm.ascent, below = strut_lh - above;
    float boxes_h = 0;
    for (size_t i = line.first; i < line.last; ++i) {
      Token& t = tokens[i];
      if ((t.width < 0 && !t.box) || t.edge_of) continue;
      if (t.box) {
        auto& b = t.node->Internal().box;
        float mh = b.BorderHeight() + b.margin[0] + b.margin[2];
        // A box on the baseline stands on it with its bottom margin edge, so its whole height
        // counts above. Other alignments only require the line to be tall enough.
        if (t.style->vertical_align == VerticalAlign::Baseline) above = std::max(above, mh);
        else boxes_h = std::max(boxes_h, mh);
      } else if (!t.line_break && t.style) {
        FontMetrics m = Fonts().Metrics(t.font);
        float lh = t.style->line_height.value_or(m.line_height > 0 ? m.line_height : t.style->font_size * 1.2f);
        float half = (lh - (m.ascent + m.descent)) / 2;
        above = std::max(above, half + m.ascent);
        below = std::max(below, lh - (half + m.ascent));
      }
    }
    float line_h = std::max(above + below, boxes_h);
    float baseline = above;
    float free = avail - line.width;
    float shift = cs.text_align == TextAlign::Right ? free : cs.text_align == TextAlign::Center ? free / 2 : 0;
    // A line that is too long starts at the left edge instead of being shifted out on that side.
    if (free < 0) shift = 0;
    // Place tokens; merge neighbouring tokens of one text node into runs.
    for (size_t i = line.first; i < line.last; ++i) {
      Token& t = tokens[i];
      float tx = origin_x + shift + t.x;
      if (t.edge_of) {
        // Collects how far the element's border box reaches to the left and right, since the
        // rectangles of its children do not include its padding.
        auto& [lo, hi] = edges.try_emplace(t.edge_of, kHuge, -kHuge).first->second;
        auto& eb = t.edge_of->Internal().box;
        // The outer margin is outside the element's box.
        bool start = t.edge_start;
        float a = start ? tx + eb.margin[3] : tx, b2 = start ? tx + t.width : tx + t.width - eb.margin[1];
        lo = std::min(lo, a);
        hi = std::max(hi, b2);
        continue;
      }
      if (t.box) {
        auto& b = t.node->Internal().box;
        float mh = b.BorderHeight() + b.margin[0] + b.margin[2];
        float top;
        switch (t.style->vertical_align) {
          case VerticalAlign::Middle: top = (line_h - mh) / 2; break;
          case VerticalAlign::Top: case VerticalAlign::TextTop: top = 0; break;
          case VerticalAlign::Bottom: case VerticalAlign::TextBottom: top = line_h - mh; break;
          default: top = baseline - mh;
        }
        // Still relative to `e`; the conversion to the parent's box comes at the end.
        b.x = tx + b.margin[3];
        b.y = y + std::max(0.f, top) + b.margin[0];
        rects[t.node].Add(b.x, b.y, b.x + b.BorderWidth(), b.y + b.BorderHeight());
        continue;
      }
      if (t.line_break || t.width < 0) continue;
      FontMetrics m = Fonts().Metrics(t.font);
      float lh = t.style->line_height.value_or(m.line_height > 0 ? m.line_height : t.style->font_size * 1.2f);
      float half = (lh - (m.ascent + m.descent)) / 2;
      // Text of different sizes shares the baseline, so a smaller line height starts lower: with
      // the baseline at 14 and a text reaching 9 above it, its top is at 5.
      float top = y + baseline - (half + m.ascent);
      auto& runs = t.node->Internal().runs;
      // Neighbouring words and spaces of one text node become one run per line. A dropped space,
      // an edge or a box in between starts a new run.
      bool merge = i > line.first && !runs.empty() && tokens[i - 1].node == t.node && tokens[i - 1].width >= 0 &&
                   !tokens[i - 1].box;
      if (merge) {
        runs.back().text += EncodeUtf8(t.text);
        // The width follows from the token positions, so it matches what line breaking reserved.
        runs.back().width = tx + t.width - runs.back().x;
      } else {
        TextRun r;
        r.text = EncodeUtf8(t.text);
        r.x = tx;
        r.y = top;
        r.width = t.width;
        r.baseline = half + m.ascent;
        r.font_px = t.style->font_size;
        runs.push_back(r);
      }
      rects[t.node].Add(tx, top, tx + t.width, top + lh);
    }
    y += line_h;
    total += line_h;
  }

  // Boxes of text nodes and inline elements; positions relative to parents.
  for (auto it = inlines.rbegin(); it != inlines.rend(); ++it) {
    Element* s = *it;
    Rect r;
    for (auto& c : s->Internal().children) {
      auto f = rects.find(c.get());
      if (f != rects.end() && !f->second.Empty()) r.Add(f->second.x0, f->second.y0, f->second.x1, f->second.y1);
    }
    auto& sb = s->Internal().box;
    if (auto e2 = edges.find(s); e2 != edges.end() && !r.Empty()) {
      r.x0 = std::min(r.x0, e2->second.first);
      r.x1 = std::max(r.x1, e2->second.second);
    }
    if (!r.Empty()) {
      // Vertical padding and border enlarge the element's own box but not the line, so they may
      // overlap neighbouring lines.
      r.y0 -= sb.border[0] + sb.padding[0];
      r.y1 += sb.border[2] + sb.padding[2];
    }
    rects[s] = r;
  }
  // Turns a rectangle relative to `e` into a box relative to the node's parent. Under an inline
  // parent at x 20, a text at 30 gets x 10; direct children of `e` need no shift.
  auto place = [&](Element* node) {
    auto f = rects.find(node);
    if (f == rects.end() || f->second.Empty()) return;
    Rect r = f->second;
    Element* parent = node->Internal().parent;
    float px = 0, py = 0;
    if (parent != e) {
      auto pr = rects.find(parent);
      if (pr != rects.end() && !pr->second.Empty()) {
        px = pr->second.x0;
        py = pr->second.y0;
      }
    }
    auto& nd = node->Internal();
    if (nd.is_text) {
      nd.box = Box();
      nd.box.x = r.x0 - px;
      nd.box.y = r.y0 - py;
      nd.box.width = r.x1 - r.x0;
      nd.box.height = r.y1 - r.y0;
      for (auto& run : nd.runs) {
        // Runs were placed relative to `e` and are now counted from their text node's box.
        run.x -= r.x0;
        run.y -= r.y0;
      }
    } else if (nd.style.display == Display::Inline) {
      // Resetting the box would lose the resolved edges, which are needed to get from the border
      // box to the content size.
      Box kept = nd.box;
      nd.box = Box();
      nd.box.margin = kept.margin;
      nd.box.border = kept.border;
      nd.box.padding = kept.padding;
      nd.box.x = r.x0 - px;
      nd.box.y = r.y0 - py;
      nd.box.width = std::max(0.f, r.x1 - r.x0 - kept.padding[1] - kept.padding[3] - kept.border[1] - kept.border[3]);
      nd.box.height = std::max(0.f, r.y1 - r.y0 - kept.padding[0] - kept.padding[2] - kept.border[0] - kept.border[2]);
    } else {
      nd.box.x -= px;
      nd.box.y -= py;
    }
  };
  // Any order works, because `place` only reads rectangles and writes boxes. The map sorts by
  // address, not by depth.
  std::vector<Element*> placed;
  for (auto& [node, r] : rects) placed.push_back(node);
  // Parents' rectangles must be read before they are converted: convert
  // deepest first, using the untouched rectangle map.
  for (Element* node : placed) place(node);
  return total;
}

// Stacks block-level children and gathers neighbouring inline-level ones into runs, which
// LayoutInline turns into lines. Returns the content height without padding and border.
float LayoutFlow(Element* e, LayoutState& ls, float w, std::optional<float> h) {
  auto& d = e->Internal();
  auto& b = d.box;
  float origin_x = b.border[3] + b.padding[3];
  float top = b.border[0] + b.padding[0];
  float cursor = top;
  std::vector<Element*> run;
  // Must run before each block and after the last child, or the gathered inline content would be
  // placed too low or not at all.
  auto flush = [&] {
    if (run.empty()) return;
    cursor += LayoutInline(e, ls, run, origin_x, cursor, w);
    run.clear();
  };
  for (auto& child : d.children) {
    Element* c = child.get();
    auto& cd = c->Internal();
    if (cd.is_text) {
      run.push_back(c);
      continue;
    }
    auto& cs = cd.style;
    // An absolute box does not interrupt the gathered run; its static place is where that run
    // begins.
    if (SetAside(c, ls, origin_x, cursor)) continue;
    if (IsBlockLevel(cs)) {
      flush();
      // Laid out before it is placed, since auto margins are settled in there.
      LayoutBox(c, ls, w, h, false);
      cd.box.x = origin_x + cd.box.margin[3];
      cd.box.y = cursor + cd.box.margin[0];
      cursor += cd.box.margin[0] + cd.box.BorderHeight() + cd.box.margin[2];
      continue;
    }
    run.push_back(c);
  }
  flush();
  return cursor - top;
}

// Lays out the items on a single line, without wrapping, and returns the content height. Order
// matters in a row: base widths, growing or shrinking, limits, item layout, then positions.
float LayoutFlex(Element* e, LayoutState& ls, float w, std::optional<float> h) {
  auto& d = e->Internal();
  auto& s = d.style;
  auto& b = d.box;
  float origin_x = b.border[3] + b.padding[3];
  float origin_y = b.border[0] + b.padding[0];
  std::vector<Element*> items;
  for (auto& child : d.children) {
    Element* c = child.get();
    auto& cd = c->Internal();
    if (cd.is_text) {
      // Text directly inside a flex container is not shown, so runs from an earlier layout are
      // removed.
      cd.runs.clear();
      cd.box = Box();
      continue;
    }
    if (SetAside(c, ls, origin_x, origin_y)) continue;
    items.push_back(c);
  }
  if (items.empty()) return 0;
  auto align_of = [&](Element* c) {
    Align a = c->Internal().style.align_self;
    return a == Align::Auto ? s.align_items : a;
  };

  if (s.flex_direction == FlexDirection::Column) {
    float y = origin_y;
    float total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      Element* c = items[i];
      auto& cd = c->Internal();
      Align a = align_of(c);
      // Stretched items fill the column's width; the others shrink to their content so that there
      // is room to align them.
      LayoutBox(c, ls, w, h, a != Align::Stretch);
      float outer_w = cd.box.BorderWidth() + cd.box.margin[1] + cd.box.margin[3];
      float x = a == Align::End ? w - outer_w : a == Align::Center ? (w - outer_w) / 2 : 0;
      cd.box.x = origin_x + x + cd.box.margin[3];
      cd.box.y = y + cd.box.margin[0];
      float outer_h = cd.box.margin[0] + cd.box.BorderHeight() + cd.box.margin[2];
      // The gap follows every item except the last.
      y += outer_h + (i + 1 < items.size() ? s.row_gap : 0);
      total += outer_h + (i + 1 < items.size() ? s.row_gap : 0);
    }
    // Moving items needs a known height, as an automatic one leaves no free space. A height of 300
    // with 200 used moves centred items down by 50.
    if (h && s.justify_content != Justify::Start) {
      float free = *h - total;
      float shift = s.justify_content == Justify::End ? free : s.justify_content == Justify::Center ? free / 2 : 0;
      for (Element* c : items) c->Internal().box.y += shift;
    }
    return total;
  }

  // Row: base sizes, then grow or shrink into the free space.
  struct Item {
    Element* e;
    // All are border-box widths. `base` is kept before limits as the weight for shrinking, `size`
    // is the current result, and `hp` is the padding plus border that cannot be shrunk away.
    float base, size, margins, hp;
  };
  std::vector<Item> row;
  float sum = 0;
  for (Element* c : items) {
    auto& cd = c->Internal();
    auto& cs = cd.style;
    // The edges are needed here for `hp`, ahead of the item's own LayoutBox call.
    ResolveEdges(c, w);
    float hp = cd.box.padding[1] + cd.box.padding[3] + cd.box.border[1] + cd.box.border[3];
    float base;
    // The flex basis takes precedence over the width, and the width over the content.
    if (auto basis = cs.flex_basis.Resolve(w); basis && !cs.flex_basis.IsAuto())
      base = cs.border_box ? *basis : *basis + hp;
    else if (auto sw = cs.width.Resolve(w)) base = cs.border_box ? *sw : *sw + hp;
    else base = IntrinsicWidth(c, ls);
    float clamped = hp + ClampSize(base - hp, cs.min_width, cs.max_width, w, hp, cs.border_box);
    float margins = cd.box.margin[1] + cd.box.margin[3];
    row.push_back({c, base, clamped, margins, hp});
    sum += clamped + margins;
  }
  // There is at least one item here, so the unsigned subtraction cannot wrap.
  float gaps = s.column_gap * float(row.size() - 1);
  float free = w - sum - gaps;
  if (free > 0) {
    // Free space is shared by grow factor: 90 pixels with factors 1 and 2 become 30 and 60.
    float grow = 0;
    for (auto& it : row) grow += it.e->Internal().style.flex_grow;
    if (grow > 0)
      for (auto& it : row) it.size += free * it.e->Internal().style.flex_grow / grow;
  } else if (free < 0) {
    // Shrinking is weighted by factor times base width, so wide items give up more: 60 pixels too
    // many, with bases 100 and 200, take away 20 and 40.
    float shrink = 0;
    for (auto& it : row) shrink += it.e->Internal().style.flex_shrink * it.base;
    if (shrink > 0)
      for (auto& it : row) it.size = std::max(it.hp, it.size + free * it.e->Internal().style.flex_shrink * it.base / shrink);
  }
  // Limits are applied once more after resizing. Room that this leaves over shows up in
  // `remaining` and goes to the alignment below.
  for (auto& it : row) {
    auto& cs = it.e->Internal().style;
    it.size = it.hp + ClampSize(it.size - it.hp, cs.min_width, cs.max_width, w, it.hp, cs.border_box);
  }
  float cross = 0;
  for (auto& it : row) {
    auto& cd = it.e->Internal();
    // With a known container height, a stretched item gets its final height before layout, so its
    // children can resolve percentages against it.
    std::optional<float> forced_h;
    if (h && align_of(it.e) == Align::Stretch && cd.style.height.IsAuto())
      forced_h = *h - cd.box.margin[0] - cd.box.margin[2];
    LayoutBox(it.e, ls, w, h, false, it.size, forced_h);
    cross = std::max(cross, cd.box.margin[0] + cd.box.BorderHeight() + cd.box.margin[2]);
  }
  // A known height wins over the tallest item, so taller items overflow and are aligned against
  // the container.
  if (h) cross = *h;
  float used = gaps;
  for (auto& it : row) used += it.size + it.margins;
  float remaining = w - used;
  float offset = 0, extra = 0;
  size_t n = row.size();
  // With 60 pixels left and three items, space-between puts 30 between them, space-around 20 with
  // 10 at the start, and space-evenly 15 everywhere. These three ignore negative space, whereas
  // end and center let an overflowing row stick out on the left.
  switch (s.justify_content) {
    case Justify::Start: break;
    case Justify::End: offset = remaining; break;
    case Justify::Center: offset = remaining / 2; break;
    case Justify::SpaceBetween: extra = n > 1 ? std::max(0.f, remaining) / float(n - 1) : 0; break;
    case Justify::SpaceAround:
      extra = std::max(0.f, remaining) / float(n);
      offset = extra / 2;
      break;
    case Justify::SpaceEvenly:
      extra = std::max(0.f, remaining) / float(n + 1);
      offset = extra;
      break;
  }
  float x = origin_x + offset;
  for (auto& it : row) {
    auto& cd = it.e->Internal();
    float outer_h = cd.box.margin[0] + cd.box.BorderHeight() + cd.box.margin[2];
    Align a = align_of(it.e);
    // Only now is the tallest item known. The box is stretched without laying out its children
    // again, so they keep their positions.
    if (a == Align::Stretch && cd.style.height.IsAuto() && !h) {
      float vp = cd.box.padding[0] + cd.box.padding[2] + cd.box.border[0] + cd.box.border[2];
      cd.box.height = std::max(0.f, cross - cd.box.margin[0] - cd.box.margin[2] - vp);
      outer_h = cross;
    }
    float y = a == Align::End ? cross - outer_h : a == Align::Center ? (cross - outer_h) / 2 : 0;
    cd.box.x = x + cd.box.margin[3];
    cd.box.y = origin_y + y + cd.box.margin[0];
    x += it.size + it.margins + s.column_gap + extra;
  }
  return cross;
}

// Canvas positions of every box, with scrolling and relative offsets.
void Place(Element* e, float abs_x, float abs_y, LayoutState& ls) {
  // Runs from the top down, so a containing block, which is an ancestor, has its canvas position
  // before the boxes that refer to it.
  auto& d = e->Internal();
  d.box.abs_x = abs_x;
  d.box.abs_y = abs_y;
  if (ls.depth > kMaxNesting) return;
  ++ls.depth;
  // Keep the scroll position inside the content.
  float max_y = std::max(0.f, d.box.content_height - d.box.PaddingHeight());
  float max_x = std::max(0.f, d.box.content_width - d.box.PaddingWidth());
  // The content may have become smaller since the last layout, which would leave the view scrolled
  // past its end.
  d.scroll_y = std::clamp(d.scroll_y, 0.f, max_y);
  d.scroll_x = std::clamp(d.scroll_x, 0.f, max_x);
  for (auto& child : d.children) {
    Element* c = child.get();
    auto& cd = c->Internal();
    if (!cd.is_text && cd.style.display == Display::None) continue;
    auto& b = cd.box;
    float x, y;
    if (b.containing_block) {
      auto& cb = b.containing_block->Internal();
      // With an offset given, x counts from the containing block: at 100, scrolled by 20, a box at
      // 30 lands on 110. Otherwise it counts from the parent, as for boxes in the flow.
      x = b.from_containing_block_x ? cb.box.abs_x - cb.scroll_x + b.x : abs_x - d.scroll_x + b.x;
      y = b.from_containing_block_y ? cb.box.abs_y - cb.scroll_y + b.y : abs_y - d.scroll_y + b.y;
    } else {
      x = abs_x - d.scroll_x + b.x;
      y = abs_y - d.scroll_y + b.y;
    }
    if (!cd.is_text && cd.style.position == Position::Relative) {
      float cw = d.box.width, ch = d.box.height;
      // Relative offsets are added after layout, so siblings stay in place while the element's
      // descendants move along. Left wins over right, and top over bottom.
      if (auto l = cd.style.left.Resolve(cw)) x += *l;
      else if (auto r = cd.style.right.Resolve(cw)) x -= *r;
      if (auto t = cd.style.top.Resolve(ch)) y += *t;
      else if (auto bo = cd.style.bottom.Resolve(ch)) y -= *bo;
    }
    Place(c, x, y, ls);
  }
  // Placed without the scroll offset, so the bar stays put while the content moves.
  for (auto& bar : d.scrollbar) Place(bar.get(), abs_x + bar->Internal().box.x, abs_y + bar->Internal().box.y, ls);
  --ls.depth;
}

}  // namespace

// Works in two passes: LayoutBox finds sizes and parent-relative positions, then Place turns them
// into canvas coordinates. A document without a context is left untouched.
void LayoutDocument(ElementDocument* document) {
  Context* context = document->GetContext();
  if (!context) return;
  auto& cd = context->Internal();
  LayoutState ls;
  ls.dp = cd.dp_ratio;
  ls.viewport = cd.dimensions;
  ls.render_interface = cd.render_interface;
  ls.root = document;
  float vw = float(cd.dimensions.x), vh = float(cd.dimensions.y);
  // The document fills the viewport width unless its style says otherwise, and percentages refer
  // to the viewport.
  LayoutBox(document, ls, vw, vh, false);
  auto& s = document->Internal().style;
  auto& b = document->Internal().box;
  float x = s.left.Resolve(vw).value_or(0) + b.margin[3];
  float y = s.top.Resolve(vh).value_or(0) + b.margin[0];
  ls.depth = 0;
  Place(document, x, y, ls);
}

}  // namespace Rml::detail
