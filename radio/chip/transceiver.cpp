/*
 * Drives the transceiver over SPI and its CE line, and runs the advertising and receiving loops on
 * top. Settings travel as a RegisterImage: configure() powers the chip down, writes the image,
 * reads it back and keeps it in image_ once the two match; later sends, timing and recovery work
 * from that copy. A send goes from send_event() through prepare_to_send() and hop() to
 * transmit_once(), while reception needs start_receiving() before poll_received() and
 * check_receiving(). powered_ and receiving_ record what the chip was last told, so a chip that
 * reset itself shows up as a disagreement with its CONFIG register. A Status holds an Error on
 * failure and is empty on success, so a true Status means stop.
 */
#include "radio/chip/transceiver.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace zelk::radio {

namespace {

using std::chrono::microseconds;

// Must equal the number of entries in image_fields(). One entry too few there would still compile
// and leave a value-initialised field, which is Register::Config with no bytes.
constexpr std::size_t image_register_count = 22;

// Prints the bytes in the order they are stored, so an address appears with its least significant
// byte first: {0xE7, 0x01} gives "0xE701".
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text = "0x";
  for (const std::uint8_t byte : bytes) {
    // Two digits and the terminating zero that snprintf writes.
    std::array<char, 3> digits{};
    std::snprintf(digits.data(), digits.size(), "%02X", static_cast<unsigned>(byte));
    text += digits.data();
  }
  return text;
}

std::string hex_byte(std::uint8_t byte) {
  return hex_bytes(std::span<const std::uint8_t>(&byte, 1));
}

// Appended where SPI transfers succeeded but the chip missed a transmission or lost its registers,
// so it speaks of the supply and leaves out the wiring that no_transceiver() lists.
constexpr const char* power_advice =
    "check the 3.3 V supply and the 10-100 uF capacitor across the module's VCC and GND";

// The argument is the evidence, such as the value written and the value read, and lands in the
// parentheses of the message.
Error no_transceiver(const std::string& what) {
  return Error{ErrorCode::NoTransceiver,
               "no transceiver answers on the SPI bus (" + what +
                   "): check the wiring of MISO, MOSI, SCK and CSN, the 3.3 V supply, and the "
                   "10-100 uF capacitor across the module's VCC and GND"};
}

// One register of an image: its address and where its bytes live.
struct ImageField {
  Register reg;
  // A view into the RegisterImage given to image_fields(), not a copy: that image must outlive the
  // field, and writing through the span changes it.
  std::span<std::uint8_t> bytes;
};

// The registers configure() writes, in the order it writes them; CONFIG goes last, so that the
// chip takes its mode once everything else is in place.
std::array<ImageField, image_register_count> image_fields(RegisterImage& image) {
  // SETUP_AW stands before the address registers, so that the new width is in force when their
  // bytes arrive. Writing, reading and comparing all pair fields by their index in this list.
  return {{
      {Register::EnAa, std::span(&image.en_aa, 1)},
      {Register::EnRxaddr, std::span(&image.en_rxaddr, 1)},
      {Register::SetupAw, std::span(&image.setup_aw, 1)},
      {Register::SetupRetr, std::span(&image.setup_retr, 1)},
      {Register::RfCh, std::span(&image.rf_ch, 1)},
      {Register::RfSetup, std::span(&image.rf_setup, 1)},
      {Register::RxAddrP0, image.rx_addr_p0},
      {Register::RxAddrP1, image.rx_addr_p1},
      {Register::RxAddrP2, std::span(image.rx_addr_p2_p5.data(), 1)},
      {Register::RxAddrP3, std::span(&image.rx_addr_p2_p5[1], 1)},
      {Register::RxAddrP4, std::span(&image.rx_addr_p2_p5[2], 1)},
      {Register::RxAddrP5, std::span(&image.rx_addr_p2_p5[3], 1)},
      {Register::TxAddr, image.tx_addr},
      {Register::RxPwP0, std::span(image.rx_pw.data(), 1)},
      {Register::RxPwP1, std::span(&image.rx_pw[1], 1)},
      {Register::RxPwP2, std::span(&image.rx_pw[2], 1)},
      {Register::RxPwP3, std::span(&image.rx_pw[3], 1)},
      {Register::RxPwP4, std::span(&image.rx_pw[4], 1)},
      {Register::RxPwP5, std::span(&image.rx_pw[5], 1)},
      {Register::Feature, std::span(&image.feature, 1)},
      {Register::Dynpd, std::span(&image.dynpd, 1)},
      {Register::Config, std::span(&image.config, 1)},
  }};
}

// How many data bytes of a register the chip holds.
std::size_t held_bytes(const ImageField& field, const RegisterImage& image) {
  // A five-byte field is one of the three full addresses, and its length follows SETUP_AW: 0x01
  // means 3 bytes, 0x03 means 5. The other fields are one byte whatever the width.
  return field.bytes.size() == address_bytes ? address_width(image) : field.bytes.size();
}

