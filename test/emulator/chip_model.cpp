/*
 * Simulates a packet radio chip as a state machine driven by the times its caller passes in. A CSN
 * frame, a CE edge or a reset first has advance() replay what fell due since the last call, in
 * time order, and only then applies its own change. Frames and CE edges end in settle_state(),
 * which derives the next state from PWR_UP, CE, PRIM_RX and the TX FIFO. Transmissions and
 * received frames meet the SPI side in the two FIFOs and the interrupt bits of status_, and what
 * happens is reported to the sink during the call.
 */
#include "test/emulator/chip_model.h"

#include <algorithm>
#include <utility>

namespace zelk::emulator {

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Register addresses.
constexpr std::uint8_t kConfig = 0x00;
constexpr std::uint8_t kEnAa = 0x01;
constexpr std::uint8_t kEnRxAddr = 0x02;
constexpr std::uint8_t kSetupAw = 0x03;
constexpr std::uint8_t kSetupRetr = 0x04;
constexpr std::uint8_t kRfCh = 0x05;
constexpr std::uint8_t kRfSetup = 0x06;
constexpr std::uint8_t kStatus = 0x07;
constexpr std::uint8_t kObserveTx = 0x08;
constexpr std::uint8_t kRxAddrP0 = 0x0A;
constexpr std::uint8_t kRxAddrP1 = 0x0B;
constexpr std::uint8_t kRxAddrP2 = 0x0C;
constexpr std::uint8_t kRxAddrP5 = 0x0F;
constexpr std::uint8_t kTxAddr = 0x10;
constexpr std::uint8_t kRxPwP0 = 0x11;
constexpr std::uint8_t kRxPwP5 = 0x16;
constexpr std::uint8_t kFifoStatus = 0x17;
constexpr std::uint8_t kFirstTestRegister = 0x18;
constexpr std::uint8_t kLastTestRegister = 0x1B;
constexpr std::uint8_t kDynpd = 0x1C;
constexpr std::uint8_t kFeature = 0x1D;

// CONFIG bits.
constexpr std::uint8_t kEnCrc = 0x08;
constexpr std::uint8_t kCrco = 0x04;
constexpr std::uint8_t kPwrUp = 0x02;
constexpr std::uint8_t kPrimRx = 0x01;
// STATUS bits.
constexpr std::uint8_t kRxDr = 0x40;
constexpr std::uint8_t kTxDs = 0x20;
constexpr std::uint8_t kMaxRt = 0x10;
constexpr std::uint8_t kInterruptBits = kRxDr | kTxDs | kMaxRt;
// RF_SETUP bits.
constexpr std::uint8_t kRfDrLow = 0x20;
constexpr std::uint8_t kRfDrHigh = 0x08;
// FEATURE bits.
constexpr std::uint8_t kEnDpl = 0x04;
constexpr std::uint8_t kEnAckPay = 0x02;
constexpr std::uint8_t kEnDynAck = 0x01;

// Commands.
constexpr std::uint8_t kWRegister = 0x20;
constexpr std::uint8_t kRegisterMask = 0x1F;
constexpr std::uint8_t kRRxPlWid = 0x60;
constexpr std::uint8_t kRRxPayload = 0x61;
constexpr std::uint8_t kWTxPayload = 0xA0;
constexpr std::uint8_t kWAckPayload = 0xA8;
constexpr std::uint8_t kWTxPayloadNoAck = 0xB0;
constexpr std::uint8_t kFlushTx = 0xE1;
constexpr std::uint8_t kFlushRx = 0xE2;
constexpr std::uint8_t kReuseTxPl = 0xE3;
constexpr std::uint8_t kActivate = 0x50;
constexpr std::uint8_t kActivateKey = 0x73;

constexpr std::size_t kMaxAddressWidth = 5;
constexpr std::uint8_t kRxFifoEmpty = 0x07;  // RX_P_NO when there is nothing to read
constexpr std::uint8_t kMaxLostCount = 0x0F;

// The bits of each single-byte register that a write changes.
std::uint8_t writable_bits(std::uint8_t address, ChipKind kind) {
  switch (address) {
    case kConfig:
      return 0x7F;
    case kEnAa:
    case kEnRxAddr:
    case kDynpd:
      return 0x3F;
    case kSetupAw:
      return 0x03;
    case kRfCh:
      return 0x7F;
    case kRfSetup:
      // The older generation has neither CONT_WAVE nor RF_DR_LOW.
      return kind == ChipKind::classic ? 0x1F : 0xBF;
    case kFeature:
      return 0x07;
    default:
      break;
  }
  if (address >= kRxPwP0 && address <= kRxPwP5) return 0x3F;
  if (address == kSetupRetr || (address >= kRxAddrP2 && address <= kRxAddrP5)) return 0xFF;
  // Zero tells write_register() to drop the write, as for OBSERVE_TX and FIFO_STATUS. STATUS and
  // the multi-byte addresses also end here, but write_register() handles them before it asks for a
  // mask.
  return 0x00;
}

// Maps the three registers that hold a full address to their index in addresses_. RX_ADDR_P2 to P5
// give nullopt because they are single bytes kept in regs_.
std::optional<std::size_t> address_slot(std::uint8_t address) {
  switch (address) {
    case kRxAddrP0:
      return 0;
    case kRxAddrP1:
      return 1;
    case kTxAddr:
      return 2;
    default:
      return std::nullopt;
  }
}

std::string hex_byte(std::uint8_t value) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  return {'0', 'x', digits[value >> 4], digits[value & 0x0F]};
}

