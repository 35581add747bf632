// The RML reader: a recovering tag reader that never throws and never reads
// past its input. Unknown tags become elements, unmatched closing tags are
// ignored, unclosed ones end with the input, and nesting stops at 256 levels.
#include <algorithm>
#include <charconv>

#include "font_engine.h"
#include "internal.h"
#include "markup.h"

namespace Rml::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only ASCII letters change, so the bytes of UTF-8 sequences pass through untouched whatever the
// locale.
String Lower(std::string_view s) {
  String r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Void tags never go on the builder's stack, so they need no closing tag. The comparison relies on
// names already lower-cased by ReadTag.
bool IsVoid(const String& tag) { return tag == "img" || tag == "br" || tag == "input" || tag == "link" || tag == "meta" || tag == "hr"; }

struct Tag {
  String name;
  std::vector<std::pair<String, String>> attributes;
  bool closing = false;
  bool self_closing = false;
};

// A cursor over text it does not own, so the input must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  bool AtEnd() const { return i_ >= s_.size(); }

  // Text up to the next '<' (entities decoded).
  String Text() {
    size_t start = i_;
    size_t lt = s_.find('<', i_);
    i_ = lt == std::string_view::npos ? s_.size() : lt;
    return DecodeEntities(s_.substr(start, i_ - start));
  }

  // At '<': reads a comment, declaration or tag. Returns false for things that
  // are not tags (comments, declarations), which are skipped.
  bool ReadTag(Tag& tag) {
    // s_[i_] == '<'
    if (s_.substr(i_, 4) == "<!--") {
      // The search starts after the opening four characters, so their own dashes cannot end the
      // comment. An unclosed comment swallows the rest of the input.
      size_t end = s_.find("-->", i_ + 4);
      i_ = end == std::string_view::npos ? s_.size() : end + 3;
      return false;
    }
    if (i_ + 1 < s_.size() && (s_[i_ + 1] == '!' || s_[i_ + 1] == '?')) {
      size_t end = s_.find('>', i_);
      i_ = end == std::string_view::npos ? s_.size() : end + 1;
      return false;
    }
    // Works on a copy of the cursor. Returning false for an empty name leaves i_ unmoved, which is
    // how Build tells a lone '<' from a skipped comment.
    size_t j = i_ + 1;
    tag = Tag();
    if (j < s_.size() && s_[j] == '/') {
      tag.closing = true;
      ++j;
    }
    size_t name_start = j;
    while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '>' && s_[j] != '/') ++j;
    tag.name = Lower(s_.substr(name_start, j - name_start));
    if (tag.name.empty()) {
      // A lone '<' is text.
      return false;
    }
    // Attributes.
    while (j < s_.size()) {
      while (j < s_.size() && IsSpace(s_[j])) ++j;
      if (j >= s_.size()) break;
      if (s_[j] == '>') {
        ++j;
        break;
      }
      // The mark survives only if no attribute follows, because each stored attribute clears it
      // again.
      if (s_[j] == '/') {
        tag.self_closing = true;
        ++j;
        continue;
      }
      size_t a = j;
      while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '=' && s_[j] != '>' && s_[j] != '/') ++j;
      String name = Lower(s_.substr(a, j - a));
      // Reached on a stray '='. Without the step forward the loop would never end.
      if (name.empty()) {
        ++j;
        continue;
      }
      while (j < s_.size() && IsSpace(s_[j])) ++j;
      String value;
      if (j < s_.size() && s_[j] == '=') {
        ++j;
        while (j < s_.size() && IsSpace(s_[j])) ++j;
        // A quoted value may hold spaces, '>' and '/'. If the quote is never closed, the value
        // runs to the end of the input.
        if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
          char q = s_[j++];
          size_t end = s_.find(q, j);
          if (end == std::string_view::npos) end = s_.size();
          value = DecodeEntities(s_.substr(j, end - j));
          j = std::min(s_.size(), end + 1);
        } else {
          // An unquoted value stops only at whitespace or '>', so in <a href=x/> the value is "x/"
          // and the tag is not self-closing.
          size_t v = j;
          while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '>') ++j;
          value = DecodeEntities(s_.substr(v, j - v));
        }
      }
      tag.self_closing = false;
      tag.attributes.emplace_back(std::move(name), std::move(value));
    }
    i_ = j;
    return true;
  }

  // Raw text up to "</name" (style and script contents).
  String RawUntilClose(const String& name) {
    size_t start = i_;
    size_t pos = i_;
    while (true) {
      pos = s_.find("</", pos);
      if (pos == std::string_view::npos) {
        i_ = s_.size();
        return String(s_.substr(start));
      }
      // The name passed in must be lower case, since only the text is converted before comparing.
      if (Lower(s_.substr(pos + 2, name.size())) == name) break;
      pos += 2;
    }
    String raw(s_.substr(start, pos - start));
    // The closing tag is consumed here too, so Close never sees it and nothing may be pushed for
    // such a tag.
    size_t end = s_.find('>', pos);
    i_ = end == std::string_view::npos ? s_.size() : end + 1;
    return raw;
  }

  // Needs AtEnd() to be false; there is no bounds check.
  char Peek() const { return s_[i_]; }
  void SkipChar() { ++i_; }
  size_t Position() const { return i_; }
  void SetPosition(size_t p) { i_ = p; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

void ApplyAttributes(Element* e, const std::vector<std::pair<String, String>>& attributes) {
  for (auto& [name, value] : attributes) e->SetAttribute(name, value);
}

// stack[0] is the root and is never popped, so Top() always has an element. A null head means a
// fragment, where document tags get no special treatment.
struct Builder {
  Element* root;
  bool translate;
  DocumentState* head = nullptr;  // documents: where head content goes
  const String* document_path = nullptr;
  std::vector<Element*> stack;
  int skipped = 0;  // open tags beyond the nesting limit
  bool in_head = false;

  Element* Top() { return stack.back(); }

  void AddText(String text) {
    if (text.empty() || skipped > 0 || in_head) return;
    // Only the core between the outer whitespace is translated: for "  Hi\n", a is 2, b is 3 and
    // the core is "Hi". Text of whitespace alone skips translation but still becomes a node.
    if (translate) {
      size_t a = text.find_first_not_of(" \t\r\n\f");
      if (a != String::npos) {
        size_t b = text.find_last_not_of(" \t\r\n\f");
        String core = text.substr(a, b - a + 1), translated;
        System().TranslateString(translated, core);
        text = text.substr(0, a) + translated + text.substr(b + 1);
      }
    }
    auto node = std::make_unique<ElementText>();
    node->SetText(text);
    Top()->AppendChild(std::move(node));
  }

  // Linked sheets and style blocks are parsed into the same head->sheet in document order. A file
  // that fails to load is only logged and parsing goes on.
  void LoadSheet(const String& href) {
    FileInterface* files = Globals().file_interface;
    if (!files || !head) return;
    String path;
    System().JoinPath(path, document_path ? *document_path : String(), href);
    String text;
    if (files->LoadFile(path, text)) head->sheet.Parse(text);
    else System().LogMessage(Log::LT_WARNING, "Could not load the stylesheet " + path);
  }

  void Open(const Tag& tag, Reader& reader) {
    const String& n = tag.name;
    if (head) {
      if (n == "rml") return;
      if (n == "head") {
        in_head = !tag.self_closing;
        return;
      }
      // The body makes no element: its attributes go to the root. It also ends the head, in case
      // </head> was left out.
      if (n == "body") {
        in_head = false;
        ApplyAttributes(root, tag.attributes);
        return;
      }
      // Read raw so that markup inside the title is not taken as tags, which is why entities must
      // be decoded here.
      if (n == "title" && !tag.self_closing) {
        head->title = DecodeEntities(reader.RawUntilClose("title"));
        String translated;
        System().TranslateString(translated, head->title);
        head->title = translated;
        return;
      }
      if (n == "link") {
        String type, href;
        for (auto& [k, v] : tag.attributes) {
          if (k == "type") type = v;
          if (k == "href") href = v;
        }
        if (type == "text/rcss" || type == "text/css") LoadSheet(href);
        return;
      }
    }
    // The contents are consumed even without a head, otherwise the rules would show up as text.
    if (n == "style" && !tag.self_closing) {
      String text = reader.RawUntilClose("style");
      if (head) head->sheet.Parse(text);
      return;
    }
    if (n == "script" && !tag.self_closing) {
      reader.RawUntilClose("script");
      return;
    }
    if (in_head) return;
    // The root occupies one stack slot, so kMaxNesting elements can be open below it. Past that,
    // tags are only counted, so that their closing tags do not close elements still on the stack.
    if (skipped > 0 || int(stack.size()) > kMaxNesting) {
      if (!tag.self_closing && !IsVoid(n)) ++skipped;
      return;
    }
    auto element = std::make_unique<Element>(n);
    ApplyAttributes(element.get(), tag.attributes);
    // The parent owns the element; the stack keeps a plain pointer.
    Element* added = Top()->AppendChild(std::move(element));
    if (!tag.self_closing && !IsVoid(n)) stack.push_back(added);
  }

  void Close(const Tag& tag) {
    const String& n = tag.name;
    if (head && (n == "head" || n == "rml" || n == "body")) {
      if (n == "head") in_head = false;
      return;
    }
    // Closing tags are matched by count here, not by name.
    if (skipped > 0) {
      --skipped;
      return;
    }
    // Runs from the innermost element down to index 1, sparing the root. With root, div, p open,
    // </div> cuts the stack to the root and so closes p as well.
    for (size_t i = stack.size(); i-- > 1;) {
      if (stack[i]->GetTagName() == n) {
        stack.resize(i);
        return;
      }
    }
    // No open element of that name: ignored.
  }
};

void Build(Element* root, std::string_view rml, bool translate, DocumentState* head, const String* path) {
  Builder b{root, translate, head, path, {root}, 0, false};
  Reader reader(rml);
  while (!reader.AtEnd()) {
    if (reader.Peek() != '<') {
      b.AddText(reader.Text());
      continue;
    }
    // An unchanged position after a false result means no tag was read; one character must then be
    // skipped or the loop would stall.
    size_t before = reader.Position();
    Tag tag;
    if (reader.ReadTag(tag)) {
      if (tag.closing) b.Close(tag);
      else b.Open(tag, reader);
    } else if (reader.Position() == before) {
      // A '<' that starts no tag is kept as text.
      reader.SkipChar();
      b.AddText("<");
    }
  }
}

}  // namespace