// The time one byte takes on the air at the image's data rate.
microseconds byte_time(const RegisterImage& image) {
  // Eight bits at 250 kbps last 32 us, at 2 Mbps 4 us and at 1 Mbps 8 us. RF_DR_LOW is tested
  // first, so it wins if both rate bits are set.
  if ((image.rf_setup & rf_setup_bits::rf_dr_low) != 0) return microseconds(32);
  if ((image.rf_setup & rf_setup_bits::rf_dr_high) != 0) return microseconds(4);
  return microseconds(8);
}

// The longest a transmission may take after the CE pulse: about 2 ms beyond the packet itself,
// and with automatic acknowledgement every retransmission and its wait.
// Preamble, address, payload and CRC, after the PLL settle.
microseconds packet_time(const RegisterImage& image, std::size_t payload_size) {
  // One preamble byte, five address bytes and two CRC bytes are counted even when the image uses
  // fewer, which errs on the long side. A 32-byte payload makes 40 bytes: 320 us at 1 Mbps, 1280
  // us at 250 kbps, plus the settle.
  return timing::standby_to_active +
         static_cast<std::int64_t>(1 + address_bytes + payload_size + 2) * byte_time(image);
}

// Gives a duration counted from the start of the CE pulse; transmit_once() adds it to pulse_start.
microseconds transmit_deadline(const RegisterImage& image, std::size_t payload_size) {
  const microseconds packet = packet_time(image, payload_size);
  microseconds deadline = timing::tx_done_timeout + packet;
  // Bit 0 is pipe 0. Without automatic acknowledgement there on the sending side, no
  // retransmissions are allowed for.
  if ((image.en_aa & 0x01U) != 0) {
    const auto retries = static_cast<unsigned>(image.setup_retr & 0x0FU);
    // The high four bits of SETUP_RETR count steps of 250 us starting at one step, and the low
    // four bits are the number of retries. 0x03 gives 3 retries of 250 us each plus a packet time;
    // 0x13 gives 3 with a 500 us wait.
    const auto retry_delay = microseconds(((image.setup_retr >> 4) + 1) * 250);
    deadline += retries * (retry_delay + packet);
  }
  return deadline;
}

// When STATUS is first worth reading: the PLL settle and the packet at 1 Mbps.
microseconds first_poll(std::size_t payload_size) {
  // Uses 8 us a byte whatever the data rate. At 250 kbps the first look therefore comes before the
  // packet is out, and the polling loop in transmit_once() covers the rest.
  return timing::standby_to_active + microseconds((1 + address_bytes + payload_size + 2) * 8);
}

// Returns an error naming the first register that differs, in the order of image_fields(). The
// read side comes from read_image(), which sets address bytes beyond the width to their reset
// values, so the written image must hold those values there too.
Status compare_image(const RegisterImage& written, const RegisterImage& read) {
  RegisterImage expected = written;
  // write_image() leaves PWR_UP out and read_image() strips it, so a caller's image with the bit
  // set must not count as a mismatch.
  expected.config = static_cast<std::uint8_t>(expected.config & ~config_bits::pwr_up);
  // image_fields() takes a mutable reference, hence the copies of both images.
  RegisterImage actual = read;
  const std::array<ImageField, image_register_count> wanted = image_fields(expected);
  const std::array<ImageField, image_register_count> got = image_fields(actual);
  for (std::size_t index = 0; index < wanted.size(); ++index) {
    if (!std::equal(wanted[index].bytes.begin(), wanted[index].bytes.end(),
                    got[index].bytes.begin())) {
      return Error{ErrorCode::IoError, std::string(register_name(wanted[index].reg)) + ": wrote " +
                                           hex_bytes(wanted[index].bytes) + ", read " +
                                           hex_bytes(got[index].bytes)};
    }
  }
  return std::nullopt;
}

// Whether the read-back differs from the image only in FEATURE and DYNPD, which read as zeros: an
// older chip whose payload features are off (after a reset, say).
bool features_read_as_off(const RegisterImage& image, const RegisterImage& read) {
  // Overwrites the fields that may differ with the wanted ones, so that a single comparison covers
  // all the others. CONFIG is overwritten as well and so plays no part here; compare_image() still
  // checks it afterwards.
  RegisterImage masked = read;
  masked.feature = image.feature;
  masked.dynpd = image.dynpd;
  masked.config = static_cast<std::uint8_t>(image.config & ~config_bits::pwr_up);
  RegisterImage wanted = image;
  wanted.config = masked.config;
  // The last condition matters for an image that asks for no features: it reads back as zeros on a
  // working chip and needs no ACTIVATE.
  return masked == wanted && read.feature == 0 && read.dynpd == 0 &&
         (image.feature != 0 || image.dynpd != 0);
}

}  // namespace

std::vector<DataRate> data_rates(const ChipInfo& chip) {
  // 250 kbps comes last and depends on what open() found when it probed RF_SETUP.
  std::vector<DataRate> rates{DataRate::Mbps1, DataRate::Mbps2};
  if (chip.has_250kbps) rates.push_back(DataRate::Kbps250);
  return rates;
}

Transceiver::Transceiver(SpiBus& bus, OutputLine& ce, Clock& clock)
    : bus_(bus), ce_(ce), clock_(clock) {}

// The transfers given in one call travel as one request; the callers below use this to keep a
// sequence of commands together.
Status Transceiver::bus(std::span<const SpiTransfer> transfers) {
  return bus_.transfer(transfers);
}

