#include "device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <utility>

#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif

namespace zelk::transceiver {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// The longest sleep between checks for a stop: stop() then waits at most this long.
constexpr std::int64_t kStopCheckNs = 5 * kNsPerMs;
constexpr std::int64_t kReceivePollNs = 500'000;
constexpr std::int64_t kDeliverEveryNs = 10 * kNsPerMs;
constexpr std::size_t kBatchFrames = 64;
// A poll takes at most the receive FIFO's three entries, so a batch never grows past this.
constexpr std::size_t kBatchCapacity = kBatchFrames + 3;
constexpr std::uint32_t kMaxAdvDelayUs = 10'000;
constexpr std::size_t kDelaysKept = 100'000;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double realtime_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Sleeps until an absolute CLOCK_MONOTONIC time; a signal does not cut it short.
void sleep_until_ns(std::int64_t deadline) {
#ifdef __linux__
  timespec when{};
  when.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
  when.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
#else
  const std::int64_t left = deadline - monotonic_ns();
  if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
#endif
}

Error closed_error() {
  return {ErrorCode::Closed, "The radio is closed: open it again with openRadio()."};
}

Error busy_error() {
  return {
      ErrorCode::Busy,
      "The radio is advertising or scanning: stop that first (stop(), or leave the scan loop)."};
}

}  // namespace

Device::Device(std::unique_ptr<Driver> driver)
    : driver_(std::move(driver)), thread_([this] { thread_main(); }) {
  track();
}

Device::~Device() {
  untrack();
  close();
}

Status Device::check_idle() const {
  if (closed_.load()) return closed_error();
  if (mode_ == Mode::advertising || mode_ == Mode::scanning) return busy_error();
  return std::nullopt;
}

Expected<bool> Device::has_250kbps() {
  const std::lock_guard lock(mutex_);
  if (closed_.load()) return closed_error();
  return driver_->has_250kbps();
}

Status Device::configure(const radio::RadioConfig& config) {
  const std::lock_guard lock(mutex_);
  if (Status refused = check_idle()) return refused;
  return driver_->configure(config);
}

Expected<radio::RadioConfig> Device::read_config() {
  const std::lock_guard lock(mutex_);
  if (Status refused = check_idle()) return *refused;
  return driver_->read_config();
}

Expected<std::uint8_t> Device::status() {
  const std::lock_guard lock(mutex_);
  if (Status refused = check_idle()) return *refused;
  return driver_->status();
}

Expected<std::uint8_t> Device::fifo_status() {
  const std::lock_guard lock(mutex_);
  if (Status refused = check_idle()) return *refused;
  return driver_->fifo_status();
}

std::uint32_t Device::recoveries() {
  const std::lock_guard lock(mutex_);
  return closed_.load() ? 0 : driver_->recoveries();
}

std::uint64_t Device::spi_messages() {
  const std::lock_guard lock(mutex_);
  return closed_.load() ? 0 : driver_->spi_messages();
}

std::vector<std::uint32_t> Device::delays() {
  const std::lock_guard lock(delays_mutex_);
  return delays_;
}

Status Device::queue(Mode mode, Job job) {
  {
    const std::lock_guard lock(mutex_);
    if (Status refused = check_idle()) return refused;
    if (mode != Mode::sending && !jobs_.empty()) return busy_error();
    if (mode != Mode::sending) {
      mode_ = mode;
      stop_.store(false);
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return std::nullopt;
}

Status Device::send(Frame frame, Done done) {
  return queue(Mode::sending, {[this, frame = std::move(frame)]() -> Status {
                                 const std::lock_guard lock(mutex_);
                                 return driver_->send(frame);
                               },
                               std::move(done)});
}

Status Device::advertise(std::vector<std::vector<Frame>> frame_sets, std::uint32_t interval_ms,
                         Done done) {
  // Counted afresh once the job starts: a refused one leaves those of the advertising under way.
  return queue(Mode::advertising, {[this, sets = std::move(frame_sets), interval_ms] {
                                     {
                                       const std::lock_guard lock(delays_mutex_);
                                       delays_.clear();
                                     }
                                     events_.store(0);
                                     return advertising_loop(sets, interval_ms);
                                   },
                                   std::move(done)});
}

Status Device::scan(std::uint8_t rf_channel, Deliver deliver, Done done) {
  return queue(Mode::scanning, {[this, rf_channel, deliver = std::move(deliver)] {
                                  return receive_loop(rf_channel, deliver);
                                },
                                std::move(done)});
}

void Device::stop() {
  stop_.store(true);
}

Status Device::advertising_loop(const std::vector<std::vector<Frame>>& frame_sets,
                                std::uint32_t interval_ms) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> adv_delay_us(0, kMaxAdvDelayUs);
  std::int64_t deadline = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto length = static_cast<std::uint8_t>(frame_sets.front().front().payload.size());
    if (Status failure = driver_->prepare_advertising(length)) return failure;
  }
  for (std::size_t set = 0; !stop_requested() && !quit_.load();
       set = (set + 1) % frame_sets.size()) {
    const std::int64_t started = monotonic_ns();
    const auto late_us = static_cast<std::uint32_t>(
        deadline > 0 && started > deadline ? (started - deadline) / 1000 : 0);
    {
      const std::lock_guard lock(mutex_);
      if (Status failure = driver_->advertising_event(frame_sets[set])) {
        static_cast<void>(driver_->power_down());
        return failure;
      }
    }
    events_.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t delay = adv_delay_us(random);
    {
      const std::lock_guard lock(delays_mutex_);
      if (delays_.size() < kDelaysKept) delays_.insert(delays_.end(), {delay, late_us});
    }
    // The next event is due interval + advDelay after this one began, whatever this one took; a
    // late event (the thread was not scheduled in time) delays the next by as much, so that no
    // spacing comes out shorter than the interval.
    deadline =
        started + static_cast<std::int64_t>(interval_ms) * kNsPerMs + std::int64_t{delay} * 1000;
    while (!stop_requested() && !quit_.load()) {
      const std::int64_t left = deadline - monotonic_ns();
      if (left <= 0) break;
      sleep_until_ns(monotonic_ns() + std::min(left, kStopCheckNs));
    }
  }
  const std::lock_guard lock(mutex_);
  return driver_->power_down();
}

