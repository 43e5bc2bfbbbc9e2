// What the main module `zelk_node` registers: the radio and the BLE service classes, and the
// test-only or benchmark-only exports of those builds.
#include "registry.h"

namespace zelk {

#ifdef ZELK_TEST_BUILD
void register_test_support(Registry& registry);
#elif defined(ZELK_BENCH_BUILD)
void register_ble_payload_maker(Registry& registry);
#endif

void register_module(Registry& registry) {
  register_radio(registry);
  register_ble_services(registry);
#ifdef ZELK_TEST_BUILD
  register_test_support(registry);
#elif defined(ZELK_BENCH_BUILD)
  register_ble_payload_maker(registry);
#endif
}

}  // namespace zelk