Expected<std::uint8_t> Transceiver::read_register(Register reg) {
  // The chip shifts out STATUS during the command byte and the register during the byte after it,
  // so the NOP is there to clock the value out and the result is rx[1].
  const std::array<std::uint8_t, 2> tx{read_command(reg), command::nop};
  std::array<std::uint8_t, 2> rx{};
  const std::array<SpiTransfer, 1> transfers{{{tx, rx}}};
  if (Status failed = bus(transfers)) return *failed;
  return rx[1];
}

Status Transceiver::write_register(Register reg, std::uint8_t value) {
  const std::array<std::uint8_t, 2> tx{write_command(reg), value};
  // The empty receive span drops the STATUS that comes back.
  const std::array<SpiTransfer, 1> transfers{{{tx, {}}}};
  return bus(transfers);
}

// Sends a one-byte command and gives the STATUS that came back during it.
Expected<std::uint8_t> Transceiver::command(std::uint8_t byte) {
  const std::array<std::uint8_t, 1> tx{byte};
  std::array<std::uint8_t, 1> rx{};
  const std::array<SpiTransfer, 1> transfers{{{tx, rx}}};
  if (Status failed = bus(transfers)) return *failed;
  return rx[0];
}

// Finds out whether a chip answers and which generation it is, by writing registers and reading
// them back. The registers it probes are put back or set to a plain value, and the chip is left
// powered down, so configure() or another setup must follow before use.
Expected<ChipInfo> Transceiver::open() {
  // Cleared first and set again only at the end, so a failed open() leaves no chip information or
  // image from an earlier one.
  chip_.reset();
  image_.reset();
  receiving_ = false;
  if (Status failed = ce_.set(false)) return *failed;
  const Expected<std::uint8_t> config = read_register(Register::Config);
  if (!config) return config.error();
  // The other CONFIG bits are kept; PWR_UP is cleared so that the probing below happens with the
  // radio off.
  if (Status failed = write_register(
          Register::Config, static_cast<std::uint8_t>(*config & 0x7FU & ~config_bits::pwr_up))) {
    return *failed;
  }
  powered_ = false;

  // SETUP_AW holds 1 to 3; write another of them and read it back.
  const Expected<std::uint8_t> width = read_register(Register::SetupAw);
  if (!width) return width.error();
  // The probe differs from the width just read, so a chip that ignores the write cannot pass by
  // returning its old value: 0x03 is probed with 0x01, and 0x01 with 0x02.
  const std::uint8_t probe = (*width & 0x03U) == 0x01 ? 0x02 : 0x01;
  if (Status failed = write_register(Register::SetupAw, probe)) return *failed;
  const Expected<std::uint8_t> probed = read_register(Register::SetupAw);
  if (!probed) return probed.error();
  const Expected<std::uint8_t> status_byte = command(command::nop);
  if (!status_byte) return status_byte.error();
  if (*probed != probe) {
    // Three different reads that agree on 0x00 or on 0xFF suggest a data line stuck at one level,
    // which gets its own message; other mismatches report the two values.
    if (*probed == 0x00 && *width == 0x00 && *status_byte == 0x00) {
      return no_transceiver("every byte read 0x00");
    }
    if (*probed == 0xFF && *width == 0xFF && *status_byte == 0xFF) {
      return no_transceiver("every byte read 0xFF");
    }
    return no_transceiver("SETUP_AW: wrote " + hex_byte(probe) + ", read " + hex_byte(*probed));
  }
  // Puts back the width found before the probe. An illegal one, such as 0x00, becomes 0x03, which
  // is five bytes.
  const std::uint8_t legal_width = (*width >= 1 && *width <= 3) ? *width : 0x03;
  if (Status failed = write_register(Register::SetupAw, legal_width)) return *failed;

  ChipInfo info;
  // 250 kbps: whether RF_SETUP keeps RF_DR_LOW.
  const Expected<std::uint8_t> rf_setup = read_register(Register::RfSetup);
  if (!rf_setup) return rf_setup.error();
  // RF_DR_HIGH is cleared so that the value asks for 250 kbps alone, and PLL_LOCK is cleared so
  // that the probe does not switch that bit on.
  const auto slow =
      static_cast<std::uint8_t>((*rf_setup | rf_setup_bits::rf_dr_low) &
                                ~(rf_setup_bits::rf_dr_high | rf_setup_bits::pll_lock));
  if (Status failed = write_register(Register::RfSetup, slow)) return *failed;
  const Expected<std::uint8_t> slow_read = read_register(Register::RfSetup);
  if (!slow_read) return slow_read.error();
  info.has_250kbps = (*slow_read & rf_setup_bits::rf_dr_low) != 0;
  // Restores the data rate and power found before the probe.
  if (Status failed = write_register(
          Register::RfSetup, static_cast<std::uint8_t>(*rf_setup & ~rf_setup_bits::pll_lock))) {
    return *failed;
  }

  // The newer generation keeps a FEATURE value without ACTIVATE. An older chip that an earlier
  // run activated keeps it too, but has no 250 kbps.
  if (Status failed = write_register(Register::Feature, feature_bits::en_dyn_ack)) return *failed;
  const Expected<std::uint8_t> feature = read_register(Register::Feature);
  if (!feature) return feature.error();
  if (*feature == feature_bits::en_dyn_ack) {
    // The value stuck without ACTIVATE, which either generation can show; 250 kbps support tells
    // them apart.
    info.generation = info.has_250kbps ? Generation::Plus : Generation::Classic;
  } else {
    info.generation = Generation::Classic;
    const std::array<std::uint8_t, 2> activate{command::activate, command::activate_key};
    const std::array<SpiTransfer, 1> transfers{{{activate, {}}}};
    if (Status failed = bus(transfers)) return *failed;
    if (Status failed = write_register(Register::Feature, feature_bits::en_dyn_ack)) {
      return *failed;
    }
    const Expected<std::uint8_t> activated = read_register(Register::Feature);
    if (!activated) return activated.error();
    // With the features activated an older chip must keep the value, so a failure here is treated
    // as a bus that does not answer properly.
    if (*activated != feature_bits::en_dyn_ack) {
      return no_transceiver("FEATURE: wrote " + hex_byte(feature_bits::en_dyn_ack) +
                            " after ACTIVATE, read " + hex_byte(*activated));
    }
  }
  // Undoes the probe value, so no payload feature stays on.
  if (Status failed = write_register(Register::Feature, 0x00)) return *failed;
  // Reached only when the whole probe succeeded. configure() relies on it to decide whether
  // ACTIVATE may be needed.
  chip_ = info;
  return info;
}

