// The radio subsystem's part of the registry: the RadioConfig class, bleConfig and the four
// enumeration objects.
#include "../../registry.h"
#include "enum_binding.h"

namespace zelk {

void register_radio_config_class(Registry& registry);
void register_ble_config(Registry& registry);

void register_radio(Registry& registry) {
  register_radio_config_class(registry);
  register_ble_config(registry);
  registry.add_export("PaLevel", &build_enum_object<radio::PaLevel>);
  registry.add_export("DataRate", &build_enum_object<radio::DataRate>);
  registry.add_export("CrcLength", &build_enum_object<radio::CrcLength>);
  registry.add_export("FifoState", &build_enum_object<radio::FifoState>);
}

}  // namespace zelk
