// The module entry: builds everything the registry holds into each environment that loads the
// module, and creates class instances from native code.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "class.h"
#include "error.h"
#include "host_api.h"
#include "registry.h"

namespace zelk {

namespace {

thread_local bool construction_marker = false;

// Sets the construction marker for one scope and clears it on every way out.
class ConstructionScope {
 public:
  ConstructionScope() { construction_marker = true; }
  ConstructionScope(const ConstructionScope&) = delete;
  ConstructionScope& operator=(const ConstructionScope&) = delete;
  ~ConstructionScope() { construction_marker = false; }
};

// One environment's constructors, kept as the environment's instance data so that they go with
// the environment: nothing outlives it, and nothing of one environment is seen by another.
struct EnvironmentState {
  struct Constructor {
    std::string name;
    napi_ref ref;
  };
  std::vector<Constructor> constructors;

  const Constructor* find(std::string_view name) const {
    for (const Constructor& constructor : constructors) {
      if (constructor.name == name) return &constructor;
    }
    return nullptr;
  }

  void release(napi_env env) {
    for (const Constructor& constructor : constructors) {
      host::napi_delete_reference(env, constructor.ref);
    }
    constructors.clear();
  }
};

void finalise_environment_state(napi_env env, void* data, void*) {
  std::unique_ptr<EnvironmentState> state(static_cast<EnvironmentState*>(data));
  state->release(env);
}

// Registration goes on after a failure, but Node-API refuses most calls while an exception is
// pending. Each failure is therefore thrown, then set aside, so that the rest of the registration
// runs; the first exception is thrown again when the registration ends.
class FirstFailure {
 public:
  void report(napi_env env, Error error) {
    throw_error(env, std::move(error));
    napi_value exception = nullptr;
    if (host::napi_get_and_clear_last_exception(env, &exception) != napi_ok) return;
    if (first_ == nullptr) first_ = exception;
  }

  void rethrow(napi_env env) const {
    if (first_ != nullptr) host::napi_throw(env, first_);
  }