Status Transceiver::write_image(const RegisterImage& image) {
  RegisterImage copy = image;
  // The chip stays powered down while its registers are written; power_up() sets the bit later.
  copy.config = static_cast<std::uint8_t>(copy.config & ~config_bits::pwr_up);
  const std::array<ImageField, image_register_count> fields = image_fields(copy);
  // Every register, STATUS cleared and both FIFOs flushed, in one request.
  std::array<std::array<std::uint8_t, 1 + address_bytes>, image_register_count> buffers{};
  // The three extra transfers are the STATUS clear and the two flushes. Each transfer holds a view
  // into buffers or a static array, so these must stay alive until bus() returns.
  std::array<SpiTransfer, image_register_count + 3> transfers{};
  for (std::size_t index = 0; index < fields.size(); ++index) {
    // Sends just the bytes the chip holds. With SETUP_AW at 0x01 an address takes four bytes on
    // the bus: the command and three of data.
    const std::size_t length = held_bytes(fields[index], copy);
    buffers[index][0] = write_command(fields[index].reg);
    std::copy_n(fields[index].bytes.begin(), length, buffers[index].begin() + 1);
    transfers[index].tx = std::span(buffers[index].data(), 1 + length);
  }
  static constexpr std::array<std::uint8_t, 2> clear_status{write_command(Register::StatusRegister),
                                                            status_bits::clear_all};
  static constexpr std::array<std::uint8_t, 1> flush_tx{command::flush_tx};
  static constexpr std::array<std::uint8_t, 1> flush_rx{command::flush_rx};
  // These follow the registers, so flags and payloads left from earlier use are gone before the
  // radio is powered up again.
  transfers[image_register_count].tx = clear_status;
  transfers[image_register_count + 1].tx = flush_tx;
  transfers[image_register_count + 2].tx = flush_rx;
  return bus(transfers);
}

Expected<RegisterImage> Transceiver::read_image() {
  RegisterImage image;
  // The fields are views into the local image, so the copy loop below fills it in directly.
  const std::array<ImageField, image_register_count> fields = image_fields(image);
  std::array<std::array<std::uint8_t, 1 + address_bytes>, image_register_count> tx{};
  std::array<std::array<std::uint8_t, 1 + address_bytes>, image_register_count> rx{};
  std::array<SpiTransfer, image_register_count> transfers{};
  for (std::size_t index = 0; index < fields.size(); ++index) {
    // Full-length addresses are read because SETUP_AW arrives in this same request and the width
    // is not known yet.
    const std::size_t length = 1 + fields[index].bytes.size();
    tx[index].fill(command::nop);
    tx[index][0] = read_command(fields[index].reg);
    transfers[index] = {std::span(tx[index].data(), length), std::span(rx[index].data(), length)};
  }
  if (Status failed = bus(transfers)) return *failed;
  for (std::size_t index = 0; index < fields.size(); ++index) {
    // Byte 0 of each reply is STATUS; the register's data starts at byte 1.
    std::copy_n(rx[index].begin() + 1, fields[index].bytes.size(), fields[index].bytes.begin());
  }
  // Keeps the rule that an image does not carry PWR_UP, even when the chip is powered up.
  image.config = static_cast<std::uint8_t>(image.config & ~config_bits::pwr_up);
  // Five address bytes were read; the chip holds SETUP_AW's width of them.
  keep_address_width(image);
  return image;
}

Expected<RadioConfig> Transceiver::read_config() {
  const Expected<RegisterImage> image = read_image();
  if (!image) return image.error();
  return config_from_image(*image);
}

