// The transceiver's command set and registers, the register image of a RadioConfig record, and the
// decoding of its STATUS and FIFO_STATUS registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/node/src/radio/config/enums.h"
#include "bindings/node/src/radio/config/radio_config.h"
#include "radio/chip/hardware.h"

namespace zelk::radio {

// Command bytes. R_REGISTER and W_REGISTER carry the register address in their low five bits.
namespace command {
inline constexpr std::uint8_t r_register = 0x00;
inline constexpr std::uint8_t w_register = 0x20;
inline constexpr std::uint8_t register_mask = 0x1F;
inline constexpr std::uint8_t r_rx_pl_wid = 0x60;
inline constexpr std::uint8_t r_rx_payload = 0x61;
inline constexpr std::uint8_t w_tx_payload = 0xA0;
inline constexpr std::uint8_t w_ack_payload = 0xA8;  // plus the pipe number
inline constexpr std::uint8_t w_tx_payload_noack = 0xB0;
inline constexpr std::uint8_t flush_tx = 0xE1;
inline constexpr std::uint8_t flush_rx = 0xE2;
inline constexpr std::uint8_t reuse_tx_pl = 0xE3;
inline constexpr std::uint8_t activate = 0x50;  // followed by activate_key; older generation only
inline constexpr std::uint8_t activate_key = 0x73;
inline constexpr std::uint8_t nop = 0xFF;
}  // namespace command

enum class Register : std::uint8_t {
  Config = 0x00,
  EnAa = 0x01,
  EnRxaddr = 0x02,
  SetupAw = 0x03,
  SetupRetr = 0x04,
  RfCh = 0x05,
  RfSetup = 0x06,
  StatusRegister = 0x07,  // STATUS (the name Status is the result type)
  ObserveTx = 0x08,
  Rpd = 0x09,
  RxAddrP0 = 0x0A,
  RxAddrP1 = 0x0B,
  RxAddrP2 = 0x0C,
  RxAddrP3 = 0x0D,
  RxAddrP4 = 0x0E,
  RxAddrP5 = 0x0F,
  TxAddr = 0x10,
  RxPwP0 = 0x11,
  RxPwP1 = 0x12,
  RxPwP2 = 0x13,
  RxPwP3 = 0x14,
  RxPwP4 = 0x15,
  RxPwP5 = 0x16,
  FifoStatusRegister = 0x17,  // FIFO_STATUS
  Dynpd = 0x1C,
  Feature = 0x1D,
};

// The register's name as the chip's documentation writes it ("RF_SETUP"), for messages.
std::string_view register_name(Register reg);

constexpr std::uint8_t read_command(Register reg) {
  return static_cast<std::uint8_t>(command::r_register | static_cast<std::uint8_t>(reg));
}
constexpr std::uint8_t write_command(Register reg) {
  return static_cast<std::uint8_t>(command::w_register | static_cast<std::uint8_t>(reg));
}

namespace config_bits {
inline constexpr std::uint8_t mask_rx_dr = 1U << 6;
inline constexpr std::uint8_t mask_tx_ds = 1U << 5;
inline constexpr std::uint8_t mask_max_rt = 1U << 4;
inline constexpr std::uint8_t en_crc = 1U << 3;
inline constexpr std::uint8_t crco = 1U << 2;
inline constexpr std::uint8_t pwr_up = 1U << 1;
inline constexpr std::uint8_t prim_rx = 1U << 0;
// The bits a RadioConfig record holds (its crc_irq_flags).
inline constexpr std::uint8_t settings = 0x7C;
}  // namespace config_bits

namespace rf_setup_bits {
inline constexpr std::uint8_t cont_wave = 1U << 7;
inline constexpr std::uint8_t rf_dr_low = 1U << 5;
inline constexpr std::uint8_t pll_lock = 1U << 4;
inline constexpr std::uint8_t rf_dr_high = 1U << 3;
inline constexpr unsigned rf_pwr_shift = 1;
inline constexpr std::uint8_t rf_pwr_mask = 0b11U << rf_pwr_shift;
inline constexpr std::uint8_t lna_hcurr = 1U << 0;
}  // namespace rf_setup_bits

namespace status_bits {
inline constexpr std::uint8_t rx_dr = 1U << 6;
inline constexpr std::uint8_t tx_ds = 1U << 5;
inline constexpr std::uint8_t max_rt = 1U << 4;
inline constexpr unsigned rx_p_no_shift = 1;
inline constexpr std::uint8_t rx_p_no_mask = 0b111U << rx_p_no_shift;
inline constexpr std::uint8_t rx_fifo_empty = 0b111;  // the RX_P_NO value
inline constexpr std::uint8_t tx_full = 1U << 0;
// Writing these three back clears them.
inline constexpr std::uint8_t clear_all = rx_dr | tx_ds | max_rt;
}  // namespace status_bits

namespace fifo_status_bits {
inline constexpr std::uint8_t tx_reuse = 1U << 6;
inline constexpr std::uint8_t tx_full = 1U << 5;
inline constexpr std::uint8_t tx_empty = 1U << 4;
inline constexpr std::uint8_t rx_full = 1U << 1;
inline constexpr std::uint8_t rx_empty = 1U << 0;
}  // namespace fifo_status_bits

namespace feature_bits {
inline constexpr std::uint8_t en_dpl = 1U << 2;
inline constexpr std::uint8_t en_ack_pay = 1U << 1;
inline constexpr std::uint8_t en_dyn_ack = 1U << 0;
inline constexpr std::uint8_t all = en_dpl | en_ack_pay | en_dyn_ack;
}  // namespace feature_bits

inline constexpr std::size_t max_payload = 32;
inline constexpr std::size_t address_bytes = 5;
inline constexpr std::size_t pipe_count = 6;
inline constexpr std::uint8_t all_pipes = 0x3F;

// The two generations of the chip. The older one keeps FEATURE, DYNPD and the payload-feature
// commands off until ACTIVATE, and has no 250 kbps.
enum class Generation : std::uint8_t { Classic = 0, Plus = 1 };

struct ChipInfo {
  Generation generation = Generation::Plus;
  bool has_250kbps = true;

