/*
 * Connects bound C++ variables and callbacks to element attributes and text through a small
 * expression language. ApplyDataBindings finds the model that governs a subtree, and Walk then
 * evaluates data-if, data-class- and {{...}} against it, writing back results that differ from
 * what the element already holds. Expressions go through a recursive descent parser that reads
 * variables by name from the model. Events take the other direction: RunDataEvent looks up the
 * handler attribute on an element and has the owning model call the callback. The dirty state in
 * the model decides whether a walk that isn't forced evaluates anything.
 */
#include "data_model.h"

#include <charconv>

namespace Rml {
namespace detail {

// The first binding of a name wins: an empty name, a null pointer or a second Bind of the same
// name returns false and leaves the model as it was. A new variable starts out dirty.
bool DataModel::Add(const String& name, Variable v) {
  if (name.empty() || !v.pointer || variables_.count(name)) return false;
  variables_[name] = v;
  dirty_.insert(name);
  return true;
}

bool DataModel::BindEvent(const String& name, DataEventFunc f) {
  if (name.empty() || !f || events_.count(name)) return false;
  events_[name] = std::move(f);
  return true;
}

// Reads through the stored pointer at call time, so the result is the variable's current value. An
// unknown name gives an empty Variant, which is falsy but isn't a parse error, so !missing
// evaluates to true.
Variant DataModel::Get(const String& name) const {
  auto it = variables_.find(name);
  if (it == variables_.end()) return Variant();
  switch (it->second.type) {
    case Variable::Bool: return Variant(*static_cast<bool*>(it->second.pointer));
    case Variable::Int: return Variant(*static_cast<int*>(it->second.pointer));
    case Variable::Str: return Variant(*static_cast<String*>(it->second.pointer));
  }
  return Variant();
}

// Decides on the string form: empty, "0" and "false" are false, everything else is true. A bound
// string holding "0" is therefore false, while "0.0" or a single space is true.
bool Truthy(const Variant& v) {
  if (v.IsEmpty()) return false;
  String s = v.Get<String>();
  if (s == "false") return false;
  if (v.Get<String>() == "0") return false;
  return !s.empty();
}

namespace {

class Parser {
 public:
  Parser(const DataModel& model, std::string_view text) : model_(model), s_(text) {}
  Variant Parse(bool& ok) {
    Variant v = Or(0);
    Skip();
    // Trailing input is an error, so "12abc" reads 12, stops at "abc" and fails as a whole.
    ok = ok_ && i_ == s_.size();
    return v;
  }

 private:
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(std::string_view op) {
    Skip();
    // i_ never goes past the end of s_, which substr relies on, since it throws for a larger
    // start. At the end it yields an empty view that matches no operator.
    if (s_.substr(i_, op.size()) == op) {
      i_ += op.size();
      return true;
    }
    return false;
  }
  // Lowest precedence level. Depth grows by one per call, so one pair of parentheses costs four
  // levels (Or, And, Unary, Primary): 15 nested pairs parse and the 16th fails in Unary. The limit
  // keeps deep input from exhausting the stack.
  Variant Or(int depth) {
    if (depth > 64) return Fail();
    Variant v = And(depth + 1);
    while (ok_ && Eat("||")) {
      Variant r = And(depth + 1);
      // The right side has been parsed already, whatever the left side was, because its text must
      // be consumed. The result is a bool, not one of the operands.
      v = Variant(Truthy(v) || Truthy(r));
    }
    return v;
  }
  Variant And(int depth) {
    Variant v = Unary(depth + 1);
    while (ok_ && Eat("&&")) {
      Variant r = Unary(depth + 1);
      v = Variant(Truthy(v) && Truthy(r));
    }
    return v;
  }
  Variant Unary(int depth) {
    if (depth > 64) return Fail();
    // Binds tighter than && and ||, so !a && b means (!a) && b. Repeated ! recurses here and
    // counts towards the depth limit.
    if (Eat("!")) return Variant(!Truthy(Unary(depth + 1)));
    return Primary(depth + 1);
  }
  Variant Primary(int depth) {
    Skip();
    if (i_ >= s_.size()) return Fail();
    char c = s_[i_];
    if (c == '(') {
      ++i_;
      Variant v = Or(depth + 1);
      if (!Eat(")")) return Fail();
      return v;
    }
    if (c == '\'' || c == '"') {
      // The closing quote must be the same character as the opening one, so the other kind can
      // appear inside. There are no escape sequences.
      size_t end = s_.find(c, i_ + 1);
      if (end == std::string_view::npos) return Fail();
      String str(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
      return Variant(str);
    }
    if ((c >= '0' && c <= '9') || c == '-') {
      int v = 0;
      auto r = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
      // A lone "-" and a number outside the range of int both end up here.
      if (r.ec != std::errc()) return Fail();
      i_ = size_t(r.ptr - s_.data());
      return Variant(v);
    }
    // Names may contain '.' and '-', so a-b is one name and not a subtraction. A leading digit or
    // '-' was already taken by the number branch.
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '.' || s_[i_] == '-'))
      ++i_;
    if (i_ == start) return Fail();
    String name(s_.substr(start, i_ - start));
    if (name == "true") return Variant(true);
    if (name == "false") return Variant(false);
    return model_.Get(name);
  }
  Variant Fail() {
    ok_ = false;
    // Moving to the end makes later Eat calls fail, so the callers unwind without reading more
    // input.
    i_ = s_.size();
    return Variant();
  }