// The cast truncates, so a span of 9.9 us prints as "9 us".
std::string microseconds(nanoseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(span).count()) +
         " us";
}

}  // namespace

std::optional<ChipKind> parse_chip_kind(std::string_view name) {
  if (name == "plus") return ChipKind::plus;
  if (name == "classic") return ChipKind::classic;
  if (name == "zeros") return ChipKind::zeros;
  if (name == "ones") return ChipKind::ones;
  return std::nullopt;
}

std::string_view state_name(ChipState state) {
  switch (state) {
    case ChipState::power_down:
      return "power-down";
    case ChipState::standby_1:
      return "standby-I";
    case ChipState::standby_2:
      return "standby-II";
    case ChipState::tx:
      return "tx";
    case ChipState::rx:
      return "rx";
  }
  return "unknown";
}

ChipModel::ChipModel(ChipKind kind, EventSink sink) : kind_(kind), sink_(std::move(sink)) {
  load_reset_values();
}

// Leaves ce_, state_, now_, first_rx_ and the queued air frames alone: the CE pin and the air are
// outside the chip, and reset() changes the state itself so that the sink hears of it.
void ChipModel::load_reset_values() {
  regs_.fill(0);
  regs_[kConfig] = 0x08;
  regs_[kEnAa] = 0x3F;
  regs_[kEnRxAddr] = 0x03;
  regs_[kSetupAw] = 0x03;
  regs_[kSetupRetr] = 0x03;
  regs_[kRfCh] = 0x02;
  regs_[kRfSetup] = kind_ == ChipKind::classic ? 0x0F : 0x0E;
  addresses_[0].fill(0xE7);
  addresses_[1].fill(0xC2);
  addresses_[2].fill(0xE7);
  regs_[kRxAddrP2] = 0xC3;
  regs_[kRxAddrP2 + 1] = 0xC4;
  regs_[kRxAddrP2 + 2] = 0xC5;
  regs_[kRxAddrP5] = 0xC6;
  status_ = 0;
  activated_ = false;
  reuse_tx_ = false;
  attempts_ = 0;
  tx_fifo_.clear();
  rx_fifo_.clear();
  transmission_.reset();
}

