// Figures for the transceiver's protocol over the real monotonic clock, with the chip model in
// process standing in for the chip: bus requests and CE edges per channel hop, where a hop's time
// goes, CPU time per advertising event, the advertising loop's spacing error against interval +
// advDelay, and CPU time per received payload. Prints figures; asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <span>
#include <vector>

#include "radio/chip/registers.h"
#include "radio/chip/transceiver.h"
#include "radio/linux/monotonic_clock.h"
#include "test/emulator/chip_model.h"

namespace {

using namespace zelk::radio;
using std::chrono::duration;
using std::chrono::nanoseconds;

double thread_cpu_us() {
  timespec value{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &value);
  return static_cast<double>(value.tv_sec) * 1e6 + static_cast<double>(value.tv_nsec) / 1e3;
}

double micros(nanoseconds span) {
  return duration<double, std::micro>(span).count();
}

// The chip model, and what the protocol asks of it.
class ModelChip {
 public:
  explicit ModelChip(Clock& time)
      : clock(time), model(zelk::emulator::ChipKind::plus, [this](const auto& event) {
          if (event.kind == zelk::emulator::ChipEvent::Kind::violation) ++violations;
        }) {}

  Clock& clock;
  zelk::emulator::ChipModel model;
  std::uint64_t requests = 0;
  std::uint64_t ce_edges = 0;
  std::uint64_t violations = 0;
  std::vector<Clock::time_point> hop_request_times;
  std::vector<Clock::time_point> ce_low_times;
  std::vector<std::uint8_t> scratch;
};

// The bus and the CE line are separate classes, as on the board (a class deriving from both
// interfaces takes a this-adjusting thunk that GCC 12's link-time optimiser fails on).
class ModelBus final : public SpiBus {
 public:
  explicit ModelBus(ModelChip& chip) : chip_(chip) {}

  Status transfer(std::span<const SpiTransfer> transfers) override {
    ++chip_.requests;
    const auto at = chip_.clock.now();
    if (!transfers.empty() && !transfers.back().tx.empty() &&
        transfers.back().tx[0] == command::w_tx_payload) {
      chip_.hop_request_times.push_back(at);
    }
    for (const SpiTransfer& transfer : transfers) {
      chip_.scratch.assign(transfer.tx.size(), 0);
      chip_.model.transfer(transfer.tx, chip_.scratch, at);
      std::copy_n(chip_.scratch.begin(), transfer.rx.size(), transfer.rx.begin());
    }
    return std::nullopt;
  }

 private:
  ModelChip& chip_;
};

class ModelLine final : public OutputLine {
 public:
  explicit ModelLine(ModelChip& chip) : chip_(chip) {}

  Status set(bool high) override {
    ++chip_.ce_edges;
    const auto at = chip_.clock.now();
    chip_.model.set_ce(high, at);
    if (!high) chip_.ce_low_times.push_back(at);
    return std::nullopt;
  }

 private:
  ModelChip& chip_;
};

// A transceiver over the chip model and the real clock.
struct Bench {
  Bench() : chip(clock), bus(chip), line(chip), radio(bus, line, clock) {}

