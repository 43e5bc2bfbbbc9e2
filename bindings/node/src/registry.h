// What the module exports, recorded once per process and built anew for every environment.
#pragma once

#include <node_api.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace zelk {

// Identifies the native record type that a class wraps.
using ClassKey = const void*;

// One JavaScript-visible member of a class, or its constructor entry.
struct PropertyEntry {
  std::string name;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  bool is_constructor = false;
};

struct ClassEntry {
  ClassKey key = nullptr;
  std::string name;
  std::vector<PropertyEntry> properties;
};

// A value set on `exports` under its name: a function or an enumeration object.
struct ExportItem {
  std::string name;
  Result<napi_value> (*build)(napi_env env) = nullptr;
};

class Registry {
 public:
  void add_export(std::string name, Result<napi_value> (*build)(napi_env env));

  // Exports set after the classes; only the test build has any.
  void add_trailing_export(std::string name, Result<napi_value> (*build)(napi_env env));

  // Appends to the class entry of `key`, creating it on first use; several registrations for one
  // record type merge into one class.
  ClassEntry& class_entry(ClassKey key, std::string_view name);

  const std::vector<ExportItem>& exports() const { return exports_; }
  const std::vector<ExportItem>& trailing_exports() const { return trailing_exports_; }

  // The classes in the order in which they are defined: by JavaScript name.
  std::vector<const ClassEntry*> classes_in_definition_order() const;

 private:
  std::vector<ExportItem> exports_;
  std::vector<ExportItem> trailing_exports_;
  std::deque<ClassEntry> classes_;  // a deque, so that entries stay put while builders hold them
};

// The process's registry of the module being built, filled by the first call and only read
// afterwards.
const Registry& registry();

// Fills the registry of the module being built. Each module (the main one and `air`) links the
// frame with exactly one definition of it.
void register_module(Registry& registry);

// The registration routines of the parts of the main module, in the order in which they run.
void register_radio(Registry& registry);
void register_ble_services(Registry& registry);

}  // namespace zelk
