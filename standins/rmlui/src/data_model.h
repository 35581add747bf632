/*
 * Keeps the named variables and callbacks of one data model together with a record of what has
 * changed. Variables are held as typed raw pointers, so the caller keeps ownership and the storage
 * must outlive its use by the model. Changes made through those pointers go unnoticed until Dirty
 * or DirtyAll is called.
 */
#pragma once
// Data models: bound variables, event callbacks and the expressions of
// data-if, data-class-NAME and {{...}}.
#include <set>
#include <string_view>

#include "internal.h"

namespace Rml::detail {

class DataModel {
 public:
  DataModel(Context* context, String name) : context_(context), name_(std::move(name)) {}
  bool Bind(const String& name, bool* p) { return Add(name, {Variable::Bool, p}); }
  bool Bind(const String& name, int* p) { return Add(name, {Variable::Int, p}); }
  bool Bind(const String& name, String* p) { return Add(name, {Variable::Str, p}); }
  bool BindEvent(const String& name, DataEventFunc f);
  Variant Get(const String& name) const;
  // Evaluates names, literals, !, &&, || and parentheses; anything it cannot
  // read counts as false.
  Variant Evaluate(std::string_view expression) const;
  void CallEvent(const String& expression, Event& event);
  void Dirty(const String& name) { dirty_.insert(name); }
  void DirtyAll() { all_dirty_ = true; }
  bool IsDirty() const { return all_dirty_ || !dirty_.empty(); }
  // After DirtyAll this is true for any name, bound or not.
  bool IsDirty(const String& name) const { return all_dirty_ || dirty_.count(name); }
  void Clean() {
    dirty_.clear();
    all_dirty_ = false;
  }
  Context* GetContext() const { return context_; }

 private:
  struct Variable {
    enum Type { Bool, Int, Str } type;
    // Must point to an object of exactly the type named by the tag, because Get casts it back on
    // that basis.
    void* pointer;
  };
  bool Add(const String& name, Variable v);
  Context* context_;
  String name_;
  std::map<String, Variable> variables_;
  std::map<String, DataEventFunc> events_;
  std::set<String> dirty_;
  // Starts true, so a new model counts as changed until the first Clean.
  bool all_dirty_ = true;
};

bool Truthy(const Variant& v);
void RunDataEvent(Element* element, Event& event);

}  // namespace Rml::detail