  friend bool operator==(const ChipInfo&, const ChipInfo&) = default;
};

// Every register that configure() writes, as the chip holds it. The address registers are least
// significant (first written) byte first; the chip holds as many bytes as SETUP_AW says, and the
// bytes beyond those keep their reset values here. Pipes 2 to 5 hold one byte each. CONFIG never
// carries PWR_UP: the transceiver powers up when it needs to.
struct RegisterImage {
  std::uint8_t config = 0x08;
  std::uint8_t en_aa = 0x3F;
  std::uint8_t en_rxaddr = 0x03;
  std::uint8_t setup_aw = 0x03;
  std::uint8_t setup_retr = 0x03;
  std::uint8_t rf_ch = 0x02;
  std::uint8_t rf_setup = 0x0E;
  Address rx_addr_p0{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  Address rx_addr_p1{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  std::array<std::uint8_t, 4> rx_addr_p2_p5{0xC3, 0xC4, 0xC5, 0xC6};
  Address tx_addr{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  std::array<std::uint8_t, pipe_count> rx_pw{};
  std::uint8_t dynpd = 0x00;
  std::uint8_t feature = 0x00;

  friend bool operator==(const RegisterImage&, const RegisterImage&) = default;
};

// The bytes of each address register that the chip holds: SETUP_AW's width (00, illegal, is 2).
std::size_t address_width(const RegisterImage& image);
// Sets the address bytes beyond that width to their reset values.
void keep_address_width(RegisterImage& image);

// The registers for a configuration on this chip. Refused with Unsupported, naming the setting,
// when the chip cannot hold it: pipes 6 or 7 open, an address width of 2, a payload length over
// 32, 250 kbps on a chip without it. Automatic acknowledgement on pipes 6 and 7 (which setting ack
// payloads turns on) is dropped with those pipes: it cannot take effect on pipes that do not exist.
Expected<RegisterImage> register_image(const RadioConfig& config, const ChipInfo& chip);

// The configuration a register image holds: register_image of it gives the image back, and its
// settings are those that went into the image. What the chip does not hold (pipes 6 and 7, address
// bytes beyond five) takes the record's defaults.
RadioConfig config_from_image(const RegisterImage& image);

// The registers with which the transceiver sends BLE advertising packets of `payload_length`
// bytes: ble_config().
RegisterImage ble_transmit_image(std::uint8_t payload_length = max_payload);

// The registers with which it receives them: pipe 0 alone, with the advertising access address in
// the radio's order, no CRC (the BLE CRC is checked in software), 32-byte payloads, no
// acknowledgement, PRIM_RX set.
RegisterImage ble_receive_image();

struct StatusFlags {
  bool rx_dr = false;
  bool tx_ds = false;
  bool max_rt = false;
  std::optional<std::uint8_t> rx_pipe;  // the pipe of the payload at the RX FIFO's head, if any
  bool tx_full = false;

  friend bool operator==(const StatusFlags&, const StatusFlags&) = default;
};

StatusFlags decode_status(std::uint8_t status);

struct FifoStatus {
  FifoState tx = FifoState::Empty;
  FifoState rx = FifoState::Empty;
  bool tx_reuse = false;

  friend bool operator==(const FifoStatus&, const FifoStatus&) = default;
};

FifoStatus decode_fifo_status(std::uint8_t fifo_status);

}  // namespace zelk::radio
