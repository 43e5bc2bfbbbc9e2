// Placeholder until the BLE service classes land.
#include "../../registry.h"

namespace zelk {

void register_ble_services(Registry&) {}

}  // namespace zelk