Status Device::receive_loop(std::uint8_t rf_channel, const Deliver& deliver) {
  {
    const std::lock_guard lock(mutex_);
    if (Status failure = driver_->start_receiving(rf_channel)) return failure;
  }
  std::vector<Received> taken;
  std::vector<Heard> batch;
  batch.reserve(kBatchCapacity);
  std::int64_t next = monotonic_ns();
  std::int64_t delivered = next;
  Status failure;
  while (!stop_requested() && !quit_.load()) {
    taken.clear();
    {
      const std::lock_guard lock(mutex_);
      failure = driver_->poll_received(taken);
    }
    if (failure) break;
    if (!taken.empty()) {
      const double now = realtime_ms();
      for (const Received& frame : taken) batch.push_back({frame, now});
    }
    // Frames go to JavaScript in batches, each within kDeliverEveryNs of the first frame's
    // arrival: waking the event loop costs more than handling a frame.
    const std::int64_t polled = monotonic_ns();
    if (!batch.empty() && (polled - delivered >= kDeliverEveryNs || batch.size() >= kBatchFrames)) {
      deliver(std::exchange(batch, {}));
      // One allocation for the next batch, not one each time it doubles.
      batch.reserve(kBatchCapacity);
      delivered = polled;
    } else if (batch.empty()) {
      delivered = polled;
    }
    next += kReceivePollNs;
    const std::int64_t now = monotonic_ns();
    if (next < now) next = now;
    sleep_until_ns(next);
  }
  if (!batch.empty()) deliver(std::move(batch));
  const std::lock_guard lock(mutex_);
  const Status stopped = driver_->stop_receiving();
  return failure ? failure : stopped;
}

void Device::thread_main() {
#ifdef __linux__
  // Named, so that top -H and the benchmark tell it apart (prctl: pthread_setname_np's symbol is
  // newer than glibc 2.31).
  prctl(PR_SET_NAME, "zelk-radio", 0, 0, 0);
  // A real-time priority where the system grants one (root, CAP_SYS_NICE or an rtprio limit), so
  // that events start on time on a busy machine; otherwise the thread stays as it is. It sleeps
  // between events and polls, so it never holds a CPU for long.
  sched_param priority{};
  priority.sched_priority = 10;
  static_cast<void>(sched_setscheduler(0, SCHED_FIFO, &priority));
#endif
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Timed by the system clock: the untimed wait binds to a libstdc++ symbol newer than GCC
      // 10's, and the steady clock's to a glibc one newer than 2.31. A notify wakes it at once.
      while (!quit_.load() && jobs_.empty()) {
        wake_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(1));
      }
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (quit_.load()) {
        // Closing: what was queued is refused, not run.
        lock.unlock();
        job.done(closed_error());
        continue;
      }
    }
    Status outcome = job.run();
    {
      const std::lock_guard lock(mutex_);
      if (jobs_.empty()) mode_ = Mode::idle;
    }
    job.done(std::move(outcome));
  }
}

void Device::close() {
  const std::lock_guard closing(close_mutex_);
  if (closed_.exchange(true)) return;
  quit_.store(true);
  stop_.store(true);
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  driver_->shut_down();
}

namespace {

struct Tracked {
  std::mutex mutex;
  std::vector<Device*> devices;
};

// Made before the atexit handler is registered, so that it is destroyed only after the handler ran.
Tracked& tracked() {
  static Tracked devices;
  return devices;
}

// Closes what is still open while the process exits (process.exit() while advertising): the
// thread stops and the chip is powered down before the process is gone. A device being destroyed
// meanwhile waits for the lock, and finds itself closed.
void close_all_at_exit() {
  Tracked& all = tracked();
  const std::lock_guard lock(all.mutex);
  for (Device* const device : all.devices) device->close();
}

}  // namespace

void Device::track() {
  Tracked& all = tracked();
  static const bool registered = std::atexit(&close_all_at_exit) == 0;
  static_cast<void>(registered);
  const std::lock_guard lock(all.mutex);
  all.devices.push_back(this);
}

void Device::untrack() {
  Tracked& all = tracked();
  const std::lock_guard lock(all.mutex);
  std::erase(all.devices, this);
}

}  // namespace zelk::transceiver