// A single pass, so decoded output is not decoded again: "&amp;lt;" becomes "&lt;".
String DecodeEntities(std::string_view s) {
  String out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    // The name may have at most nine characters, enough for "#x10FFFF"; a farther semicolon leaves
    // the '&' literal.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    String replacement;
    if (name == "amp") replacement = "&";
    else if (name == "lt") replacement = "<";
    else if (name == "gt") replacement = ">";
    else if (name == "quot") replacement = "\"";
    else if (name == "apos") replacement = "'";
    else if (name == "nbsp") replacement = "\xC2\xA0";
    else if (name.size() > 1 && name[0] == '#') {
      uint32_t code = 0;
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // Every digit must be consumed. "&#x41;" gives digits "41", code 65 and "A", while "&#4z;"
      // stays as written.
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && !digits.empty()) {
        char32_t c = char32_t(code);
        // Zero, surrogates and values beyond Unicode become the replacement character U+FFFD.
        if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        replacement = EncodeUtf8(std::u32string_view(&c, 1));
      }
    }
    // Empty means not recognised. Only the '&' is copied, so in "&x&lt;" the later entity is still
    // decoded.
    if (replacement.empty()) {
      out += s[i++];
      continue;
    }
    out += replacement;
    i = semi + 1;
  }
  return out;
}

// New nodes are appended after the children the parent already has.
void ParseInnerRml(Element* parent, std::string_view rml, bool translate) {
  Build(parent, rml, translate, nullptr, nullptr);
}

// The document must already have its state, which is dereferenced unchecked. Text is always
// translated here.
void ParseDocument(ElementDocument* document, std::string_view rml, const String& path) {
  auto& state = *document->Internal().doc;
  Build(document, rml, true, &state, &path);
}

}  // namespace Rml::detail

namespace Rml {
String StringUtilities::DecodeRml(const String& text) { return detail::DecodeEntities(text); }
}  // namespace Rml
