// The fixed choices of the transceiver's settings. The numbers are the members' ordinals, which is
// also what JavaScript sees; the record translates them into register bits.
#pragma once

#include <cstdint>

namespace zelk::radio {

enum class PaLevel : std::uint8_t { Min = 0, Low = 1, High = 2, Max = 3 };

enum class DataRate : std::uint8_t { Mbps1 = 0, Mbps2 = 1, Kbps250 = 2 };

enum class CrcLength : std::uint8_t { Disabled = 0, Bit8 = 1, Bit16 = 2 };

enum class FifoState : std::uint8_t { Full = 0, Empty = 1, Occupied = 2 };

}  // namespace zelk::radio