// Ends reception, since power_down() lowers CE and clears receiving_, and leaves the chip powered
// down. The caller has to power it up, through prepare_to_send() or power_up().
Status Transceiver::configure(const RegisterImage& image) {
  if (Status failed = power_down()) return failed;
  if (Status failed = write_image(image)) return failed;
  Expected<RegisterImage> read = read_image();
  if (!read) return read.error();
  if (chip_ && chip_->generation == Generation::Classic) {
    // ACTIVATE is sent only when the read-back shows that the features are off. The whole image is
    // then written and read again, because the first write of FEATURE and DYNPD did not take.
    if (features_read_as_off(image, *read)) {
      const std::array<std::uint8_t, 2> activate{command::activate, command::activate_key};
      const std::array<SpiTransfer, 1> transfers{{{activate, {}}}};
      if (Status failed = bus(transfers)) return failed;
      if (Status failed = write_image(image)) return failed;
      read = read_image();
      if (!read) return read.error();
    }
  }
  if (Status mismatch = compare_image(image, *read)) return mismatch;
  // Stored only after the read-back matched, because recover() rewrites the chip from this copy.
  // After a failure the former image stays.
  image_ = image;
  rf_channel_ = image.rf_ch;
  return std::nullopt;
}

Status Transceiver::configure(const RadioConfig& config) {
  // Without a successful open() the defaults of ChipInfo apply: the newer generation with 250
  // kbps.
  const ChipInfo chip = chip_.value_or(ChipInfo{});
  const Expected<RegisterImage> image = register_image(config, chip);
  if (!image) return image.error();
  return configure(*image);
}

Expected<StatusFlags> Transceiver::status() {
  const Expected<std::uint8_t> byte = command(command::nop);
  if (!byte) return byte.error();
  return decode_status(*byte);
}

Expected<FifoStatus> Transceiver::fifo_status() {
  const Expected<std::uint8_t> byte = read_register(Register::FifoStatusRegister);
  if (!byte) return byte.error();
  return decode_fifo_status(*byte);
}

// Lowers CE and clears PWR_UP. CONFIG is written even if CE could not be lowered, so the chip is
// still told to stop; the CE error is the one reported when both fail.
Status Transceiver::power_down() {
  Status ce_failed = ce_.set(false);
  receiving_ = false;
  // Keeps the mode and CRC bits of the known image. With no image it writes 0x08, the reset value
  // that RegisterImage gives CONFIG.
  const std::uint8_t config =
      image_ ? static_cast<std::uint8_t>(image_->config & ~config_bits::pwr_up) : 0x08;
  Status failed = write_register(Register::Config, config);
  // A failed write leaves powered_ as it was, since the chip may not have taken the command.
  if (!failed) powered_ = false;
  return ce_failed ? ce_failed : failed;
}

// Returns after the settle time has passed, so the caller may raise CE at once. The settle differs
// between a normal start and a recovery.
Status Transceiver::power_up(std::uint8_t config, std::chrono::microseconds settle) {
  if (Status failed = write_register(Register::Config,
                                     static_cast<std::uint8_t>(config | config_bits::pwr_up))) {
    return failed;
  }
  clock_.sleep_until(clock_.now() + settle);
  powered_ = true;
  return std::nullopt;
}

// Standby-I in transmit mode with a known image.
Status Transceiver::prepare_to_send() {
  if (receiving_) {
    return Error{ErrorCode::Busy, "the radio is receiving: stop scanning before sending"};
  }
  if (!image_) {
    // With nothing configured since open(), whatever the chip holds is adopted as the image.
    Expected<RegisterImage> read = read_image();
    if (!read) return read.error();
    image_ = *read;
  }
  // After receiving has stopped, the image still has PRIM_RX set. Clearing powered_ forces the
  // power_up() below, which is what writes the changed CONFIG to the chip: 0x09 becomes 0x08 here
  // and goes out as 0x0A.
  if ((image_->config & config_bits::prim_rx) != 0) {
    image_->config = static_cast<std::uint8_t>(image_->config & ~config_bits::prim_rx);
    powered_ = false;
  }
  if (!powered_) return power_up(image_->config, timing::power_up_settle);
  return std::nullopt;
}