 private:
  napi_value first_ = nullptr;
};

napi_value no_constructor(napi_env env, napi_callback_info) {
  if (construction_marker) return nullptr;
  constexpr std::string_view kMessage = "Class contains no `constructor`, can not new it!";
  const napi_status status = host::napi_throw_error(env, nullptr, kMessage.data());
  // An exception already pending is what JavaScript sees. Otherwise the refusal must not be lost:
  // left unthrown, `new` would hand out an instance that wraps nothing.
  if (status == napi_ok || status == napi_pending_exception) return nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  if (host::napi_create_string_utf8(env, kMessage.data(), kMessage.size(), &message) == napi_ok &&
      host::napi_create_error(env, nullptr, message, &error) == napi_ok) {
    host::napi_throw(env, error);
  }
  return nullptr;
}

Error class_failure(napi_status status, const std::string& name) {
  return failed(status, "Failed to register class `" + name + "`");
}

// Node-API gives the methods of a class a receiver check of the host's own, which would answer a
// foreign receiver with a TypeError before the module could. Each method is therefore replaced on
// the prototype by a plain function with the same attributes; redefining a property keeps its
// place in the prototype's key order.
Outcome replace_methods(napi_env env, napi_value constructor, const ClassEntry& entry) {
  std::vector<napi_property_descriptor> methods;
  for (const PropertyEntry& property : entry.properties) {
    if (property.is_constructor || property.method == nullptr) continue;
    napi_value function = nullptr;
    if (const napi_status status = host::napi_create_function(
            env, property.name.c_str(), property.name.size(), property.method, nullptr, &function);
        status != napi_ok) {
      return class_failure(status, entry.name);
    }
    methods.push_back({property.name.c_str(), nullptr, nullptr, nullptr, nullptr, function,
                       property.attributes, nullptr});
  }
  if (methods.empty()) return {};
  napi_value prototype = nullptr;
  if (const napi_status status =
          host::napi_get_named_property(env, constructor, "prototype", &prototype);
      status != napi_ok) {
    return class_failure(status, entry.name);
  }
  if (const napi_status status =
          host::napi_define_properties(env, prototype, methods.size(), methods.data());
      status != napi_ok) {
    return class_failure(status, entry.name);
  }
  return {};
}

// Defines one class and sets it on `exports`; a failure is thrown and the walk goes on.
void define_class(napi_env env, napi_value exports, const ClassEntry& entry,
                  EnvironmentState& state, FirstFailure& failure) {
  napi_callback constructor_callback = &no_constructor;
  std::vector<napi_property_descriptor> descriptors;
  bool constructor_found = false;
  for (const PropertyEntry& property : entry.properties) {
    if (property.is_constructor && !constructor_found) {
      constructor_callback = property.method;
      constructor_found = true;
      continue;
    }
    descriptors.push_back({property.name.c_str(), nullptr, property.method, property.getter,
                           property.setter, nullptr, property.attributes, nullptr});
  }

  napi_value constructor = nullptr;
  if (const napi_status status =
          host::napi_define_class(env, entry.name.c_str(), entry.name.size(), constructor_callback,
                                  nullptr, descriptors.size(), descriptors.data(), &constructor);
      status != napi_ok) {
    failure.report(env, class_failure(status, entry.name));
    return;
  }
  if (Outcome replaced = replace_methods(env, constructor, entry); !replaced) {
    failure.report(env, replaced.take_error());
    return;
  }

  napi_ref ref = nullptr;
  if (host::napi_create_reference(env, constructor, 1, &ref) == napi_ok) {
    state.constructors.push_back({entry.name, ref});
  }
  if (const napi_status status =
          host::napi_set_named_property(env, exports, entry.name.c_str(), constructor);
      status != napi_ok) {
    failure.report(env, class_failure(status, entry.name));
  }
}

void set_exports(napi_env env, napi_value exports, const std::vector<ExportItem>& items,
                 FirstFailure& failure) {
  for (const ExportItem& item : items) {
    Result<napi_value> value = item.build(env);
    if (!value) {
      failure.report(env, value.take_error());
      continue;
    }
    if (const napi_status status =
            host::napi_set_named_property(env, exports, item.name.c_str(), *value);
        status != napi_ok) {
      failure.report(env, failed(status, "Failed to register export `" + item.name + "`"));
    }
  }
}

// Makes `state` this environment's constructor table, replacing one left by an earlier
// registration in the same environment.
void install_state(napi_env env, std::unique_ptr<EnvironmentState> state) {
  void* previous = nullptr;
  if (host::napi_get_instance_data(env, &previous) != napi_ok) previous = nullptr;
  if (host::napi_set_instance_data(env, state.get(), &finalise_environment_state, nullptr) !=
      napi_ok) {
    state->release(env);
    return;
  }
  static_cast<void>(state.release());  // the environment's finaliser owns it now
  if (previous != nullptr) finalise_environment_state(env, previous, nullptr);
}

}  // namespace

bool constructing_natively() {
  return construction_marker;
}

Error fetch_error(napi_status status) {
  return failed(status, "Failed to initialize napi function call.");
}

Error unwrap_error(napi_status status, std::string_view class_name) {
  return failed(status, "Failed to unwrap exclusive reference of `" + std::string(class_name) +
                            "` type from napi value");
}

Result<napi_value> create_instance(napi_env env, std::string_view class_name,
                                   std::string_view qualified, WrapHeader* wrapped,
                                   napi_finalize finalise) {
  void* data = nullptr;
  const EnvironmentState::Constructor* constructor = nullptr;
  if (host::napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
    constructor = static_cast<const EnvironmentState*>(data)->find(class_name);
  }
  if (constructor == nullptr) {
    return Error(Status::invalid_arg,
                 "Failed to get constructor of class `" + std::string(class_name) +
                     "`, which is needed to convert a native value into a JavaScript value");
  }

  napi_value function = nullptr;
  if (const napi_status status = host::napi_get_reference_value(env, constructor->ref, &function);
      status != napi_ok) {
    return failed(status,
                  "Failed to get constructor reference of class `" + std::string(qualified) + "`");
  }

  napi_value instance = nullptr;
  {
    const ConstructionScope constructing;
    if (const napi_status status = host::napi_new_instance(env, function, 0, nullptr, &instance);
        status != napi_ok) {
      return failed(status, "Failed to construct class `" + std::string(qualified) + "`");
    }
  }

  if (const napi_status status =
          host::napi_wrap(env, instance, wrapped, finalise, nullptr, nullptr);
      status != napi_ok) {
    return failed(status, "Failed to wrap native object of class `" + std::string(qualified) + "`");
  }
  return instance;
}

}  // namespace zelk

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace zelk;
  host::bind_host_api();
  const Registry& registry = zelk::registry();

  FirstFailure failure;

  set_exports(env, exports, registry.exports(), failure);

  auto state = std::make_unique<EnvironmentState>();
  for (const ClassEntry* entry : registry.classes_in_definition_order()) {
    define_class(env, exports, *entry, *state, failure);
  }
  install_state(env, std::move(state));

  set_exports(env, exports, registry.trailing_exports(), failure);
  failure.rethrow(env);
  return exports;
}