bool ChipModel::features_active() const {
  return kind_ == ChipKind::plus || activated_;
}

bool ChipModel::powered() const {
  return (regs_[kConfig] & kPwrUp) != 0;
}

bool ChipModel::prim_rx() const {
  return (regs_[kConfig] & kPrimRx) != 0;
}

std::size_t ChipModel::address_width() const {
  // 00 is illegal; the chip then behaves as if the address were two bytes.
  return std::size_t{regs_[kSetupAw] & 0x03U} + 2;
}

// Time for eight bits at the selected rate: 32 us at 250 kbps, 4 us at 2 Mbps, 8 us at 1 Mbps.
// RF_DR_LOW is tested first, so it wins when both bits are set.
std::chrono::nanoseconds ChipModel::byte_time() const {
  if ((regs_[kRfSetup] & kRfDrLow) != 0) return 32us;
  if ((regs_[kRfSetup] & kRfDrHigh) != 0) return 4us;
  return 8us;
}

std::size_t ChipModel::crc_bytes() const {
  // Auto-acknowledgement on any pipe forces the CRC on.
  const bool crc = (regs_[kConfig] & kEnCrc) != 0 || regs_[kEnAa] != 0;
  if (!crc) return 0;
  return (regs_[kConfig] & kCrco) != 0 ? 2 : 1;
}

// Only pipe 0 matters, since a sender hears its acknowledgement there. The answer is about the
// packet at the head of the FIFO, and an empty FIFO gives false.
bool ChipModel::expects_ack() const {
  return (regs_[kEnAa] & 0x01) != 0 && !tx_fifo_.empty() && !tx_fifo_.front().no_ack;
}

// Combines the stored interrupt bits with the live FIFO state, so the low four bits can't go
// stale. After a reset the RX FIFO is empty and the TX FIFO has room: 0x07 << 1 gives 0x0E.
std::uint8_t ChipModel::status() const {
  const std::uint8_t pipe = rx_fifo_.empty() ? kRxFifoEmpty : rx_fifo_.front().pipe;
  const std::uint8_t tx_full = tx_fifo_.size() >= fifo_depth ? 1 : 0;
  return static_cast<std::uint8_t>(status_ | (pipe << 1) | tx_full);
}

// The mask keeps the index inside regs_, and each path returns at least one byte, which
// register_value() relies on. STATUS and FIFO_STATUS are computed on each read. DYNPD and FEATURE
// read 0 while the features are inactive, though regs_ still holds their values.
std::vector<std::uint8_t> ChipModel::register_bytes(std::uint8_t address) const {
  address &= kRegisterMask;
  if (const auto slot = address_slot(address)) {
    const auto& bytes = addresses_[*slot];
    const auto width = std::min(address_width(), kMaxAddressWidth);
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(width)};
  }
  switch (address) {
    case kStatus:
      return {status()};
    case kFifoStatus: {
      std::uint8_t value = 0;
      if (reuse_tx_) value |= 0x40;
      if (tx_fifo_.size() >= fifo_depth) value |= 0x20;
      if (tx_fifo_.empty()) value |= 0x10;
      if (rx_fifo_.size() >= fifo_depth) value |= 0x02;
      if (rx_fifo_.empty()) value |= 0x01;
      return {value};
    }
    case kDynpd:
    case kFeature:
      return {features_active() ? regs_[address] : std::uint8_t{0}};
    default:
      return {regs_[address]};
  }
}

// The sink runs inside the call that caused the event, at times before that call has finished its
// changes; set_ce(), for one, reports violations before settle_state() runs.
void ChipModel::emit(const ChipEvent& event) const {
  if (sink_) sink_(event);
}

void ChipModel::violation(std::string_view name, std::string detail, time_point at) {
  ChipEvent event;
  event.kind = ChipEvent::Kind::violation;
  event.time = at;
  event.rule = std::string(name);
  event.detail = std::move(detail);
  emit(event);
}

