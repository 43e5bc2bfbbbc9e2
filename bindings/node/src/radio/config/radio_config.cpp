/*
 * Packs radio settings into the register-shaped bytes of one `Fields` value and unpacks them
 * again. Setters with a limited range clamp or ignore what does not fit; where several settings
 * share a byte, each setter clears and writes its own bits and keeps its neighbours. The payload
 * setters are coupled, since one can switch another's feature, so the order in which they are
 * called affects the result. `ble_config` starts from the default record and runs the same setters
 * to reach its preset.
 */
#include "radio_config.h"

#include <algorithm>
#include <cstddef>

namespace zelk::radio {

namespace {

constexpr void set_bits(std::uint8_t& byte, std::uint8_t bits, bool on) {
  // The operators promote to int, and `~bits` then has its high bits set; the cast brings the
  // result back to one byte.
  byte = static_cast<std::uint8_t>(on ? (byte | bits) : (byte & ~bits));
}

constexpr bool has_bits(std::uint8_t byte, std::uint8_t bits) {
  // With a mask of several bits the answer is true when all of them are set, not just one.
  return (byte & bits) == bits;
}

constexpr std::uint8_t pipe_bit(std::uint8_t pipe) {
  // Callers check `pipe <= max_pipe` first: pipe 8 would be cut to 0 by the cast, and a shift of
  // 32 or more is undefined.
  return static_cast<std::uint8_t>(1U << pipe);
}

// Overwrites the leading bytes of `target` with up to five given bytes; the rest stay.
void replace_leading(Address& target, std::span<const std::uint8_t> bytes) {
  // The minimum bounds the copy in both directions: a sixth byte is dropped, and an empty span
  // changes nothing.
  const std::size_t count = std::min(bytes.size(), target.size());
  std::copy_n(bytes.begin(), count, target.begin());
}

}  // namespace

std::uint8_t RadioConfig::channel() const {
  return fields_.channel;
}

void RadioConfig::set_channel(std::uint8_t channel) {
  fields_.channel = std::min(channel, max_channel);
}

std::uint8_t RadioConfig::payload_length() const {
  return fields_.payload_length;
}

void RadioConfig::set_payload_length(std::uint8_t length) {
  fields_.payload_length = length;
}

std::uint8_t RadioConfig::address_length() const {
  using namespace radio_setup_bits;
  // The two-bit code counts from the minimum width: the default 0xC7 has code 3 in its top bits,
  // which gives 3 + 2 = 5 bytes.
  return static_cast<std::uint8_t>(
      ((fields_.radio_setup & address_width_mask) >> address_width_shift) + min_address_width);
}

void RadioConfig::set_address_length(std::uint8_t width) {
  using namespace radio_setup_bits;
  // Clamping before subtracting keeps the code in 0 to 3, so it fits its two bits: width 0 becomes
  // 2 and code 0, width 9 becomes 5 and code 3.
  const auto code = static_cast<std::uint8_t>(
      std::clamp(width, min_address_width, max_address_width) - min_address_width);
  fields_.radio_setup = static_cast<std::uint8_t>((fields_.radio_setup & ~address_width_mask) |
                                                  (code << address_width_shift));
}

CrcLength RadioConfig::crc_length() const {
  using namespace crc_irq_bits;
  const bool enabled = has_bits(fields_.crc_irq_flags, crc_enabled);
  const bool two_bytes = has_bits(fields_.crc_irq_flags, crc_two_bytes);
  if (!enabled && !two_bytes) return CrcLength::Disabled;
  if (enabled && !two_bytes) return CrcLength::Bit8;
  return CrcLength::Bit16;
}

void RadioConfig::set_crc_length(CrcLength length) {
  using namespace crc_irq_bits;
  // Both flags are written on each call, so nothing of the former choice remains: Bit16 sets the
  // two, Bit8 sets just `crc_enabled`, Disabled clears both.
  set_bits(fields_.crc_irq_flags, crc_enabled, length != CrcLength::Disabled);
  set_bits(fields_.crc_irq_flags, crc_two_bytes, length == CrcLength::Bit16);
}

PaLevel RadioConfig::pa_level() const {
  using namespace radio_setup_bits;
  return static_cast<PaLevel>((fields_.radio_setup & pa_level_mask) >> pa_level_shift);
}

void RadioConfig::set_pa_level(PaLevel level) {
  using namespace radio_setup_bits;
  // The mask confines the shifted number to bits 2..1, so that it cannot spill into the rate bits:
  // High (2) becomes 0x04.
  const auto bits =
      static_cast<std::uint8_t>((static_cast<unsigned>(level) << pa_level_shift) & pa_level_mask);
  fields_.radio_setup = static_cast<std::uint8_t>((fields_.radio_setup & ~pa_level_mask) | bits);
}

bool RadioConfig::lna_enable() const {
  return has_bits(fields_.radio_setup, radio_setup_bits::lna_enabled);
}

void RadioConfig::set_lna_enable(bool enabled) {
  set_bits(fields_.radio_setup, radio_setup_bits::lna_enabled, enabled);
}

DataRate RadioConfig::data_rate() const {
  using namespace radio_setup_bits;
  const bool fast = has_bits(fields_.radio_setup, mbps2);
  const bool slow = has_bits(fields_.radio_setup, kbps250);
  if (fast && !slow) return DataRate::Mbps2;
  if (slow && !fast) return DataRate::Kbps250;
  // Neither bit set means Mbps1, as in the default 0xC7; a byte with both bits set reads as Mbps1
  // too.
  return DataRate::Mbps1;
}

void RadioConfig::set_data_rate(DataRate rate) {
  using namespace radio_setup_bits;
  // Each rate bit is set or cleared by its own comparison, which leaves at most one of them set;
  // Mbps1 clears both.
  set_bits(fields_.radio_setup, kbps250, rate == DataRate::Kbps250);
  set_bits(fields_.radio_setup, mbps2, rate == DataRate::Mbps2);
}

std::uint8_t RadioConfig::auto_ack() const {
  return fields_.auto_ack_pipes;
}

void RadioConfig::set_auto_ack(std::uint8_t pipes) {
  fields_.auto_ack_pipes = pipes;
}

std::uint8_t RadioConfig::auto_retry_delay() const {
  return static_cast<std::uint8_t>(fields_.auto_retry >> auto_retry_bits::delay_shift);
}

std::uint8_t RadioConfig::auto_retry_count() const {
  return static_cast<std::uint8_t>(fields_.auto_retry & auto_retry_bits::count_mask);
}

void RadioConfig::set_auto_retries(std::uint8_t delay, std::uint8_t count) {
  // Each value is capped at 15 to stay within its four bits; an uncapped count would run into the
  // delay. A delay of 20 with count 3 is stored as 0xF3.
  fields_.auto_retry = static_cast<std::uint8_t>(
      (std::min(delay, max_retry_setting) << auto_retry_bits::delay_shift) |
      std::min(count, max_retry_setting));
}

bool RadioConfig::dynamic_payloads() const {
  return has_bits(fields_.payload_features, payload_feature_bits::dynamic_payloads);
}

// Acknowledgement payloads need dynamic payloads, so turning these off turns those off too.
void RadioConfig::set_dynamic_payloads(bool enabled) {
  namespace bits = payload_feature_bits;
  if (enabled) {
    set_bits(fields_.payload_features, bits::dynamic_payloads, true);
  } else {
    // `ask_no_ack` lies outside the combined mask and keeps its value: 0x07 becomes 0x01.
    set_bits(fields_.payload_features, bits::dynamic_payloads | bits::ack_payloads, false);
  }
}

bool RadioConfig::ack_payloads() const {
  return has_bits(fields_.payload_features, payload_feature_bits::ack_payloads);
}

// Acknowledgement payloads travel in dynamic payloads on acknowledged pipes: turning them on
// enables both, on all eight pipes. Turning them off leaves both as they are.
void RadioConfig::set_ack_payloads(bool enabled) {
  namespace bits = payload_feature_bits;
  if (enabled) {
    set_bits(fields_.payload_features, bits::dynamic_payloads | bits::ack_payloads, true);
    // This replaces the pipe mask as a whole, so a narrower choice made by an earlier
    // `set_auto_ack` is lost; one made afterwards stands.
    fields_.auto_ack_pipes = 0xFF;
  } else {
    set_bits(fields_.payload_features, bits::ack_payloads, false);
  }
}

bool RadioConfig::ask_no_ack() const {
  return has_bits(fields_.payload_features, payload_feature_bits::ask_no_ack);
}

void RadioConfig::set_ask_no_ack(bool enabled) {
  set_bits(fields_.payload_features, payload_feature_bits::ask_no_ack, enabled);
}

bool RadioConfig::rx_dr() const {
  // The negation undoes the inverted storage: the default 0x0C has bits 6..4 clear, so the three
  // events start out enabled.
  return !has_bits(fields_.crc_irq_flags, crc_irq_bits::rx_dr_masked);
}

void RadioConfig::set_rx_dr(bool enabled) {
  set_bits(fields_.crc_irq_flags, crc_irq_bits::rx_dr_masked, !enabled);
}

bool RadioConfig::tx_ds() const {
  return !has_bits(fields_.crc_irq_flags, crc_irq_bits::tx_ds_masked);
}

void RadioConfig::set_tx_ds(bool enabled) {
  set_bits(fields_.crc_irq_flags, crc_irq_bits::tx_ds_masked, !enabled);
}

bool RadioConfig::tx_df() const {
  return !has_bits(fields_.crc_irq_flags, crc_irq_bits::tx_df_masked);
}

void RadioConfig::set_tx_df(bool enabled) {
  set_bits(fields_.crc_irq_flags, crc_irq_bits::tx_df_masked, !enabled);
}

Address RadioConfig::tx_address() {
  // The copy also counts in `operator==`, which compares every field: two records with equal
  // settings can differ after one of them is read.
  fields_.address_result = fields_.tx_address;
  return fields_.address_result;
}

void RadioConfig::set_tx_address(std::span<const std::uint8_t> address) {
  replace_leading(fields_.tx_address, address);
}

bool RadioConfig::is_rx_pipe_enabled(std::uint8_t pipe) const {
  // The range test comes first, so `pipe_bit` is not evaluated for a pipe above 7; such a pipe
  // reads as closed.
  return pipe <= max_pipe && (fields_.open_pipes & pipe_bit(pipe)) != 0;
}

void RadioConfig::close_rx_pipe(std::uint8_t pipe) {
  // Just the open bit changes; the pipe's address stays and can still be read back.
  if (pipe <= max_pipe) set_bits(fields_.open_pipes, pipe_bit(pipe), false);
}

// Giving a pipe an address opens it. Pipes 2 to 7 keep one byte of their own; the address width
// setting plays no part.
void RadioConfig::set_rx_address(std::uint8_t pipe, std::span<const std::uint8_t> address) {
  // Leaving before the open bit is set means an empty address does not open a pipe, and `front()`
  // below has a byte to read.
  if (pipe > max_pipe || address.empty()) return;
  set_bits(fields_.open_pipes, pipe_bit(pipe), true);
  if (pipe == 0) {
    replace_leading(fields_.pipe0_address, address);
  } else if (pipe == 1) {
    replace_leading(fields_.pipe1_address, address);
  } else {
    // Further bytes given are dropped here, since bytes 1 to 4 come from pipe 1; a new address for
    // pipe 1 therefore also changes what pipes 2 to 7 read back.
    fields_.pipe_lsb[pipe - 2] = address.front();
  }
}

// Pipes 2 to 7 share bytes 1 to 4 with pipe 1. A pipe number above 7 has no byte 0 of its own:
// byte 0 of `address_result` is then left as the previous address read left it (0 on a record
// that was never read), and bytes 1 to 4 are pipe 1's.
Address RadioConfig::get_rx_address(std::uint8_t pipe) {
  Address& result = fields_.address_result;
  if (pipe == 0) {
    result = fields_.pipe0_address;
  } else if (pipe == 1) {
    result = fields_.pipe1_address;
  } else {
    std::copy(fields_.pipe1_address.begin() + 1, fields_.pipe1_address.end(), result.begin() + 1);
    // On a default record pipe 3 takes `pipe_lsb[1]`, so the result is C4 C2 C2 C2 C2.
    if (pipe <= max_pipe) result[0] = fields_.pipe_lsb[pipe - 2];
  }
  return result;
}

RadioConfig ble_config() {
  // The advertising access address 0x8E89BED6, most significant byte first, each byte with its
  // bit order reversed.
  constexpr std::array<std::uint8_t, 4> access_address{0x71, 0x91, 0x7D, 0x6B};
  RadioConfig config;
  config.set_channel(2);
  config.set_crc_length(CrcLength::Disabled);
  // Width 4 is stored as code 2, which turns the default setup byte 0xC7 into 0x87.
  config.set_address_length(4);
  config.set_auto_ack(0);
  config.set_auto_retries(0, 0);
  // Four bytes leave the fifth at its default: 0xE7 here, and 0xC2 for pipe 1 below.
  config.set_tx_address(access_address);
  config.set_rx_address(1, access_address);
  return config;
}

}  // namespace zelk::radio
