// One open radio: the driver and the one native thread that runs its blocking work (a send, the
// advertising loop, the receive loop). JavaScript's synchronous members use the driver under the
// same mutex and are refused while the thread advertises or scans. Node-free: results leave
// through the callbacks given, on the device thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver.h"

namespace zelk::transceiver {

// A received payload with the wall-clock time it was taken from the FIFO, in ms since the epoch.
struct Heard {
  Received frame;
  double time_ms = 0;
};

class Device {
 public:
  // Called on the device thread once a job ends: with the error, or none.
  using Done = std::function<void(Status)>;
  // Called on the device thread with each batch that the receive loop took.
  using Deliver = std::function<void(std::vector<Heard>)>;

  explicit Device(std::unique_ptr<Driver> driver);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&&) = delete;
  Device& operator=(Device&&) = delete;
  ~Device();

  // The synchronous members: Closed once closed, Busy while advertising or scanning.
  Expected<bool> has_250kbps();
  Status configure(const radio::RadioConfig& config);
  Expected<radio::RadioConfig> read_config();
  Expected<std::uint8_t> status();
  Expected<std::uint8_t> fifo_status();

  // Queued for the device thread; `done` runs there. Refused at once (the error returned, `done`
  // not called) when closed or while advertising or scanning.
  Status send(Frame frame, Done done);
  // Events `interval_ms` + a random 0-10 ms apart, sending the frame sets in turn, until stopped
  // or an error; `done` runs once it ends.
  Status advertise(std::vector<std::vector<Frame>> frame_sets, std::uint32_t interval_ms,
                   Done done);
  Status scan(std::uint8_t rf_channel, Deliver deliver, Done done);
  // Ends advertising or scanning after the current event or poll; `done` of that job follows.
  void stop();

  std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }
  std::uint32_t recoveries();
  std::uint64_t spi_messages();
  // For each event so far (the first 50000): the advDelay drawn after it and how late it began
  // against its deadline, in microseconds, in turn.
  std::vector<std::uint32_t> delays();

  // Stops the thread (waiting for the current event to end), then drops CE, powers down and
  // closes. Idempotent, and callable from any thread but the device thread.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  enum class Mode { idle, sending, advertising, scanning };
  struct Job {
    std::function<Status()> run;
    Done done;
  };

  Status check_idle() const;  // under mutex_
  Status queue(Mode mode, Job job);
  void thread_main();
  Status advertising_loop(const std::vector<std::vector<Frame>>& frame_sets,
                          std::uint32_t interval_ms);
  Status receive_loop(std::uint8_t rf_channel, const Deliver& deliver);
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }
  // The devices of the process are closed by an atexit handler should the process end without
  // closing them.
  void track();
  void untrack();

  std::mutex mutex_;  // the driver, mode_, jobs_
  std::condition_variable wake_;
  std::unique_ptr<Driver> driver_;
  Mode mode_ = Mode::idle;
  std::deque<Job> jobs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> events_{0};
  std::mutex delays_mutex_;
  std::vector<std::uint32_t> delays_;
  std::mutex close_mutex_;
  std::thread thread_;
};

}  // namespace zelk::transceiver
