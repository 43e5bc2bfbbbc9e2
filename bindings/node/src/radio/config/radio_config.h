// The settings of a 2.4 GHz packet transceiver with receive pipes 0 to 7, packed the way the
// transceiver's registers hold them. A plain 34-byte value: no operation fails; values out of
// range are clamped, masked or ignored.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "enums.h"

namespace zelk::radio {

using Address = std::array<std::uint8_t, 5>;

// Bits of `crc_irq_flags`. The event flags are stored inverted: a set bit masks the event.
namespace crc_irq_bits {
inline constexpr std::uint8_t rx_dr_masked = 1U << 6;
inline constexpr std::uint8_t tx_ds_masked = 1U << 5;
inline constexpr std::uint8_t tx_df_masked = 1U << 4;
inline constexpr std::uint8_t crc_enabled = 1U << 3;
inline constexpr std::uint8_t crc_two_bytes = 1U << 2;
}  // namespace crc_irq_bits

// Bits of `radio_setup`.
namespace radio_setup_bits {
inline constexpr unsigned address_width_shift = 6;  // bits 7..6: address width minus 2
inline constexpr std::uint8_t address_width_mask = 0b11U << address_width_shift;
inline constexpr std::uint8_t kbps250 = 1U << 5;
inline constexpr std::uint8_t mbps2 = 1U << 3;
inline constexpr unsigned pa_level_shift = 1;  // bits 2..1: the PaLevel number
inline constexpr std::uint8_t pa_level_mask = 0b11U << pa_level_shift;
inline constexpr std::uint8_t lna_enabled = 1U << 0;
}  // namespace radio_setup_bits

// Bits of `payload_features`.
namespace payload_feature_bits {
inline constexpr std::uint8_t dynamic_payloads = 1U << 2;
inline constexpr std::uint8_t ack_payloads = 1U << 1;
inline constexpr std::uint8_t ask_no_ack = 1U << 0;
}  // namespace payload_feature_bits

// `auto_retry`: bits 7..4 the retry delay code, bits 3..0 the retry count.
namespace auto_retry_bits {
inline constexpr unsigned delay_shift = 4;
inline constexpr std::uint8_t count_mask = 0x0F;
}  // namespace auto_retry_bits

class RadioConfig {
 public:
  // The stored bytes, as the bit tables above describe them.
  struct Fields {
    Address tx_address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
    Address pipe0_address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
    Address pipe1_address{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
    // The single address byte of each of pipes 2 to 7: entry k belongs to pipe k + 2.
    std::array<std::uint8_t, 6> pipe_lsb{0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    std::uint8_t open_pipes = 0x02;  // bit n: pipe n receives
    std::uint8_t crc_irq_flags = 0x0C;
    std::uint8_t auto_retry = 0x5F;
    std::uint8_t radio_setup = 0xC7;
    std::uint8_t payload_features = 0x00;
    std::uint8_t channel = 76;
    std::uint8_t payload_length = 32;
    std::uint8_t auto_ack_pipes = 0x3F;  // bit n: automatic acknowledgement on pipe n
    // The last address read from the record; see get_rx_address.
    Address address_result{};

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  static constexpr std::uint8_t max_channel = 125;
  static constexpr std::uint8_t min_address_width = 2;
  static constexpr std::uint8_t max_address_width = 5;
  static constexpr std::uint8_t max_retry_setting = 15;
  static constexpr std::uint8_t max_pipe = 7;

  // The raw bytes, for callers that need the register images. Not on a temporary, whose bytes
  // would be gone before they are read.
  const Fields& fields() const& { return fields_; }
  const Fields& fields() const&& = delete;

  std::uint8_t channel() const;
  void set_channel(std::uint8_t channel);

  std::uint8_t payload_length() const;
  void set_payload_length(std::uint8_t length);

  std::uint8_t address_length() const;
  void set_address_length(std::uint8_t width);

  CrcLength crc_length() const;
  void set_crc_length(CrcLength length);

  PaLevel pa_level() const;
  void set_pa_level(PaLevel level);

  bool lna_enable() const;
  void set_lna_enable(bool enabled);

  DataRate data_rate() const;
  void set_data_rate(DataRate rate);

  std::uint8_t auto_ack() const;
  void set_auto_ack(std::uint8_t pipes);

  std::uint8_t auto_retry_delay() const;
  std::uint8_t auto_retry_count() const;
  void set_auto_retries(std::uint8_t delay, std::uint8_t count);

  bool dynamic_payloads() const;
  void set_dynamic_payloads(bool enabled);

  bool ack_payloads() const;
  void set_ack_payloads(bool enabled);

  bool ask_no_ack() const;
  void set_ask_no_ack(bool enabled);

  bool rx_dr() const;
  void set_rx_dr(bool enabled);

  bool tx_ds() const;
  void set_tx_ds(bool enabled);

  bool tx_df() const;
  void set_tx_df(bool enabled);

  // Reading an address goes through `address_result`, so both reads change the record.
  Address tx_address();
  void set_tx_address(std::span<const std::uint8_t> address);

  bool is_rx_pipe_enabled(std::uint8_t pipe) const;
  void close_rx_pipe(std::uint8_t pipe);
  void set_rx_address(std::uint8_t pipe, std::span<const std::uint8_t> address);
  Address get_rx_address(std::uint8_t pipe);

  friend bool operator==(const RadioConfig&, const RadioConfig&) = default;

 private:
  Fields fields_;
};

static_assert(sizeof(RadioConfig) == 34, "the record is a fixed 34-byte value");
static_assert(std::is_trivially_copyable_v<RadioConfig>);

// The configuration with which the transceiver sends BLE advertising packets: channel 2, no CRC,
// four-byte addresses from the advertising access address, no acknowledgement, no retries.
RadioConfig ble_config();

}  // namespace zelk::radio
