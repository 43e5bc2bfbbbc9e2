/*
 * Translates between the packed RadioConfig record and the register values of the transceiver, in
 * both directions, and decodes its status bytes. register_image first refuses settings that the
 * chip lacks, then fills an image; config_from_image replays an image through the record's
 * setters, whose side effects dictate the order of its calls. The two BLE images start from
 * ble_config and pass through register_image like any other configuration. Nothing here touches
 * the bus or keeps state between calls.
 */
#include "radio/chip/registers.h"

#include <algorithm>
#include <string>

#include "ble/air/link_layer.h"

namespace zelk::radio {

namespace {

constexpr std::uint8_t missing_pipes = 0xC0;  // pipes 6 and 7 of the record

Error unsupported(std::string message) {
  return Error{ErrorCode::Unsupported, std::move(message)};
}

// The interrupt mask bits sit at the same positions in the record and are copied as they are,
// while the CRC bits are rebuilt from the length. Other bits stay 0; ble_receive_image adds
// prim_rx itself.
std::uint8_t config_register(const RadioConfig& config) {
  namespace bits = config_bits;
  auto value = static_cast<std::uint8_t>(config.fields().crc_irq_flags &
                                         (bits::mask_rx_dr | bits::mask_tx_ds | bits::mask_max_rt));
  switch (config.crc_length()) {
    case CrcLength::Disabled:
      break;
    case CrcLength::Bit8:
      value |= bits::en_crc;
      break;
    case CrcLength::Bit16:
      value |= bits::en_crc | bits::crco;
      break;
  }
  // Any acknowledged pipe forces the CRC on in the chip; the image says what the chip does.
  if ((config.auto_ack() & all_pipes) != 0) value |= bits::en_crc;
  // With the CRC disabled but a pipe acknowledged, the value has en_crc without crco, which
  // config_from_image reads back as Bit8, not Disabled.
  return value;
}

// 1 Mbps is the case with neither rate bit set.
std::uint8_t rf_setup_register(const RadioConfig& config) {
  namespace bits = rf_setup_bits;
  std::uint8_t value = 0;
  if (config.data_rate() == DataRate::Kbps250) value |= bits::rf_dr_low;
  if (config.data_rate() == DataRate::Mbps2) value |= bits::rf_dr_high;
  // The numeric value of PaLevel goes straight into the power field, so reordering its enumerators
  // would change the transmitted power.
  value |=
      static_cast<std::uint8_t>(static_cast<unsigned>(config.pa_level()) << bits::rf_pwr_shift);
  if (config.lna_enable()) value |= bits::lna_hcurr;
  return value;
}

}  // namespace

// The result is 2 to 5, so it can serve as an offset into the five-byte addresses: a field of 1
// gives 3 bytes and 3 gives 5.
std::size_t address_width(const RegisterImage& image) {
  // 00 is illegal; the chip then uses two bytes.
  return std::size_t{image.setup_aw & 0x03U} + 2;
}

// Puts reset values into the address bytes beyond the width, so images that differ only in unused
// bytes come out equal. At width 4 only the fifth byte of each address is replaced; at width 5
// nothing is.
void keep_address_width(RegisterImage& image) {
  const RegisterImage reset;
  const auto width = static_cast<std::ptrdiff_t>(address_width(image));
  std::copy(reset.rx_addr_p0.begin() + width, reset.rx_addr_p0.end(),
            image.rx_addr_p0.begin() + width);
  std::copy(reset.rx_addr_p1.begin() + width, reset.rx_addr_p1.end(),
            image.rx_addr_p1.begin() + width);
  std::copy(reset.tx_addr.begin() + width, reset.tx_addr.end(), image.tx_addr.begin() + width);
}

std::string_view register_name(Register reg) {
  switch (reg) {
    case Register::Config:
      return "CONFIG";
    case Register::EnAa:
      return "EN_AA";
    case Register::EnRxaddr:
      return "EN_RXADDR";
    case Register::SetupAw:
      return "SETUP_AW";
    case Register::SetupRetr:
      return "SETUP_RETR";
    case Register::RfCh:
      return "RF_CH";
    case Register::RfSetup:
      return "RF_SETUP";
    case Register::StatusRegister:
      return "STATUS";
    case Register::ObserveTx:
      return "OBSERVE_TX";
    case Register::Rpd:
      return "RPD";
    case Register::RxAddrP0:
      return "RX_ADDR_P0";
    case Register::RxAddrP1:
      return "RX_ADDR_P1";
    case Register::RxAddrP2:
      return "RX_ADDR_P2";
    case Register::RxAddrP3:
      return "RX_ADDR_P3";
    case Register::RxAddrP4:
      return "RX_ADDR_P4";
    case Register::RxAddrP5:
      return "RX_ADDR_P5";
    case Register::TxAddr:
      return "TX_ADDR";
    case Register::RxPwP0:
      return "RX_PW_P0";
    case Register::RxPwP1:
      return "RX_PW_P1";
    case Register::RxPwP2:
      return "RX_PW_P2";
    case Register::RxPwP3:
      return "RX_PW_P3";
    case Register::RxPwP4:
      return "RX_PW_P4";
    case Register::RxPwP5:
      return "RX_PW_P5";
    case Register::FifoStatusRegister:
      return "FIFO_STATUS";
    case Register::Dynpd:
      return "DYNPD";
    case Register::Feature:
      return "FEATURE";
  }
  // Reached only by a value that is not an enumerator. Without a default case, the compiler can
  // warn when a new register has no name here.
  return "register";
}

// The checks run in order and the first failure is returned, so a configuration with two problems
// reports the second only after the first is mended. Acknowledgement bits outside all_pipes are
// dropped without an error.
Expected<RegisterImage> register_image(const RadioConfig& config, const ChipInfo& chip) {
  const RadioConfig::Fields& fields = config.fields();
  if ((fields.open_pipes & missing_pipes) != 0) {
    // When both pipes are open, 6 is named first, and 7 on the next attempt.
    const int pipe = (fields.open_pipes & 0x40) != 0 ? 6 : 7;
    return unsupported("pipe " + std::to_string(pipe) +
                       " is open, but the transceiver has receive pipes 0 to 5 only: close it");
  }
  // The record allows a width of 2, which would put the illegal 00 in SETUP_AW.
  if (config.address_length() < 3) {
    return unsupported("an address width of " + std::to_string(config.address_length()) +
                       " bytes is not supported: the transceiver takes 3 to 5");
  }
  if (config.payload_length() > max_payload) {
    return unsupported("a payload length of " + std::to_string(config.payload_length()) +
                       " bytes is not supported: the transceiver takes at most 32");
  }
  if (config.data_rate() == DataRate::Kbps250 && !chip.has_250kbps) {
    return unsupported(
        "a data rate of 250 kbps is not supported by this chip, which has 1 and 2 Mbps only");
  }

  RegisterImage image;
  image.config = config_register(config);
  image.en_aa = static_cast<std::uint8_t>(config.auto_ack() & all_pipes);
  // Needs no mask, because open pipes 6 and 7 were refused above.
  image.en_rxaddr = fields.open_pipes;
  // The inverse of address_width: 3 bytes give 1 and 5 give 3.
  image.setup_aw = static_cast<std::uint8_t>(config.address_length() - 2);
  image.setup_retr = fields.auto_retry;
  image.rf_ch = std::min(config.channel(), RadioConfig::max_channel);
  image.rf_setup = rf_setup_register(config);
  image.rx_addr_p0 = fields.pipe0_address;
  image.rx_addr_p1 = fields.pipe1_address;
  // The image's size sets the count, so the record's bytes for pipes 6 and 7 are left out.
  std::copy_n(fields.pipe_lsb.begin(), image.rx_addr_p2_p5.size(), image.rx_addr_p2_p5.begin());
  image.tx_addr = fields.tx_address;
  // Must follow setup_aw and all three addresses: it takes the width from the one and overwrites
  // the tails of the others.
  keep_address_width(image);
  // The record has one length for all pipes.
  image.rx_pw.fill(config.payload_length());
  image.dynpd = config.dynamic_payloads() ? all_pipes : 0;
  image.feature = static_cast<std::uint8_t>(fields.payload_features & feature_bits::all);
  return image;
}

// Not a full inverse of register_image: the record has no place for prim_rx or for a separate
// payload length per pipe, so those are lost.
RadioConfig config_from_image(const RegisterImage& image) {
  namespace cbits = config_bits;
  namespace rbits = rf_setup_bits;
  RadioConfig config;

  // With en_crc clear, crco is ignored.
  if ((image.config & cbits::en_crc) == 0) {
    config.set_crc_length(CrcLength::Disabled);
  } else {
    config.set_crc_length((image.config & cbits::crco) != 0 ? CrcLength::Bit16 : CrcLength::Bit8);
  }
  // A set mask bit silences the interrupt, so each flag is the inverse of its bit.
  config.set_rx_dr((image.config & cbits::mask_rx_dr) == 0);
  config.set_tx_ds((image.config & cbits::mask_tx_ds) == 0);
  config.set_tx_df((image.config & cbits::mask_max_rt) == 0);

  config.set_address_length(static_cast<std::uint8_t>((image.setup_aw & 0x03U) + 2));
  // The delay is in the high four bits and the count in the low four: 0x5F gives delay 5 and count
  // 15.
  config.set_auto_retries(static_cast<std::uint8_t>(image.setup_retr >> 4),
                          static_cast<std::uint8_t>(image.setup_retr & 0x0FU));
  // Seven bits reach 127, but the setter stops at 125.
  config.set_channel(static_cast<std::uint8_t>(image.rf_ch & 0x7FU));

  // The 250 kbps bit is tested first, so it wins when both rate bits are set.
  if ((image.rf_setup & rbits::rf_dr_low) != 0) {
    config.set_data_rate(DataRate::Kbps250);
  } else if ((image.rf_setup & rbits::rf_dr_high) != 0) {
    config.set_data_rate(DataRate::Mbps2);
  } else {
    config.set_data_rate(DataRate::Mbps1);
  }
  config.set_pa_level(
      static_cast<PaLevel>((image.rf_setup & rbits::rf_pwr_mask) >> rbits::rf_pwr_shift));
  config.set_lna_enable((image.rf_setup & rbits::lna_hcurr) != 0);

  config.set_tx_address(image.tx_addr);
  // Setting an address opens its pipe, so all six are open after these calls. The loop that closes
  // pipes has to come later, or they would stay open.
  config.set_rx_address(0, image.rx_addr_p0);
  config.set_rx_address(1, image.rx_addr_p1);
  for (std::size_t index = 0; index < image.rx_addr_p2_p5.size(); ++index) {
    const std::array<std::uint8_t, 1> lsb{image.rx_addr_p2_p5[index]};
    config.set_rx_address(static_cast<std::uint8_t>(index + 2), lsb);
  }
  for (std::uint8_t pipe = 0; pipe < pipe_count; ++pipe) {
    if ((image.en_rxaddr & (1U << pipe)) == 0) config.close_rx_pipe(pipe);
  }
  // Pipe 0 speaks for every pipe; differing lengths on the others are not kept.
  config.set_payload_length(image.rx_pw[0]);

  // Ack payloads turn on dynamic payloads and every pipe's acknowledgement: set them first and
  // EN_AA after.
  config.set_dynamic_payloads((image.feature & feature_bits::en_dpl) != 0);
  // Called only to turn the feature on. An image with en_ack_pay but not en_dpl therefore yields a
  // record with dynamic payloads on.
  if ((image.feature & feature_bits::en_ack_pay) != 0) config.set_ack_payloads(true);
  config.set_ask_no_ack((image.feature & feature_bits::en_dyn_ack) != 0);
  config.set_auto_ack(static_cast<std::uint8_t>(image.en_aa & all_pipes));
  return config;
}

// Lengths above 32 are cut to 32, so 40 gives 32. The result is dereferenced unchecked, which
// relies on ble_config passing every test in register_image; an error there would throw.
RegisterImage ble_transmit_image(std::uint8_t payload_length) {
  RadioConfig config = ble_config();
  config.set_payload_length(std::min(payload_length, static_cast<std::uint8_t>(max_payload)));
  // ble_config() holds only what every generation has.
  return *register_image(config, ChipInfo{Generation::Classic, false});
}

RegisterImage ble_receive_image() {
  RadioConfig config = ble_config();
  // This also opens pipe 0. With pipe 1, which ble_config leaves open, closed next, pipe 0 is the
  // only one that listens.
  config.set_rx_address(0, ble::air::radio_address(ble::air::kAdvertisingAccessAddress));
  config.close_rx_pipe(1);
  config.set_payload_length(static_cast<std::uint8_t>(max_payload));
  RegisterImage image = *register_image(config, ChipInfo{Generation::Classic, false});
  // Added to the finished image, because the record has no setting for receive mode.
  image.config |= config_bits::prim_rx;
  return image;
}

StatusFlags decode_status(std::uint8_t status) {
  namespace bits = status_bits;
  StatusFlags flags;
  flags.rx_dr = (status & bits::rx_dr) != 0;
  flags.tx_ds = (status & bits::tx_ds) != 0;
  flags.max_rt = (status & bits::max_rt) != 0;
  const auto pipe = static_cast<std::uint8_t>((status & bits::rx_p_no_mask) >> bits::rx_p_no_shift);
  // 111 is an empty RX FIFO; 110 is not used by the chip.
  if (pipe < pipe_count) flags.rx_pipe = pipe;
  flags.tx_full = (status & bits::tx_full) != 0;
  return flags;
}

FifoStatus decode_fifo_status(std::uint8_t fifo_status) {
  namespace bits = fifo_status_bits;
  // Full is tested first and wins if both bits are set; neither bit means partly filled.
  const auto state = [](bool full, bool empty) {
    if (full) return FifoState::Full;
    if (empty) return FifoState::Empty;
    return FifoState::Occupied;
  };
  FifoStatus decoded;
  decoded.tx = state((fifo_status & bits::tx_full) != 0, (fifo_status & bits::tx_empty) != 0);
  decoded.rx = state((fifo_status & bits::rx_full) != 0, (fifo_status & bits::rx_empty) != 0);
  decoded.tx_reuse = (fifo_status & bits::tx_reuse) != 0;
  return decoded;
}

}  // namespace zelk::radio