  const DataModel& model_;
  std::string_view s_;
  size_t i_ = 0;
  bool ok_ = true;
};

}  // namespace

Variant DataModel::Evaluate(std::string_view expression) const {
  bool ok = false;
  Variant v = Parser(*this, expression).Parse(ok);
  return ok ? v : Variant();
}

void DataModel::CallEvent(const String& expression, Event& event) {
  // "name" or "name(...)": the callback of that name.
  String name = expression.substr(0, expression.find('('));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  auto it = events_.find(name);
  if (it == events_.end()) return;
  // The arguments are never parsed: "save(3)" calls "save" with an empty list.
  DataEventFunc f = it->second;  // a callback may rebind or remove the model's events
  f(DataModelHandle(this), event, VariantList());
}

// The nearest element with a data-model attribute decides. If its model isn't known to the
// context, the search ends with null instead of trying an outer model.
Element* FindDataModelOwner(Element* element, DataModel** model) {
  *model = nullptr;
  for (Element* e = element; e; e = e->Internal().parent) {
    auto it = e->Internal().attributes.find("data-model");
    if (it == e->Internal().attributes.end()) continue;
    Context* context = e->GetContext();
    if (!context) return nullptr;
    auto& models = context->Internal().models;
    auto m = models.find(it->second.Get<String>());
    if (m == models.end()) return nullptr;
    *model = m->second.get();
    return e;
  }
  return nullptr;
}

void RunDataEvent(Element* element, Event& event) {
  auto& attributes = element->Internal().attributes;
  auto it = attributes.find("data-event-" + event.GetType());
  if (it == attributes.end()) return;
  DataModel* model = nullptr;
  FindDataModelOwner(element, &model);
  if (model) model->CallEvent(it->second.Get<String>(), event);
}

namespace {

// Replaces each {{expression}} with its value. For "Hi {{name}}!" open is 3 and close is 9, so
// "name" is evaluated and scanning resumes at 11. Inserted values aren't scanned again, and an
// unclosed "{{" is copied as it stands.
String Substitute(const DataModel& model, const String& text) {
  String out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == String::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == String::npos) break;
    out += text.substr(i, open - i);
    out += model.Evaluate(std::string_view(text).substr(open + 2, close - open - 2)).Get<String>();
    i = close + 2;
  }
  out += text.substr(i);
  return out;
}

void Walk(Element* e, DataModel* model, bool force, int depth) {
  if (depth > kMaxNesting) return;
  auto& d = e->Internal();
  if (auto it = d.attributes.find("data-model"); it != d.attributes.end()) {
    DataModel* found = nullptr;
    FindDataModelOwner(e, &found);
    // An unknown model name sets this to null, so the subtree isn't bound to the outer model.
    model = found;
  }
  if (model && (force || model->IsDirty())) {
    if (d.is_text) {
      if (d.text.find("{{") != String::npos) {
        // d.text stays the template and only shown_text receives the result, so the placeholders
        // can be evaluated again later.
        String shown = Substitute(*model, d.text);
        if (shown != d.shown_text) {
          d.shown_text = shown;
          MarkDirty(e);
        }
      }
    } else {
      if (auto it = d.attributes.find("data-if"); it != d.attributes.end()) {
        bool hidden = !Truthy(model->Evaluate(it->second.Get<String>()));
        if (hidden != d.data_hidden) {
          d.data_hidden = hidden;
          MarkDirty(e);
        }
      }
      // Collected first and applied afterwards, because SetClass writes the class attribute into
      // the map being looped over. The prefix has 11 characters, so data-class-open toggles
      // "open".
      std::vector<std::pair<String, bool>> classes;
      for (auto& [name, value] : d.attributes)
        if (name.rfind("data-class-", 0) == 0 && name.size() > 11)
          classes.emplace_back(name.substr(11), Truthy(model->Evaluate(value.Get<String>())));
      for (auto& [name, on] : classes) e->SetClass(name, on);
    }
  }
  // Children are visited even when this model is clean, since one of them may belong to another
  // model that is dirty.
  for (auto& c : d.children) Walk(c.get(), model, force, depth + 1);
}

}  // namespace

void ApplyDataBindings(Element* root, bool force) {
  DataModel* model = nullptr;
  // The search starts at the parent because Walk handles a data-model attribute on root itself.
  if (Element* parent = root->Internal().parent) FindDataModelOwner(parent, &model);
  Walk(root, model, force, 0);
}

}  // namespace detail

bool DataModelHandle::IsVariableDirty(const String& name) const { return model_ && model_->IsDirty(name); }
void DataModelHandle::DirtyVariable(const String& name) {
  if (model_) model_->Dirty(name);
}
void DataModelHandle::DirtyAllVariables() {
  if (model_) model_->DirtyAll();
}

bool DataModelConstructor::Bind(const String& name, bool* p) { return model_ && model_->Bind(name, p); }
bool DataModelConstructor::Bind(const String& name, int* p) { return model_ && model_->Bind(name, p); }
bool DataModelConstructor::Bind(const String& name, String* p) { return model_ && model_->Bind(name, p); }
bool DataModelConstructor::BindEventCallback(const String& name, DataEventFunc callback) {
  return model_ && model_->BindEvent(name, std::move(callback));
}

}  // namespace Rml
