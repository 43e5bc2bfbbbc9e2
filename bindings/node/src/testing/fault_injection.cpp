// Test build only: makes the n-th call of a chosen Node-API function fail with a chosen status,
// and records which call sites ran.
#include "fault_injection.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelk::host {

namespace {

struct ArmedFault {
  std::atomic<int> slot{-1};
  std::atomic<long> remaining{0};
  std::atomic<int> status{napi_ok};
  std::atomic<int> fired{0};
  std::atomic<bool> throw_first{false};
};

ArmedFault armed;
std::array<std::atomic<long>, kSlotCount> call_counts{};
thread_local int suspended = 0;

// The call sites that have run, kept without a lock so that recording them costs every call next
// to nothing, even with many worker threads: an open-addressed table of entries claimed once.
struct ReachedSite {
  std::atomic<const char*> file{nullptr};
  std::atomic<unsigned> line{0};
  std::atomic<int> slot{-1};
  std::atomic<bool> ready{false};
};
constexpr std::size_t kSiteCapacity = 4096;  // a power of two, far above the addon's call sites
std::array<ReachedSite, kSiteCapacity> reached{};
std::atomic<std::uintptr_t> site_keys[kSiteCapacity]{};

std::uintptr_t site_key(const CallSite& site, int slot) {
  // Call sites are told apart by file literal, line and callee; the key is never 0.
  const auto file = reinterpret_cast<std::uintptr_t>(site.file);
  return (file * 31 + site.line) * 131 + static_cast<std::uintptr_t>(slot) + 1;
}

void record_site(const CallSite& site, int slot) {
  const std::uintptr_t key = site_key(site, slot);
  for (std::size_t probe = 0; probe < kSiteCapacity; ++probe) {
    const std::size_t index = (key * 0x9E3779B97F4A7C15ULL + probe) & (kSiteCapacity - 1);
    std::uintptr_t seen = site_keys[index].load(std::memory_order_acquire);
    if (seen == key) return;
    if (seen == 0 && site_keys[index].compare_exchange_strong(seen, key)) {
      ReachedSite& entry = reached[index];
      entry.file.store(site.file);
      entry.line.store(site.line);
      entry.slot.store(slot);
      entry.ready.store(true, std::memory_order_release);
      return;
    }
    if (seen == key) return;
  }
}

std::mutex sites_mutex;

// The calls of a traced stretch, in order; guarded by sites_mutex.
std::atomic<bool> tracing{false};
std::vector<std::string>& trace() {
  static std::vector<std::string> calls;
  return calls;
}

// A call site's file relative to the repository, with "dir/../" steps of include paths undone,
// so that one site has one name whichever file included it.
std::string source_path(const char* file) {
  if (const char* src = std::strstr(file, "bindings/node/src/")) file = src;
  std::string path(file);
  for (std::size_t up = path.find("/../"); up != std::string::npos; up = path.find("/../")) {
    const std::size_t dir = path.rfind('/', up == 0 ? 0 : up - 1);
    path.erase(dir == std::string::npos ? 0 : dir + 1,
               up + 4 - (dir == std::string::npos ? 0 : dir + 1));
  }
  return path;
}

}  // namespace

napi_status injected_status(Slot slot, napi_env env, const CallSite& site) {
  if (suspended > 0) return napi_ok;
  const auto index = static_cast<int>(slot);
  call_counts[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
  record_site(site, index);
  if (tracing.load(std::memory_order_relaxed)) {
    const std::lock_guard lock(sites_mutex);
    trace().push_back(source_path(site.file) + ":" + std::to_string(site.line) + " " +
                      kSlotNames[static_cast<std::size_t>(index)] + " " + site.function);
  }
  if (armed.slot.load() != index) return napi_ok;
  if (armed.remaining.fetch_sub(1) != 1) return napi_ok;
  armed.slot.store(-1);
  armed.fired.fetch_add(1);
  const auto status = static_cast<napi_status>(armed.status.load());
  if (status == napi_pending_exception || armed.throw_first.load()) {
    // A failure with this status means JavaScript threw: make that true. Other statuses may be
    // paired with a pending exception too, to see that it wins over the error reported.
    table.napi_throw_error.load()(env, "INJECTED", "injected pending exception");
  }
  return status;
}

FaultSuspension::FaultSuspension() {
  ++suspended;
}
FaultSuspension::~FaultSuspension() {
  --suspended;
}

bool arm_fault(std::string_view name, long nth, napi_status status, bool throw_first) {
  for (std::size_t index = 0; index < kSlotCount; ++index) {
    if (name == kSlotNames[index]) {
      armed.status.store(status);
      armed.throw_first.store(throw_first);
      armed.remaining.store(nth);
      armed.fired.store(0);
      armed.slot.store(static_cast<int>(index));
      return true;
    }
  }
  return false;
}

void disarm_fault() {
  armed.slot.store(-1);
}

int fault_fired() {
  return armed.fired.load();
}

long call_count(std::string_view name) {
  for (std::size_t index = 0; index < kSlotCount; ++index) {
    if (name == kSlotNames[index]) return call_counts[index].load();
  }
  return -1;
}

std::vector<std::string> sites_reached() {
  std::set<std::string> sites;
  for (const ReachedSite& entry : reached) {
    if (!entry.ready.load(std::memory_order_acquire)) continue;
    sites.insert(source_path(entry.file.load()) + ":" + std::to_string(entry.line.load()) + " " +
                 kSlotNames[static_cast<std::size_t>(entry.slot.load())]);
  }
  return {sites.begin(), sites.end()};
}

}  // namespace zelk::host

namespace zelk::host {

void start_trace() {
  const std::lock_guard lock(sites_mutex);
  trace().clear();
  tracing.store(true);
}

std::vector<std::string> stop_trace() {
  const std::lock_guard lock(sites_mutex);
  tracing.store(false);
  return std::exchange(trace(), {});
}

}  // namespace zelk::host
