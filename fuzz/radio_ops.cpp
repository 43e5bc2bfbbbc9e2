// Runs arbitrary sequences of radio record operations and, after each, compares every read with a
// plain model of the settings and checks the bits that no operation may set.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bindings/node/src/radio/config/radio_config.h"
#include "fuzz_input.h"

namespace {

using namespace zelk::radio;
using zelk::fuzz::require;

// The settings as a reader sees them, kept without any bit packing.
struct Model {
  // These defaults must equal those of a default-constructed RadioConfig, because the first check
  // runs before any operation.
  std::uint8_t channel = 76;
  std::uint8_t payload_length = 32;
  std::uint8_t address_width = 5;
  CrcLength crc = CrcLength::Bit16;
  PaLevel pa = PaLevel::Max;
  bool lna = true;
  DataRate rate = DataRate::Mbps1;
  std::uint8_t auto_ack = 0x3F;
  std::uint8_t retry_delay = 5;
  std::uint8_t retry_count = 15;
  bool dynamic_payloads = false;
  bool ack_payloads = false;
  bool ask_no_ack = false;
  bool rx_dr = true;
  bool tx_ds = true;
  bool tx_df = true;
  Address tx{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  Address pipe0{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  Address pipe1{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  // Pipes 2 to 7 own only their first address byte, kept at index pipe - 2.
  std::array<std::uint8_t, 6> pipe_lsb{0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  // Bit n stands for pipe n, so 0x02 means that only pipe 1 starts open.
  std::uint8_t open_pipes = 0x02;
};

// A short address replaces only the leading bytes and keeps the old tail; bytes past the fifth are
// ignored. Writing 01 02 over E7 E7 E7 E7 E7 gives 01 02 E7 E7 E7.
void replace_leading(Address& target, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size() && i < target.size(); ++i) target[i] = bytes[i];
}

// Pipes 2 to 7 borrow the last four bytes of pipe 1, so a new pipe 1 address shows through all of
// them. With the defaults, pipe 3 reads C4 C2 C2 C2 C2.
Address expected_rx_address(const Model& model, std::uint8_t pipe) {
  if (pipe == 0) return model.pipe0;
  Address address = model.pipe1;
  if (pipe >= 2 && pipe <= 7) address[0] = model.pipe_lsb[pipe - 2];
  return address;
}

// The config is not const because reading an address writes address_result. The limits are tested
// apart from the model, so a mistake shared by model and config still fails.
void check(RadioConfig& config, const Model& model) {
  const RadioConfig::Fields& fields = config.fields();
  require((fields.crc_irq_flags & 0x83) == 0, "crc_irq_flags bits 7, 1 and 0 stay 0");
  require((fields.radio_setup & 0x10) == 0, "radio_setup bit 4 stays 0");
  require((fields.payload_features & 0xF8) == 0, "payload_features bits 7..3 stay 0");
  require(config.channel() <= 125, "channel is at most 125");
  require(config.address_length() >= 2 && config.address_length() <= 5, "width is 2 to 5");

  require(config.channel() == model.channel, "channel");
  require(config.payload_length() == model.payload_length, "payloadLength");
  require(config.address_length() == model.address_width, "addressLength");
  require(config.crc_length() == model.crc, "crcLength");
  require(config.pa_level() == model.pa, "paLevel");
  require(config.lna_enable() == model.lna, "lnaEnable");
  require(config.data_rate() == model.rate, "dataRate");
  require(config.auto_ack() == model.auto_ack, "autoAck");
  require(config.auto_retry_delay() == model.retry_delay, "autoRetryDelay");
  require(config.auto_retry_count() == model.retry_count, "autoRetryCount");
  require(config.dynamic_payloads() == model.dynamic_payloads, "dynamicPayloads");
  require(config.ack_payloads() == model.ack_payloads, "ackPayloads");
  require(config.ask_no_ack() == model.ask_no_ack, "askNoAck");
  require(config.rx_dr() == model.rx_dr, "rxDr");
  require(config.tx_ds() == model.tx_ds, "txDs");
  require(config.tx_df() == model.tx_df, "txDf");
  // Pipes 8 and 9 have no bit in the mask and must read as closed.
  for (std::uint8_t pipe = 0; pipe < 10; ++pipe) {
    const bool open = pipe <= 7 && ((model.open_pipes >> pipe) & 1) != 0;
    require(config.is_rx_pipe_enabled(pipe) == open, "isRxPipeEnabled");
  }

  // Reads change only the address they go through.
  const RadioConfig::Fields before = fields;
  require(config.tx_address() == model.tx, "txAddress");
  for (std::uint8_t pipe = 0; pipe <= 7; ++pipe) {
    require(config.get_rx_address(pipe) == expected_rx_address(model, pipe), "getRxAddress");
  }
  // The first byte is not compared, since the model holds no value for a pipe above 7.
  const Address beyond = config.get_rx_address(8);
  require(std::equal(beyond.begin() + 1, beyond.end(), model.pipe1.begin() + 1),
          "a pipe above 7 reads pipe 1's last four bytes");
  // Only address_result is put back before comparing, so a read that touches another field fails
  // the whole-struct comparison.
  RadioConfig::Fields after = config.fields();
  after.address_result = before.address_result;
  require(after == before, "reads change nothing but the address they go through");
}

// Makes the same change to the config and the model, with the model doing its own clamping and
// side effects. A new setting needs both halves, or the next check aborts. Bytes missing at the
// end of the input read as 0, so a cut-off operation still runs.
void apply(std::uint8_t operation, zelk::fuzz::Input& input, RadioConfig& config, Model& model) {
  const std::uint8_t value = input.byte();
  const bool flag = (value & 1) != 0;
  // Remainders 0 to 18 have their own case and 19 falls to the default, so an operation byte of 39
  // loads the BLE settings.
  switch (operation % 20) {
    case 0:
      config.set_channel(value);
      model.channel = std::min<std::uint8_t>(value, 125);
      break;
    case 1:
      config.set_payload_length(value);
      // Stored without a limit: the record keeps lengths above 32, and register_image is what
      // refuses them.
      model.payload_length = value;
      break;
    case 2:
      config.set_address_length(value);
      // A value of 0 becomes 2 and 9 becomes 5.
      model.address_width = std::clamp<std::uint8_t>(value, 2, 5);
      break;
    case 3:
      model.crc = static_cast<CrcLength>(value % 3);
      config.set_crc_length(model.crc);
      break;
    case 4:
      model.pa = static_cast<PaLevel>(value % 4);
      config.set_pa_level(model.pa);
      break;
    case 5:
      config.set_lna_enable(flag);
      model.lna = flag;
      break;
    case 6:
      model.rate = static_cast<DataRate>(value % 3);
      config.set_data_rate(model.rate);
      break;
    case 7:
      config.set_auto_ack(value);
      // The link with ack payloads runs one way: clearing these bits leaves ack_payloads as it
      // was.
      model.auto_ack = value;
      break;
    case 8: {
      const std::uint8_t count = input.byte();
      config.set_auto_retries(value, count);
      model.retry_delay = std::min<std::uint8_t>(value, 15);
      model.retry_count = std::min<std::uint8_t>(count, 15);
      break;
    }
    case 9:
      config.set_dynamic_payloads(flag);
      model.dynamic_payloads = flag;
      // Ack payloads cannot stay on without dynamic payloads. Turning dynamic payloads on does not
      // bring them back.
      if (!flag) model.ack_payloads = false;
      break;
    case 10:
      config.set_ack_payloads(flag);
      model.ack_payloads = flag;
      // Turning ack payloads on pulls in dynamic payloads and all eight acknowledgement bits.
      // Turning them off undoes neither, so on and then off leaves dynamic_payloads true and
      // auto_ack 0xFF.
      if (flag) {
        model.dynamic_payloads = true;
        model.auto_ack = 0xFF;
      }
      break;
    case 11:
      config.set_ask_no_ack(flag);
      model.ask_no_ack = flag;
      break;
    case 12:
      config.set_rx_dr(flag);
      model.rx_dr = flag;
      break;
    case 13:
      config.set_tx_ds(flag);
      model.tx_ds = flag;
      break;
    case 14:
      config.set_tx_df(flag);
      model.tx_df = flag;
      break;
    case 15: {
      // Lengths 0 to 7 cover an empty, a partial, a full and an overlong address.
      const auto address = input.bytes(value % 8);
      config.set_tx_address(address);
      replace_leading(model.tx, address);
      break;
    }
    case 16: {
      const std::uint8_t pipe = value % 10;
      const auto address = input.bytes(input.byte() % 8);
      config.set_rx_address(pipe, address);
      // A pipe above 7 or an empty address must change nothing, not even open the pipe.
      if (pipe > 7 || address.empty()) break;
      // Setting an address also opens the pipe.
      model.open_pipes = static_cast<std::uint8_t>(model.open_pipes | (1U << pipe));
      if (pipe == 0) replace_leading(model.pipe0, address);
      if (pipe == 1) replace_leading(model.pipe1, address);
      // Only the first byte counts for these pipes; the rest of the address is ignored.
      if (pipe >= 2) model.pipe_lsb[pipe - 2] = address[0];
      break;
    }
    case 17: {
      const std::uint8_t pipe = value % 10;
      config.close_rx_pipe(pipe);
      // Closing clears the open bit alone: the address stays and must still read back.
      if (pipe <= 7) model.open_pipes = static_cast<std::uint8_t>(model.open_pipes & ~(1U << pipe));
      break;
    }
    case 18:
      config.close_rx_pipe(value);  // any pipe number, 8 to 255 included
      // The guard also keeps the shift defined, as value can be up to 255 and shifting a 32-bit
      // number by 32 or more is undefined.
      if (value <= 7)
        model.open_pipes = static_cast<std::uint8_t>(model.open_pipes & ~(1U << value));
      break;
    default:
      config = ble_config();
      // Members left out take the defaults of Model, so the payload length returns to 32 and only
      // pipe 1 is open, whatever earlier operations did.
      model = Model{.channel = 2,
                    .address_width = 4,
                    .crc = CrcLength::Disabled,
                    .auto_ack = 0,
                    .retry_delay = 0,
                    .retry_count = 0,
                    .tx = {0x71, 0x91, 0x7D, 0x6B, 0xE7},
                    .pipe1 = {0x71, 0x91, 0x7D, 0x6B, 0xC2}};
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelk::fuzz::Input input(data, size);
  RadioConfig config;
  Model model;
  check(config, model);
  // Each pass takes at least the operation byte, so the loop ends.
  while (!input.empty()) {
    apply(input.byte(), input, config, model);
    check(config, model);
  }
  return 0;
}