void ChipModel::enter(ChipState next, time_point at) {
  // Staying in a state is not an event. For TX it also means that packets sent back to back share
  // one tx_entered_, so the 4 ms limit covers the whole stay and not a single packet.
  if (next == state_) return;
  if (next == ChipState::tx) {
    tx_entered_ = at;
    tx_too_long_flagged_ = false;
  }
  state_ = next;
  ChipEvent event;
  event.kind = ChipEvent::Kind::state;
  event.time = at;
  event.state = next;
  emit(event);
}

// Needs a packet in the TX FIFO, because the length is taken from its head; both callers check
// this. The retransmit count in the low half of OBSERVE_TX is cleared only for a packet's first
// attempt.
void ChipModel::start_transmission(time_point at) {
  if (!tx_fifo_.empty() && attempts_ == 0) regs_[kObserveTx] &= 0xF0;
  Transmission sending;
  // The PLL locks before every packet.
  sending.air_start = at + timing::mode_settle;
  // Preamble, address, payload and CRC. With the reset values a 32-byte payload makes 1 + 5 + 32 +
  // 1 = 39 bytes, or 156 us at 4 us each. It is on the air from 130 to 286 us after the start, and
  // the 250 us retry delay puts `done` at 536 us.
  const auto bytes = 1 + address_width() + tx_fifo_.front().payload.size() + crc_bytes();
  sending.air_end = sending.air_start + byte_time() * static_cast<std::int64_t>(bytes);
  const auto retry_delay = 250us * ((regs_[kSetupRetr] >> 4) + 1);
  sending.done = expects_ack() ? sending.air_end + retry_delay : sending.air_end;
  transmission_ = sending;
  enter(ChipState::tx, at);
}

// Runs twice for each attempt: at air_start to report the packet, then at `done` to settle the
// outcome. The `logged` flag tells the two apart, and advance() uses it to choose which time to
// wait for.
void ChipModel::step_transmission(time_point at) {
  Transmission& sending = *transmission_;
  if (!sending.logged) {
    sending.logged = true;
    if (tx_fifo_.empty()) return;  // flushed while waiting for the PLL: nothing goes out
    ChipEvent event;
    event.kind = ChipEvent::Kind::tx;
    event.time = at;
    event.rf_channel = regs_[kRfCh];
    const auto address = register_bytes(kTxAddr);
    event.address.assign(address.begin(), address.end());
    event.payload = tx_fifo_.front().payload;
    emit(event);
    return;
  }
  // A flush during the transmission took the packet away, so the chip leaves TX without raising
  // TX_DS or MAX_RT.
  if (tx_fifo_.empty()) {
    transmission_.reset();
    enter(ce_ ? ChipState::standby_2 : ChipState::standby_1, at);
    return;
  }
  if (expects_ack()) {
    // Nobody acknowledges: retransmit as SETUP_RETR says, then give up with MAX_RT.
    const unsigned retries = regs_[kSetupRetr] & 0x0FU;
    // With SETUP_RETR at 0x03 there are three retries after the first attempt. For the 39-byte
    // packet above each takes 156 + 250 = 406 us, so `done` falls at 536, 942 and 1348 us, and
    // MAX_RT comes at 1754 us.
    if (attempts_ < retries) {
      ++attempts_;
      regs_[kObserveTx] = static_cast<std::uint8_t>((regs_[kObserveTx] & 0xF0) | attempts_);
      const auto air_time = sending.air_end - sending.air_start;
      const auto retry_delay = sending.done - sending.air_end;
      sending.air_start = sending.done;
      sending.air_end = sending.air_start + air_time;
      sending.done = sending.air_end + retry_delay;
      // Makes the next step report the retransmission as a packet of its own at the new air_start.
      sending.logged = false;
      return;
    }
    // The packet stays in the FIFO. settle_state() sends nothing more until the driver clears
    // MAX_RT; if CE is still high then, the same packet goes out again. The lost count in the high
    // half of OBSERVE_TX stops at 15 instead of wrapping.
    status_ |= kMaxRt;
    const unsigned lost = std::min<unsigned>((regs_[kObserveTx] >> 4) + 1U, kMaxLostCount);
    regs_[kObserveTx] = static_cast<std::uint8_t>((lost << 4) | (regs_[kObserveTx] & 0x0F));
    attempts_ = 0;
    transmission_.reset();
    enter(ce_ ? ChipState::standby_2 : ChipState::standby_1, at);
    return;
  }
  status_ |= kTxDs;
  // With reuse on, the packet stays at the head, so holding CE high sends it again and again.
  if (!reuse_tx_) tx_fifo_.pop_front();
  attempts_ = 0;
  transmission_.reset();
  // CE held high keeps sending while the FIFO has packets.
  if (ce_ && !tx_fifo_.empty()) {
    start_transmission(at);
  } else {
    enter(ce_ ? ChipState::standby_2 : ChipState::standby_1, at);
  }
}

