// Test build only: control of the fault-injection seam in the Node-API table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../host_api.h"

namespace zelk::host {

// Lets the calls of one scope on this thread through untouched and uncounted. Test-support code
// that is also built without the seam (the benchmark's payload maker) uses it as a no-op there.
class FaultSuspension {
 public:
#ifdef ZELK_FAULT_INJECTION
  FaultSuspension();
  ~FaultSuspension();
#else
  // User-provided, so that a guard variable is not an unused one.
  FaultSuspension() {}  // NOLINT(modernize-use-equals-default)
  ~FaultSuspension() = default;
#endif
  FaultSuspension(const FaultSuspension&) = delete;
  FaultSuspension& operator=(const FaultSuspension&) = delete;
};

// The nth call (from 1) of the named function, on any thread, fails with `status`; with
// `throw_first`, or for napi_pending_exception, a real exception is thrown first.
bool arm_fault(std::string_view name, long nth, napi_status status, bool throw_first);
void disarm_fault();
int fault_fired();
long call_count(std::string_view name);
std::vector<std::string> sites_reached();

// Records every call, from any thread, until stop_trace(), which gives them in order as
// "file:line function caller".
void start_trace();
std::vector<std::string> stop_trace();

}  // namespace zelk::host