// One transmission: true when TX_DS came, false when it did not in time.
Expected<bool> Transceiver::transmit_once(std::span<const std::uint8_t> payload,
                                          std::uint8_t rf_channel) {
  // Holds the command and at most 32 bytes; send_event() has checked the length before this copy.
  std::array<std::uint8_t, 1 + max_payload> payload_command{};
  payload_command[0] = command::w_tx_payload;
  std::copy(payload.begin(), payload.end(), payload_command.begin() + 1);
  const std::array<std::uint8_t, 2> channel{write_command(Register::RfCh), rf_channel};
  static constexpr std::array<std::uint8_t, 2> clear_status{write_command(Register::StatusRegister),
                                                            status_bits::clear_all};
  static constexpr std::array<std::uint8_t, 1> flush_tx{command::flush_tx};
  // The order counts: the old TX_DS and MAX_RT are cleared so that polling cannot take them for
  // this packet's, and the FIFO is flushed before loading so that a payload left by a failed
  // attempt is not sent in its place.
  const std::array<SpiTransfer, 4> hop_transfers{{
      {channel, {}},
      {clear_status, {}},
      {flush_tx, {}},
      {std::span(payload_command.data(), 1 + payload.size()), {}},
  }};
  if (Status failed = bus(hop_transfers)) return *failed;
  // Kept up to date after each accepted request; the CONFIG image is not touched, so a hop does
  // not change the channel that recover() restores.
  rf_channel_ = rf_channel;

  clock_.sleep_until(clock_.now() + timing::ce_after_csn);
  if (Status failed = ce_.set(true)) return *failed;
  // Timed from when the line is known to be high: the request that raised it may take longer
  // than the pulse itself, and the chip needs CE high for 10 us from the edge.
  const Clock::time_point pulse_start = clock_.now();
  clock_.sleep_until(pulse_start + timing::ce_pulse);
  if (Status failed = ce_.set(false)) return *failed;

  // Needs image_ to be set, which prepare_to_send() guarantees for sends.
  const Clock::time_point deadline = pulse_start + transmit_deadline(*image_, payload.size());
  Clock::time_point next_poll = pulse_start + first_poll(payload.size());
  while (true) {
    clock_.sleep_until(next_poll);
    const Expected<std::uint8_t> status_byte = command(command::nop);
    if (!status_byte) return status_byte.error();
    if ((*status_byte & status_bits::tx_ds) != 0) return true;
    if ((*status_byte & status_bits::max_rt) != 0) {
      // The payload stays in the FIFO after MAX_RT; the next hop flushes it.
      return Error{ErrorCode::TransmitTimeout,
                   "no acknowledgement came after the configured retransmissions (MAX_RT)"};
    }
    // Tested after STATUS has been read, so a thread that wakes past the deadline still looks once
    // before it gives up.
    if (clock_.now() >= deadline) return false;
    // Taking the later of the two times avoids a burst of catch-up polls after a late wake-up.
    next_poll = std::max(next_poll + timing::tx_poll_every, clock_.now());
  }
}

// A chip that was reset has lost PWR_UP (and the rest of its registers).
Expected<bool> Transceiver::chip_was_reset() {
  const Expected<std::uint8_t> config = read_register(Register::Config);
  if (!config) return config.error();
  // While powered_ is true CONFIG should have PWR_UP set. Reading 0x08, say, means that the chip
  // is back at its reset values.
  return powered_ && (*config & config_bits::pwr_up) == 0;
}

// Rewrites the last good image and powers the chip up again, then resumes listening if it was
// receiving. Requires image_ to be set; its callers run after prepare_to_send() or
// start_receiving(). The count includes attempts that fail.
Status Transceiver::recover() {
  ++recoveries_;
  // Both values are copied first because configure() stores into image_ and, through power_down(),
  // clears receiving_.
  const RegisterImage image = *image_;
  const bool was_receiving = receiving_;
  if (Status failed = configure(image)) return failed;
  if (Status failed = power_up(image.config, timing::recovery_settle)) return failed;
  if (was_receiving) {
    if (Status failed = listen()) return failed;
  }
  return std::nullopt;
}

// CE high in receive mode; the chip wants a few microseconds before the next CSN frame.
Status Transceiver::listen() {
  if (Status failed = ce_.set(true)) return failed;
  receiving_ = true;
  clock_.sleep_until(clock_.now() + timing::ce_after_csn);
  return std::nullopt;
}

Status Transceiver::hop(std::span<const std::uint8_t> payload, std::uint8_t rf_channel) {
  Expected<bool> sent = transmit_once(payload, rf_channel);
  // Covers bus errors and MAX_RT, which are returned without a retry.
  if (!sent) return sent.error();
  if (*sent) return std::nullopt;
  // A thread that woke late can pass the deadline while the packet is still on the air, and no
  // register may be written until the chip is out of TX. With CE low the chip sends at most the
  // packet it has begun: wait that long, then look once more.
  clock_.sleep_until(clock_.now() + packet_time(*image_, payload.size()));
  const Expected<std::uint8_t> late = command(command::nop);
  if (!late) return late.error();
  if ((*late & status_bits::tx_ds) != 0) return std::nullopt;
  const Expected<bool> reset = chip_was_reset();
  if (!reset) return reset.error();
  if (*reset) {
    // One retry only, and only after a reset was seen. recover() rewrote all the registers, and
    // transmit_once() then sets this frame's channel and loads its payload again.
    if (Status failed = recover()) return failed;
    sent = transmit_once(payload, rf_channel);
    if (!sent) return sent.error();
    if (*sent) return std::nullopt;
  }
  return Error{ErrorCode::TransmitTimeout,
               "the transceiver did not report the transmission (TX_DS) in time: " +
                   std::string(power_advice)};
}

// Copies the payload into a single frame, so it gets the same checks and preparation as an event.
Status Transceiver::send(std::span<const std::uint8_t> payload, std::uint8_t rf_channel) {
  const Frame frame{rf_channel, std::vector<std::uint8_t>(payload.begin(), payload.end())};
  return send_event(std::span(&frame, 1));
}