// Models pipe 0 only. A frame that comes before the receiver has settled, on another channel or
// with pipe 0 disabled leaves no event, as the chip never heard it.
void ChipModel::receive(const AirFrame& frame) {
  if (state_ != ChipState::rx || frame.at < listening_from_ || frame.rf_channel != regs_[kRfCh] ||
      (regs_[kEnRxAddr] & 0x01) == 0) {
    return;
  }
  const bool dynamic =
      features_active() && (regs_[kFeature] & kEnDpl) != 0 && (regs_[kDynpd] & 0x01) != 0;
  // A fixed width cuts or pads the frame: with RX_PW_P0 at 8, a 20-byte frame keeps its first 8
  // bytes and a 5-byte frame gets three zeros. A width of 0 drops the frame without an event.
  const std::size_t width = dynamic ? std::min(frame.payload.size(), max_payload)
                                    : std::min<std::size_t>(regs_[kRxPwP0], max_payload);
  if (width == 0) return;
  if (rx_fifo_.size() >= fifo_depth) {
    ChipEvent event;
    event.kind = ChipEvent::Kind::lost;
    event.time = frame.at;
    event.rf_channel = frame.rf_channel;
    event.rule = "fifo-full";
    emit(event);
    return;
  }
  RxFrame stored;
  stored.payload.assign(width, 0);
  std::copy_n(frame.payload.begin(), std::min(width, frame.payload.size()), stored.payload.begin());
  ChipEvent event;
  event.kind = ChipEvent::Kind::rx;
  event.time = frame.at;
  event.rf_channel = frame.rf_channel;
  // Copied before `stored` is moved into the FIFO; after the move the event would have no payload
  // to report.
  event.payload = stored.payload;
  rx_fifo_.push_back(std::move(stored));
  status_ |= kRxDr;
  emit(event);
}

// Handles one due event per turn and then looks again, since an event can schedule another, such
// as a retry. now_ moves to the time of each event, so its effects are stamped with when they
// happened and not with when the caller asked.
void ChipModel::advance(time_point now) {
  if (kind_ == ChipKind::zeros || kind_ == ChipKind::ones) return;
  enum class Next { none, transmission, tx_limit, air };
  while (true) {
    Next next = Next::none;
    time_point when = now;
    const auto consider = [&](Next which, time_point at) {
      // Picks the earliest time not after `now`; on a tie the first one considered stays. A
      // transmission that ends exactly at the 4 ms limit is therefore finished first, and if the
      // chip leaves TX with it no violation is raised.
      if (at <= when && (next == Next::none || at < when)) {
        next = which;
        when = at;
      }
    };
    if (transmission_) {
      consider(Next::transmission,
               transmission_->logged ? transmission_->done : transmission_->air_start);
    }
    if (state_ == ChipState::tx && !tx_too_long_flagged_) {
      consider(Next::tx_limit, tx_entered_ + timing::max_tx_time);
    }
    if (!air_.empty()) consider(Next::air, air_.front().at);
    if (next == Next::none) break;
    // An air frame may be queued for a time already past, and the clock must not run backwards for
    // it.
    now_ = std::max(now_, when);
    switch (next) {
      case Next::transmission:
        step_transmission(now_);
        break;
      case Next::tx_limit:
        // Limits the violation to one per stay in TX. It also lets the loop end: without the flag
        // the limit would stay due and be picked forever.
        tx_too_long_flagged_ = true;
        violation(rule::tx_too_long, "the chip stayed in TX for more than 4 ms", now_);
        break;
      case Next::air: {
        const AirFrame frame = std::move(air_.front());
        air_.erase(air_.begin());
        receive(frame);
        break;
      }
      case Next::none:
        break;
    }
  }
  now_ = std::max(now_, now);
}

