/*
 * Checks at compile time the head's length count and UUID byte order.
 */
#include "service_data.h"

namespace zelk::ble {

static_assert(service_data_head(0x180F, 1).length == 4);
static_assert(service_data_head(0x180F, 1).uuid_low == 0x0F);

}  // namespace zelk::ble