  MonotonicClock clock;
  ModelChip chip;
  ModelBus bus;
  ModelLine line;
  Transceiver radio;
};

std::vector<Frame> event_frames() {
  std::vector<std::uint8_t> payload(32);
  std::iota(payload.begin(), payload.end(), std::uint8_t{1});
  return {{2, payload}, {26, payload}, {80, payload}};
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void hops_and_events() {
  Bench bench;
  MonotonicClock& clock = bench.clock;
  ModelChip& board = bench.chip;
  Transceiver& radio = bench.radio;
  if (!radio.open() || radio.configure(ble_transmit_image())) return;
  const std::vector<Frame> frames = event_frames();
  if (radio.send_event(frames)) return;  // powered up and settled

  constexpr int events = 300;
  const std::uint64_t requests_before = board.requests;
  const std::uint64_t edges_before = board.ce_edges;
  board.hop_request_times.clear();
  board.ce_low_times.clear();
  std::vector<double> event_cpu;
  std::vector<double> hop_wall;
  for (int event = 0; event < events; ++event) {
    const double cpu_start = thread_cpu_us();
    const auto wall_start = clock.now();
    if (Status failed = radio.send_event(frames)) {
      std::printf("event failed: %s\n", failed->message.c_str());
      return;
    }
    event_cpu.push_back(thread_cpu_us() - cpu_start);
    hop_wall.push_back(micros(clock.now() - wall_start) / static_cast<double>(frames.size()));
  }
  const double hops = static_cast<double>(events) * static_cast<double>(frames.size());
  const double requests = static_cast<double>(board.requests - requests_before);
  std::vector<double> pulse;  // from the hop's request to CE low: the 4 us gap and the pulse
  std::vector<double> wait;   // from CE low to the end of the hop: the TX_DS polling
  for (std::size_t hop = 0; hop + 1 < board.hop_request_times.size(); ++hop) {
    pulse.push_back(micros(board.ce_low_times[hop] - board.hop_request_times[hop]));
    wait.push_back(micros(board.hop_request_times[hop + 1] - board.ce_low_times[hop]));
  }
  std::printf("channel hop: 1 bus request (RF_CH, STATUS clear, FLUSH_TX, W_TX_PAYLOAD)\n");
  std::printf("  plus %.2f STATUS polls and %.1f CE ioctls per hop; %.2f bus requests in all\n",
              requests / hops - 1, static_cast<double>(board.ce_edges - edges_before) / hops,
              requests / hops);
  std::printf("  hop wall time %.0f us: CE gap + pulse %.0f us, TX_DS wait %.0f us (median)\n",
              percentile(hop_wall, 0.5), percentile(pulse, 0.5), percentile(wait, 0.5));
  std::printf(
      "advertising event (3 x 32 bytes): CPU %.1f us median, %.1f us p99 "
      "(the chip model's share included)\n",
      percentile(event_cpu, 0.5), percentile(event_cpu, 0.99));
  std::printf("  timing rules broken: %llu\n", static_cast<unsigned long long>(board.violations));
}

void spacing() {
  Bench bench;
  MonotonicClock& clock = bench.clock;
  ModelChip& board = bench.chip;
  Transceiver& radio = bench.radio;
  if (!radio.open()) return;
  const std::vector<std::vector<Frame>> sets{event_frames()};
  constexpr std::uint64_t seed = 99;
  constexpr std::chrono::microseconds interval{20000};
  constexpr std::uint64_t events = 150;
  std::atomic<bool> stop{false};
  AdvertisingCallbacks callbacks;
  callbacks.on_event = [&](std::uint64_t count) {
    if (count == events) stop = true;
  };
  board.hop_request_times.clear();
  if (Status failed = run_advertising(radio, sets, {interval, seed}, stop, callbacks)) {
    std::printf("advertising failed: %s\n", failed->message.c_str());
    return;
  }
  // The same seed plans the same starts; each event's first hop request is its actual start.
  AdvertisingSchedule planned(interval, seed);
  const std::vector<Clock::time_point>& starts = board.hop_request_times;
  Clock::time_point plan = planned.first(starts[0]);
  std::vector<double> errors;
  for (std::size_t event = 1; event < events; ++event) {
    plan = planned.next(starts[3 * (event - 1)]);
    errors.push_back(micros(starts[3 * event] - plan));
  }
  const double mean =
      std::accumulate(errors.begin(), errors.end(), 0.0) / static_cast<double>(errors.size());
  std::printf(
      "event spacing error against interval + advDelay (20 ms, native thread alone): "
      "mean %.0f us, p99 %.0f us\n",
      mean, percentile(errors, 0.99));

  // The control: how late this machine wakes a thread from a bare 20 ms sleep, which bounds the
  // figures above from below.
  std::vector<double> late;
  for (std::uint64_t event = 0; event < events; ++event) {
    const auto when = clock.now() + interval;
    clock.sleep_until(when);
    late.push_back(micros(clock.now() - when));
  }
  const double late_mean =
      std::accumulate(late.begin(), late.end(), 0.0) / static_cast<double>(late.size());
  std::printf("  control, a bare clock_nanosleep's lateness here: mean %.0f us, p99 %.0f us\n",
              late_mean, percentile(late, 0.99));
}

void receiving() {
  Bench bench;
  MonotonicClock& clock = bench.clock;
  ModelChip& board = bench.chip;
  Transceiver& radio = bench.radio;
  if (!radio.open() || radio.start_receiving(2)) return;
  std::vector<std::uint8_t> payload(32, 0x5A);
  std::vector<ReceivedPayload> received;
  received.reserve(3);
  constexpr int rounds = 2000;
  double cpu = 0;
  std::size_t frames = 0;
  for (int round = 0; round < rounds; ++round) {
    board.model.air_frame(clock.now() + std::chrono::microseconds(200), 2, payload);
    clock.sleep_until(clock.now() + std::chrono::microseconds(600));
    received.clear();
    const double start = thread_cpu_us();
    if (radio.poll_received(received)) return;
    cpu += thread_cpu_us() - start;
    frames += received.size();
  }
  static_cast<void>(radio.stop_receiving());
  std::printf(
      "received payload, FIFO to ReceivedPayload: CPU %.2f us each over %zu frames "
      "(decoding is the air module's, measured by its own benchmark)\n",
      frames == 0 ? 0.0 : cpu / static_cast<double>(frames), frames);
}

}  // namespace

int main() {
  hops_and_events();
  spacing();
  receiving();
  return 0;
}