// The order of the tests is the priority: power first, then a packet under way, then CE, then the
// direction. Repeating the call with nothing changed does no harm in RX or standby, which matters
// because it follows each SPI frame.
void ChipModel::settle_state(time_point at) {
  if (!powered()) {
    transmission_.reset();
    enter(ChipState::power_down, at);
    return;
  }
  // CE falling in mid-packet does not cut it off; step_transmission() looks at CE when the packet
  // is done.
  if (transmission_) return;  // the packet under way decides what comes next
  if (!ce_) {
    enter(ChipState::standby_1, at);
    return;
  }
  if (prim_rx()) {
    // An SPI frame during RX also gets here, and must not restart the 130 us settling time.
    if (state_ != ChipState::rx) {
      listening_from_ = at + timing::mode_settle;
      // The first entry into RX fixes the origin for frames scheduled relative to it, and a reset
      // does not move it. A frame set for 100 us after that entry is still missed, because
      // listening starts at 130 us.
      if (!first_rx_) {
        first_rx_ = at;
        for (auto& pending : pending_air_) {
          air_frame(at + pending.after, pending.rf_channel, std::move(pending.payload));
        }
        pending_air_.clear();
      }
      enter(ChipState::rx, at);
    }
    return;
  }
  if (!tx_fifo_.empty() && (status_ & kMaxRt) == 0) {
    // Lets set_ce() judge the pulse length only for pulses that began a transmission; a short
    // pulse with nothing to send breaks no rule.
    sent_in_pulse_ = true;
    start_transmission(at);
    return;
  }
  enter(ChipState::standby_2, at);
}

void ChipModel::set_ce(bool high, time_point at) {
  advance(at);
  // If `at` lies before the model's clock, the edge counts as happening now, which keeps the spans
  // measured below from going negative.
  at = now_;
  if (high == ce_) return;
  ce_ = high;
  if (high) {
    ce_rose_ = at;
    sent_in_pulse_ = false;
    if (powered() && at - powered_up_at_ < timing::power_up_settle) {
      violation(rule::power_up_settle,
                "CE rose " + microseconds(at - powered_up_at_) +
                    " after PWR_UP; the chip needs 1500 us to settle",
                at);
    }
  } else if (sent_in_pulse_ && at - ce_rose_ < timing::min_ce_pulse) {
    violation(rule::ce_pulse_short,
              "CE was high for " + microseconds(at - ce_rose_) + "; a transmission needs 10 us",
              at);
  }
  // With no chip on the bus the pin level is still recorded, but there is no state to change.
  if (kind_ == ChipKind::zeros || kind_ == ChipKind::ones) return;
  settle_state(at);
}

void ChipModel::reset(time_point at) {
  advance(at);
  if (kind_ == ChipKind::zeros || kind_ == ChipKind::ones) return;
  // Also drops the transmission under way and empties the FIFOs. The CE level survives, so a later
  // PWR_UP write with CE still high is reported as a violation.
  load_reset_values();
  ChipEvent event;
  event.kind = ChipEvent::Kind::reset;
  event.time = now_;
  emit(event);
  enter(ChipState::power_down, now_);
}