// Sends the frames in order and stops at the first failure; the frames before it have already gone
// out.
Status Transceiver::send_event(std::span<const Frame> frames) {
  // All frames are checked before the first is sent, so an invalid one late in the list does not
  // leave half an event on the air.
  for (const Frame& frame : frames) {
    if (frame.payload.empty() || frame.payload.size() > max_payload) {
      return Error{ErrorCode::InvalidArg, "a payload must be 1 to 32 bytes long, not " +
                                              std::to_string(frame.payload.size())};
    }
    if (frame.rf_channel > RadioConfig::max_channel) {
      return Error{ErrorCode::InvalidArg,
                   "an RF channel must be 0 to 125, not " + std::to_string(frame.rf_channel)};
    }
  }
  if (Status failed = prepare_to_send()) return failed;
  for (const Frame& frame : frames) {
    if (Status failed = hop(frame.payload, frame.rf_channel)) return failed;
  }
  return std::nullopt;
}

// Also works while already receiving, for example to change channel, because configure() stops the
// radio first.
Status Transceiver::start_receiving(std::uint8_t rf_channel) {
  if (rf_channel > RadioConfig::max_channel) {
    return Error{ErrorCode::InvalidArg,
                 "an RF channel must be 0 to 125, not " + std::to_string(rf_channel)};
  }
  RegisterImage image = ble_receive_image();
  image.rf_ch = rf_channel;
  if (Status failed = configure(image)) return failed;
  // Configured, powered up, then CE raised: the chip starts listening only when its registers are
  // verified and its settle time is over.
  if (Status failed = power_up(image.config, timing::power_up_settle)) return failed;
  if (Status failed = listen()) return failed;
  reset_on_last_check_ = false;
  return std::nullopt;
}

// Appends to the vector and does not clear it. Payloads are found through the pipe number in
// STATUS, not the RX_DR flag, which is left as it is.
Status Transceiver::poll_received(std::vector<ReceivedPayload>& out) {
  if (!receiving_) return Error{ErrorCode::InvalidArg, "the radio is not receiving"};
  Expected<std::uint8_t> status_byte = command(command::nop);
  if (!status_byte) return status_byte.error();
  // The fixed payload width of pipe 0, at most 32 to fit the 33-byte buffers below.
  const std::uint8_t width = image_ ? image_->rx_pw[0] : static_cast<std::uint8_t>(max_payload);
  // At most the FIFO's three entries: a bus that reads zeros would otherwise name pipe 0 forever.
  for (int entry = 0; entry < 3; ++entry) {
    // The pipe number sits in bits 1 to 3. STATUS 0x40 names pipe 0, while 0x0E gives 7, the mark
    // of an empty FIFO.
    const std::optional<std::uint8_t> pipe = decode_status(*status_byte).rx_pipe;
    if (!pipe) break;
    std::array<std::uint8_t, 1 + max_payload> tx{};
    tx.fill(command::nop);
    tx[0] = command::r_rx_payload;
    std::array<std::uint8_t, 1 + max_payload> rx{};
    std::array<std::uint8_t, 1> nop_rx{};
    static constexpr std::array<std::uint8_t, 1> nop{command::nop};
    // The payload and the STATUS after it, in one request.
    const std::array<SpiTransfer, 2> transfers{{
        {std::span(tx.data(), 1U + width), std::span(rx.data(), 1U + width)},
        {nop, nop_rx},
    }};
    if (Status failed = bus(transfers)) return failed;
    ReceivedPayload& received = out.emplace_back();
    std::copy_n(rx.begin() + 1, width, received.bytes.begin());
    received.pipe = *pipe;
    received.rf_channel = rf_channel_;
    received.time = clock_.now();
    // The STATUS read after the payload describes the next entry, so the loop continues without a
    // separate command.
    status_byte = nop_rx[0];
  }
  return std::nullopt;
}

Status Transceiver::check_receiving() {
  if (!receiving_) return Error{ErrorCode::InvalidArg, "the radio is not receiving"};
  const Expected<std::uint8_t> config = read_register(Register::Config);
  if (!config) return config.error();
  // Both bits, 0x03 together, must be set. CONFIG at 0x08 or 0x02 counts as lost.
  const bool lost = (*config & (config_bits::pwr_up | config_bits::prim_rx)) !=
                    (config_bits::pwr_up | config_bits::prim_rx);
  if (!lost) {
    reset_on_last_check_ = false;
    return std::nullopt;
  }
  // A first loss is repaired below; a second at the very next check is reported instead, which
  // stops an endless cycle of repairs. One good check in between clears the mark.
  if (reset_on_last_check_) {
    return Error{ErrorCode::NoTransceiver,
                 "the transceiver lost its registers twice in a row: " + std::string(power_advice)};
  }
  reset_on_last_check_ = true;
  if (Status failed = ce_.set(false)) return failed;
  // receiving_ is still true here, and that is how recover() knows to start listening again.
  return recover();
}

Status Transceiver::stop_receiving() {
  return power_down();
}

