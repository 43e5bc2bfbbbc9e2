/*
 * Collects exports and classes as plain data, so that JavaScript values can be built from them
 * later. Export lists keep the order of registration, while classes are found by key and sorted by
 * name when listed.
 */
#include "registry.h"

#include <algorithm>

namespace zelk {

void Registry::add_export(std::string name, Result<napi_value> (*build)(napi_env env)) {
  exports_.push_back({std::move(name), build});
}

void Registry::add_trailing_export(std::string name, Result<napi_value> (*build)(napi_env env)) {
  trailing_exports_.push_back({std::move(name), build});
}

ClassEntry& Registry::class_entry(ClassKey key, std::string_view name) {
  const auto found = std::find_if(classes_.begin(), classes_.end(),
                                  [key](const ClassEntry& c) { return c.key == key; });
  ClassEntry& entry = found != classes_.end() ? *found : classes_.emplace_back();
  entry.key = key;
  // Also runs for an existing entry, so the last registration's name wins.
  entry.name = name;
  return entry;
}

std::vector<const ClassEntry*> Registry::classes_in_definition_order() const {
  std::vector<const ClassEntry*> ordered;
  ordered.reserve(classes_.size());
  for (const ClassEntry& entry : classes_) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const ClassEntry* a, const ClassEntry* b) { return a->name < b->name; });
  return ordered;
}

const Registry& registry() {
  // Built once per process, on first use; a function-local static is initialised thread-safely.
  static const Registry filled = [] {
    // `register_module` must fill this local object and not call `registry()`, since re-entering
    // the initialisation of a static is undefined.
    Registry registry;
    register_module(registry);
    return registry;
  }();
  return filled;
}

}  // namespace zelk