void ChipModel::air_frame(time_point at, std::uint8_t rf_channel,
                          std::vector<std::uint8_t> payload) {
  // Using <= places a new frame after those with the same time, so simultaneous frames arrive in
  // the order they were added.
  const auto later = [](const AirFrame& frame, time_point when) { return frame.at <= when; };
  const auto place = std::lower_bound(air_.begin(), air_.end(), at, later);
  air_.insert(place, AirFrame{at, rf_channel, std::move(payload)});
}

void ChipModel::air_frame_after_first_rx(std::chrono::nanoseconds after, std::uint8_t rf_channel,
                                         std::vector<std::uint8_t> payload) {
  if (first_rx_) {
    air_frame(*first_rx_ + after, rf_channel, std::move(payload));
  } else {
    pending_air_.push_back(PendingAirFrame{after, rf_channel, std::move(payload)});
  }
}

std::vector<std::uint8_t> ChipModel::transfer(std::span<const std::uint8_t> mosi, time_point at) {
  std::vector<std::uint8_t> miso(mosi.size());
  transfer(mosi, miso, at);
  return miso;
}

void ChipModel::transfer(std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso,
                         time_point at) {
  if (kind_ == ChipKind::zeros || kind_ == ChipKind::ones) {
    std::fill(miso.begin(), miso.end(), kind_ == ChipKind::ones ? 0xFF : 0x00);
    return;
  }
  advance(at);
  at = now_;
  // Bytes that the command does not fill read as zero: reading a one-byte register with four data
  // bytes returns its value and three zeros.
  std::fill(miso.begin(), miso.end(), 0);
  if (mosi.empty()) return;
  if (ce_ && at - ce_rose_ < timing::ce_to_csn) {
    violation(rule::csn_after_ce,
              "CSN fell " + microseconds(at - ce_rose_) + " after CE rose; the chip needs 4 us",
              at);
  }
  // Taken before the command runs, so a frame that clears an interrupt bit or reads the last
  // payload still shows the status from before it.
  if (!miso.empty()) miso[0] = status();
  run_command(mosi, miso, at);
  settle_state(at);
}

// Needs at least the command byte, which transfer() ensures. `out` leaves out the STATUS byte, and
// read_out() copies no more than the caller clocked, so a short read is cut off.
void ChipModel::run_command(std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso,
                            time_point at) {
  const std::uint8_t command = mosi[0];
  const auto data = mosi.subspan(1);
  const auto out = miso.empty() ? miso : miso.subspan(1);
  const auto read_out = [&](std::span<const std::uint8_t> bytes) {
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  };
  if (command <= kRegisterMask) {
    read_out(register_bytes(command));
    return;
  }
  // Commands 0x20 to 0x3F carry the register in their low five bits: 0x25 writes register 0x05.
  if (command < kWRegister + 0x20) {
    write_register(command & kRegisterMask, data, at);
    return;
  }
  switch (command) {
    case kRRxPayload:
      if (!rx_fifo_.empty()) {
        read_out(rx_fifo_.front().payload);
        // The frame is removed even when fewer bytes were clocked than it holds; the rest is lost.
        // RX_DR stays set until the driver clears it through STATUS.
        rx_fifo_.pop_front();
      }
      return;
    case kRRxPlWid:
      if (features_active() && !rx_fifo_.empty() && !out.empty()) {
        out[0] = static_cast<std::uint8_t>(rx_fifo_.front().payload.size());
      }
      return;
    case kWTxPayload:
      push_tx(data, false, at);
      return;
    case kWTxPayloadNoAck:
      if (features_active() && (regs_[kFeature] & kEnDynAck) != 0) push_tx(data, true, at);
      return;
    case kFlushTx:
      tx_fifo_.clear();
      reuse_tx_ = false;
      attempts_ = 0;
      return;
    case kFlushRx:
      rx_fifo_.clear();
      return;
    case kReuseTxPl:
      reuse_tx_ = true;
      return;
    case kActivate:
      if (kind_ == ChipKind::classic && !data.empty() && data[0] == kActivateKey) {
        // A toggle: sending the command a second time turns the features off again, while FEATURE
        // and DYNPD keep their stored values.
        activated_ = !activated_;
      }
      return;
    default:
      break;
  }
  // One command for each of the six pipes, 0xA8 to 0xAD. The pipe number is not kept, and the
  // payload joins the same TX FIFO as ordinary packets.
  if (command >= kWAckPayload && command <= kWAckPayload + 5) {
    if (features_active() && (regs_[kFeature] & kEnAckPay) != 0) push_tx(data, false, at);
  }
}

