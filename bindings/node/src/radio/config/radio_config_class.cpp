// Placeholder until the RadioConfig class lands.
#include "../../registry.h"

namespace zelk {

void register_radio_config_class(Registry&) {}
void register_ble_config(Registry&) {}

}  // namespace zelk