// Joins two draws into one 64-bit seed, the first in the upper half. The other constructor takes a
// given seed, which makes the sequence of delays repeatable.
AdvertisingSchedule::AdvertisingSchedule(std::chrono::microseconds interval)
    : AdvertisingSchedule(interval, (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()) {}

AdvertisingSchedule::AdvertisingSchedule(std::chrono::microseconds interval, std::uint64_t seed)
    : interval_(interval), engine_(seed) {}

Clock::time_point AdvertisingSchedule::first(Clock::time_point now) {
  // The first event is due at once; the random delay starts with the second.
  planned_ = now;
  last_delay_ = microseconds(0);
  return planned_;
}

Clock::time_point AdvertisingSchedule::next(Clock::time_point now) {
  last_delay_ = microseconds(delay_(engine_));
  // Adds to the planned time rather than the present, so small delays in sending do not pile up.
  // With an interval of 100 ms and a drawn delay of 4 ms, an event planned at 0 is followed by one
  // at 104 ms.
  planned_ += interval_ + last_delay_;
  // Far behind (the thread was held up for a whole interval): start again from now rather than
  // sending a burst of late events.
  if (now > planned_ + interval_) planned_ = now;
  return planned_;
}

namespace {

// Sleeps until `when`, waking at least every 20 ms to look at `stop`. False when stopped.
bool sleep_unless_stopped(Clock& clock, Clock::time_point when, const std::atomic<bool>& stop) {
  constexpr std::chrono::milliseconds slice{20};
  while (true) {
    // Looked at before the time, so a stop request wins even when the deadline has already come.
    if (stop.load(std::memory_order_acquire)) return false;
    const Clock::time_point now = clock.now();
    if (now >= when) return true;
    // A wait of 50 ms is slept as 20, 20 and 10 ms.
    clock.sleep_until(std::min(when, now + slice));
  }
}

}  // namespace

Status run_advertising(Transceiver& radio, std::span<const std::vector<Frame>> frame_sets,
                       const AdvertisingOptions& options, const std::atomic<bool>& stop,
                       const AdvertisingCallbacks& callbacks) {
  if (frame_sets.empty()) return Error{ErrorCode::InvalidArg, "there are no frames to advertise"};
  if (options.interval < AdvertisingSchedule::min_interval) {
    return Error{ErrorCode::InvalidArg, "the advertising interval must be at least 20 ms"};
  }
  // Starts at 1 so that the payload length stays valid even if the sets hold no frames.
  std::size_t longest = 1;
  for (const std::vector<Frame>& frames : frame_sets) {
    for (const Frame& frame : frames) longest = std::max(longest, frame.payload.size());
  }
  // The cap comes before the narrowing cast: a length of 300 would otherwise wrap to 44. A payload
  // that is too long is then refused by send_event().
  Status result = radio.configure(
      ble_transmit_image(static_cast<std::uint8_t>(std::min(longest, max_payload))));
  if (!result) {
    AdvertisingSchedule schedule = options.seed
                                       ? AdvertisingSchedule(options.interval, *options.seed)
                                       : AdvertisingSchedule(options.interval);
    // Powered up before the first deadline is taken, so that the settle does not delay it.
    result = radio.prepare_to_send();
    Clock& clock = radio.clock();
    Clock::time_point start = schedule.first(clock.now());
    std::uint64_t events = 0;
    std::size_t next_set = 0;
    // A failed prepare_to_send() ends the loop before it starts.
    while (!result && sleep_unless_stopped(clock, start, stop)) {
      result = radio.send_event(frame_sets[next_set]);
      if (result) break;
      // The sets take turns, one per event: with three of them the order is 0, 1, 2, 0.
      next_set = (next_set + 1) % frame_sets.size();
      ++events;
      // The callback runs on this thread after a completed event, so a slow one delays the next.
      // The first count it gets is 1.
      if (callbacks.on_event) callbacks.on_event(events);
      start = schedule.next(clock.now());
    }
  }
  // Runs after a stop and after a failure alike, so the radio does not stay on. An earlier error
  // takes precedence over one from powering down.
  Status powered_down = radio.power_down();
  return result ? result : powered_down;
}

Status run_receiving(Transceiver& radio, const ReceiveOptions& options,
                     const std::atomic<bool>& stop,
                     const std::function<void(const ReceivedPayload&)>& on_payload) {
  Status result = radio.start_receiving(options.rf_channel);
  if (!result) {
    Clock& clock = radio.clock();
    std::vector<ReceivedPayload> received;
    // poll_received() appends at most three payloads, so clearing and refilling the vector needs
    // no further allocation.
    received.reserve(3);
    Clock::time_point next_poll = clock.now();
    Clock::time_point next_check = next_poll + options.check_every;
    while (sleep_unless_stopped(clock, next_poll, stop)) {
      received.clear();
      result = radio.poll_received(received);
      if (result) break;
      // Payloads are handed over before the register check, so those already read are not lost if
      // the check fails.
      for (const ReceivedPayload& payload : received) on_payload(payload);
      // Taken after the callbacks, so the time they use counts towards both the next check and the
      // next poll.
      const Clock::time_point now = clock.now();
      if (now >= next_check) {
        result = radio.check_receiving();
        if (result) break;
        next_check = now + options.check_every;
      }
      // After a slow round the next poll is due at once, and missed polls are not made up.
      next_poll = std::max(next_poll + options.poll_every, now);
    }
  }
  // Also runs when start_receiving() failed part of the way, since the chip may already be powered
  // up by then.
  Status powered_down = radio.power_down();
  return result ? result : powered_down;
}

}  // namespace zelk::radio