void ChipModel::write_register(std::uint8_t address, std::span<const std::uint8_t> data,
                               time_point at) {
  if (data.empty()) return;
  // Tested before the register is looked at, so it covers STATUS too: a write to clear interrupt
  // bits in TX or RX has no effect.
  if (state_ == ChipState::tx || state_ == ChipState::rx) {
    violation(rule::write_while_active,
              "W_REGISTER " + hex_byte(address) + " while in " + std::string(state_name(state_)) +
                  "; the chip ignores it",
              at);
    return;
  }
  if (address >= kFirstTestRegister && address <= kLastTestRegister) {
    violation(rule::test_register,
              "W_REGISTER to test register " + hex_byte(address) + ", which is never written", at);
    return;
  }
  if (const auto slot = address_slot(address)) {
    auto& bytes = addresses_[*slot];
    // Bytes arrive lowest first, so a short write replaces the low bytes and keeps the others;
    // bytes past the fifth are ignored.
    std::copy_n(data.begin(), std::min(data.size(), bytes.size()), bytes.begin());
    return;
  }
  if (address == kStatus) {
    // Writing a 1 clears a bit and writing a 0 keeps it: 0x60 with 0x40 written leaves 0x20.
    status_ &= static_cast<std::uint8_t>(~(data[0] & kInterruptBits));
    return;
  }
  if ((address == kDynpd || address == kFeature) && !features_active()) return;
  const std::uint8_t mask = writable_bits(address, kind_);
  if (mask == 0) return;
  // Read before the register changes, so that only a switch from off to on restarts the power-up
  // time; rewriting CONFIG with PWR_UP still set does not.
  const bool was_powered = powered();
  regs_[address] = static_cast<std::uint8_t>((regs_[address] & ~mask) | (data[0] & mask));
  if (address == kConfig && !was_powered && powered()) {
    powered_up_at_ = at;
    if (ce_) {
      violation(rule::power_up_settle,
                "PWR_UP set with CE already high; the chip needs 1500 us to settle", at);
    }
  }
  // Writing RF_CH starts the lost-packet count anew.
  if (address == kRfCh) regs_[kObserveTx] &= 0x0F;
}

void ChipModel::push_tx(std::span<const std::uint8_t> data, bool no_ack, time_point at) {
  if (data.empty()) return;
  // Checked before the length, so an overlong payload for a full FIFO reports one violation, not
  // two, and leaves the reuse setting as it was.
  if (tx_fifo_.size() >= fifo_depth) {
    violation(rule::tx_fifo_full, "a payload written into the full TX FIFO was dropped", at);
    return;
  }
  if (data.size() > max_payload) {
    violation(rule::payload_too_long,
              "a payload of " + std::to_string(data.size()) + " bytes; the chip keeps 32", at);
    data = data.first(max_payload);
  }
  // A newly stored payload ends reuse, so packets leave the FIFO again once they are sent.
  reuse_tx_ = false;
  tx_fifo_.push_back(TxPacket{{data.begin(), data.end()}, no_ack});
}

}  // namespace zelk::emulator
