// libzelk_chip_emulator.so: loaded with LD_PRELOAD into a test process, it serves fake spidev and
// GPIO character device nodes behind the process's own open, ioctl and close calls, with the chip
// model on the SPI bus and the requested GPIO line on its CE pin. Every other file passes straight
// to the C library.
//
// Configured by the environment (read once, at the first call):
//   ZELK_EMU_LOG=<file>            JSON lines, one per event, appended
//   ZELK_EMU_CHIP=plus|classic|zeros|ones
//   ZELK_EMU_SPI=<path,...>        served as spidev (default /dev/spidev0.0,/dev/spidev0.1)
//   ZELK_EMU_GPIO=<path:label:lines,...>
//       served as gpiochips (default /dev/gpiochip0:pinctrl-bcm2835:54)
//   ZELK_EMU_OPEN_ERROR=<path>=<ENOENT|EACCES|EBUSY|...>,...
//       open of that path fails so
//   ZELK_EMU_LINE_BUSY=<offset,...>
//       line requests for those offsets fail with EBUSY
//   ZELK_EMU_RESET_AFTER_MS=<ms>
//       the chip resets once, that long after the first SPI transfer
//   ZELK_EMU_RESET_AFTER_TX=<n>
//       the chip resets once, right after its n-th packet on the air (whatever the host's speed)
//   ZELK_EMU_RX=<file>
//       lines "<ms> <rfChannel> <hex payload>" put on the air, <ms> after the chip first enters RX
//   ZELK_EMU_STRICT=1              violations are printed to standard error as well
//   ZELK_EMU_TRACE=1               every SPI message is logged too ("spi" lines)

// The wrappers must define the plain symbols: no redirection to the 64-bit variants, no fortified
// inline versions of open.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test/emulator/chip_model.h"

#define ZELK_EXPORT __attribute__((visibility("default")))

// glibc 2.34 moved dlsym into libc under a new symbol version; binding the version each
// architecture first had keeps the library loading on older glibc, where libdl has it.
#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
#endif

namespace {

using zelk::emulator::ChipEvent;
using zelk::emulator::ChipKind;
using zelk::emulator::ChipModel;
using time_point = std::chrono::steady_clock::time_point;

// The kernel's structures are the same on every architecture the tests run on.
static_assert(sizeof(spi_ioc_transfer) == 32);
static_assert(sizeof(gpiochip_info) == 68);
static_assert(sizeof(gpio_v2_line_request) == 592);
static_assert(sizeof(gpio_v2_line_values) == 16);

constexpr std::uint32_t kMaxSpiSpeedHz = 10'000'000;
constexpr std::size_t kSpiBufferSize = 4096;  // spidev's default bufsiz

// --- The C library's own functions -------------------------------------------------------------

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

// dlsym may itself open files; while it runs on a thread, that thread's calls go to the kernel.
thread_local bool t_resolving = false;

template <typename Fn>
Fn next_symbol(std::atomic<void*>& slot, const char* name) {
  void* symbol = slot.load(std::memory_order_acquire);
  if (symbol == nullptr && !t_resolving) {
    t_resolving = true;
    symbol = dlsym(RTLD_NEXT, name);
    t_resolving = false;
    slot.store(symbol, std::memory_order_release);
  }
  Fn function = nullptr;
  static_assert(sizeof(function) == sizeof(symbol));
  std::memcpy(&function, &symbol, sizeof(function));
  return function;
}

std::atomic<void*> g_open{nullptr};
std::atomic<void*> g_open64{nullptr};
std::atomic<void*> g_openat{nullptr};
std::atomic<void*> g_openat64{nullptr};
std::atomic<void*> g_ioctl{nullptr};
std::atomic<void*> g_close{nullptr};

// The CPU time the process's threads spent inside the ioctl calls served here, so that a
// benchmark can tell the stand-in's share of a thread's time from the code under test. The thread's
// CPU clock is a system call of its own (not the wall clock: a thread preempted inside a call
// would count time it did not run), and about half of each reading falls outside the span: that
// part stays with the caller's figure, which comes out a little high rather than low.
std::atomic<std::int64_t> g_served_ns{0};

std::int64_t served_clock_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Adds the calling thread's CPU time between its construction and its destruction.
class ServedTimer {
 public:
  ServedTimer() = default;
  ServedTimer(const ServedTimer&) = delete;
  ServedTimer& operator=(const ServedTimer&) = delete;
  ServedTimer(ServedTimer&&) = delete;
  ServedTimer& operator=(ServedTimer&&) = delete;
  ~ServedTimer() { g_served_ns.fetch_add(served_clock_ns() - started_, std::memory_order_relaxed); }

 private:
  std::int64_t started_ = served_clock_ns();
};

int kernel_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

int real_ioctl(int fd, unsigned long request, void* argument) {
  if (const auto function = next_symbol<IoctlFn>(g_ioctl, "ioctl")) {
    return function(fd, request, argument);
  }
  return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

int real_close(int fd) {
  if (const auto function = next_symbol<CloseFn>(g_close, "close")) return function(fd);
  return static_cast<int>(syscall(SYS_close, fd));
}

time_point monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// --- Small text helpers ------------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto end = text.find(separator);
    const auto part = text.substr(0, end);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::optional<long long> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + (digit - '0');
  }
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  const auto nibble = [](char digit) -> int {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::optional<int> errno_named(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 7> kNames{{
      {"ENOENT", ENOENT},
      {"EACCES", EACCES},
      {"EPERM", EPERM},
      {"EBUSY", EBUSY},
      {"ENODEV", ENODEV},
      {"ENXIO", ENXIO},
      {"EIO", EIO},
  }};
  for (const auto& [known, value] : kNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

// One JSON object on one line.
class JsonLine {
 public:
  JsonLine(time_point at, std::string_view event) {
    const auto count = at.time_since_epoch().count();
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    std::array<char, 48> time{};
    std::snprintf(time.data(), time.size(), "%lld.%09lld",
                  static_cast<long long>(count / kNanosPerSecond),
                  static_cast<long long>(count % kNanosPerSecond));
    text_ = std::string("{\"t\":") + time.data();
    text("event", event);
  }

  JsonLine& text(std::string_view name, std::string_view value) {
    key(name);
    quoted(value);
    return *this;
  }
  JsonLine& number(std::string_view name, std::int64_t value) {
    key(name);
    text_ += std::to_string(value);
    return *this;
  }
  JsonLine& raw(std::string_view name, std::string_view json) {
    key(name);
    text_ += json;
    return *this;
  }
  std::string finish() const { return text_ + "}\n"; }

  static std::string quote(std::string_view value) {
    JsonLine line;
    line.quoted(value);
    return line.text_;
  }

 private:
  JsonLine() = default;

  void key(std::string_view name) {
    text_ += ',';
    quoted(name);
    text_ += ':';
  }
  void quoted(std::string_view value) {
    text_ += '"';
    for (const char c : value) {
      if (c == '"' || c == '\\') {
        text_ += '\\';
        text_ += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        std::array<char, 8> escaped{};
        std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(c));
        text_ += escaped.data();
      } else {
        text_ += c;
      }
    }
    text_ += '"';
  }

  std::string text_;
};

// --- Configuration -----------------------------------------------------------------------------

struct GpioChipConfig {
  std::string path;
  std::string label;
  std::uint32_t lines = 0;
};

struct ScheduledFrame {
  std::chrono::nanoseconds after{};
  std::uint8_t rf_channel = 0;
  std::vector<std::uint8_t> payload;
};

std::string environment(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// Reads a whole file through the kernel, so that no wrapped call runs while configuring.
std::string read_file(const std::string& path) {
  std::string contents;
  const int fd = kernel_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return contents;
  std::array<char, 4096> buffer{};
  while (true) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    contents.append(buffer.data(), static_cast<std::size_t>(got));
  }
  syscall(SYS_close, fd);
  return contents;
}

struct Config {
  std::string log_path;
  ChipKind chip = ChipKind::plus;
  std::vector<std::string> spi_paths;
  std::vector<GpioChipConfig> gpio_chips;
  std::map<std::string, int, std::less<>> open_errors;
  std::vector<std::uint32_t> busy_lines;
  std::optional<std::chrono::nanoseconds> reset_after;
  std::optional<std::uint64_t> reset_after_tx;
  std::vector<ScheduledFrame> rx_frames;
  bool strict = false;
  bool trace = false;
  std::vector<std::string> problems;  // settings that could not be read

  static Config from_environment() {
    Config config;
    config.log_path = environment("ZELK_EMU_LOG");
    const auto chip_name = environment("ZELK_EMU_CHIP", "plus");
    if (const auto kind = zelk::emulator::parse_chip_kind(chip_name)) {
      config.chip = *kind;
    } else {
      config.problems.push_back("ZELK_EMU_CHIP=" + chip_name +
                                " is not plus, classic, zeros or ones");
    }
    const auto spi = environment("ZELK_EMU_SPI", "/dev/spidev0.0,/dev/spidev0.1");
    for (const auto path : split(spi, ',')) config.spi_paths.emplace_back(path);
    const auto gpio = environment("ZELK_EMU_GPIO", "/dev/gpiochip0:pinctrl-bcm2835:54");
    for (const auto entry : split(gpio, ',')) {
      const auto fields = split(entry, ':');
      const auto lines = fields.size() == 3 ? parse_integer(fields[2]) : std::nullopt;
      if (!lines) {
        config.problems.push_back("ZELK_EMU_GPIO entry " + std::string(entry) +
                                  " is not path:label:lines");
        continue;
      }
      config.gpio_chips.push_back(GpioChipConfig{std::string(fields[0]), std::string(fields[1]),
                                                 static_cast<std::uint32_t>(*lines)});
    }
    const auto open_errors = environment("ZELK_EMU_OPEN_ERROR");
    for (const auto entry : split(open_errors, ',')) {
      const auto equals = entry.rfind('=');
      const auto code =
          equals == std::string_view::npos ? std::nullopt : errno_named(entry.substr(equals + 1));
      if (!code) {
        config.problems.push_back("ZELK_EMU_OPEN_ERROR entry " + std::string(entry) +
                                  " is not path=ERRNO");
        continue;
      }
      config.open_errors.emplace(std::string(entry.substr(0, equals)), *code);
    }
    const auto busy_lines = environment("ZELK_EMU_LINE_BUSY");
    for (const auto offset : split(busy_lines, ',')) {
      if (const auto value = parse_integer(offset)) {
        config.busy_lines.push_back(static_cast<std::uint32_t>(*value));
      } else {
        config.problems.push_back("ZELK_EMU_LINE_BUSY offset " + std::string(offset) +
                                  " is not a number");
      }
    }
    if (const auto reset = environment("ZELK_EMU_RESET_AFTER_MS"); !reset.empty()) {
      if (const auto ms = parse_number(reset)) {
        config.reset_after = std::chrono::nanoseconds(static_cast<std::int64_t>(*ms * 1e6));
      } else {
        config.problems.push_back("ZELK_EMU_RESET_AFTER_MS=" + reset + " is not a number");
      }
    }
    if (const auto reset = environment("ZELK_EMU_RESET_AFTER_TX"); !reset.empty()) {
      if (const auto packets = parse_number(reset); packets && *packets >= 1) {
        config.reset_after_tx = static_cast<std::uint64_t>(*packets);
      } else {
        config.problems.push_back("ZELK_EMU_RESET_AFTER_TX=" + reset + " is not a packet count");
      }
    }
    if (const auto rx = environment("ZELK_EMU_RX"); !rx.empty()) config.read_rx_frames(rx);
    config.strict = environment("ZELK_EMU_STRICT") == "1";
    config.trace = environment("ZELK_EMU_TRACE") == "1";
    return config;
  }

  void read_rx_frames(const std::string& path) {
    const auto contents = read_file(path);
    for (auto line : split(contents, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      const auto fields = split(line, ' ');
      const auto ms = fields.size() == 3 ? parse_number(fields[0]) : std::nullopt;
      const auto channel = fields.size() == 3 ? parse_integer(fields[1]) : std::nullopt;
      auto payload = fields.size() == 3 ? parse_hex(fields[2]) : std::nullopt;
      if (!ms || !channel || !payload) {
        problems.push_back("ZELK_EMU_RX line \"" + std::string(line) +
                           "\" is not <ms> <rfChannel> <hex payload>");
        continue;
      }
      rx_frames.push_back(
          ScheduledFrame{std::chrono::nanoseconds(static_cast<std::int64_t>(*ms * 1e6)),
                         static_cast<std::uint8_t>(*channel), std::move(*payload)});
    }
  }
};

// --- The fake device nodes ---------------------------------------------------------------------

enum class NodeKind { spi, gpio_chip, gpio_line };

struct FakeNode {
  NodeKind kind = NodeKind::spi;
  std::string path;  // the node's path; for a line, its chip's
  // spidev
  std::uint32_t mode = 0;
  std::uint8_t bits_per_word = 8;
  std::uint32_t speed_hz = 500'000;
  // gpiochip
  const GpioChipConfig* chip = nullptr;
  // line
  std::vector<std::uint32_t> offsets;
  std::uint64_t values = 0;
  // The name of the anonymous file behind the descriptor, so that a number closed behind the
  // wrappers' back (libuv closes with a raw system call) and reused for another file is not taken
  // for the node.
  std::string identity;
};

// Whether a file descriptor is one of ours, readable without the lock (a signal handler's close
// must not wait for it).
constexpr int kFastFds = 4096;
std::array<std::atomic<bool>, kFastFds> g_fake_fast{};
std::atomic<int> g_fake_slow{0};  // how many fake fds are beyond the fast table

class Emulator {
 public:
  Emulator()
      : config_(Config::from_environment()),
        model_(config_.chip, [this](const ChipEvent& event) { on_chip_event(event); }) {
    if (!config_.log_path.empty()) {
      log_fd_ = kernel_openat(AT_FDCWD, config_.log_path.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const auto now = monotonic_now();
    for (const auto& problem : config_.problems) {
      write_log(JsonLine(now, "config-error").text("detail", problem).finish());
      std::fprintf(stderr, "zelk chip emulator: %s\n", problem.c_str());
    }
    for (auto& frame : config_.rx_frames) {
      model_.air_frame_after_first_rx(frame.after, frame.rf_channel, std::move(frame.payload));
    }
  }

  static bool is_fake(int fd) {
    if (fd < 0) return false;
    if (fd < kFastFds)
      return g_fake_fast[static_cast<std::size_t>(fd)].load(std::memory_order_acquire);
    return g_fake_slow.load(std::memory_order_acquire) > 0;
  }

  // A served path's fake fd, or the fault configured for it; nothing for any other path.
  std::optional<int> open(const char* path, int flags) {
    const std::string_view name(path);
    if (const auto fault = config_.open_errors.find(name); fault != config_.open_errors.end()) {
      const std::lock_guard lock(mutex_);
      used_ = true;
      write_log(JsonLine(monotonic_now(), "open")
                    .text("path", name)
                    .text("error", errno_text(fault->second))
                    .finish());
      errno = fault->second;
      return -1;
    }
    FakeNode node;
    node.path = std::string(name);
    if (std::find(config_.spi_paths.begin(), config_.spi_paths.end(), name) !=
        config_.spi_paths.end()) {
      node.kind = NodeKind::spi;
    } else if (const auto* chip = find_chip(name)) {
      node.kind = NodeKind::gpio_chip;
      node.chip = chip;
    } else {
      return std::nullopt;
    }
    const std::lock_guard lock(mutex_);
    const int fd = new_fd((flags & O_CLOEXEC) != 0);
    if (fd < 0) return fd;
    write_log(JsonLine(monotonic_now(), "open").text("path", name).finish());
    add(fd, std::move(node));
    return fd;
  }

  int ioctl(int fd, unsigned long request, void* argument) {
    const std::lock_guard lock(mutex_);
    const auto found = find_live(fd);
    if (found == nodes_.end()) return real_ioctl(fd, request, argument);
    FakeNode& node = found->second;
    switch (node.kind) {
      case NodeKind::spi:
        return spi_ioctl(node, request, argument);
      case NodeKind::gpio_chip:
        return chip_ioctl(node, request, argument);
      case NodeKind::gpio_line:
        return line_ioctl(node, request, argument);
    }
    return fail(ENOTTY);
  }

  int close(int fd) {
    {
      const std::lock_guard lock(mutex_);
      const auto found = find_live(fd);
      if (found != nodes_.end()) {
        JsonLine line(monotonic_now(), "close");
        line.text("path", found->second.path);
        // A line's descriptor is logged with its chip's path and the line it held.
        const bool is_line = found->second.kind == NodeKind::gpio_line;
        if (is_line) line.number("line", found->second.offsets[0]);
        // The bus is closed last: what the chip was left doing, as the exit line gives it.
        if (found->second.kind == NodeKind::spi) {
          catch_up();
          line.text("state", zelk::emulator::state_name(model_.state()))
              .number("ce", model_.ce() ? 1 : 0);
        }
        write_log(line.finish());
        if (is_line) {
          write_log(JsonLine(monotonic_now(), "line-released")
                        .text("path", found->second.path)
                        .number("line", found->second.offsets[0])
                        .finish());
        }
        remove(found);
      }
    }
    return real_close(fd);
  }

  // At exit: what the chip was doing when the process ended.
  void finish() {
    const std::lock_guard lock(mutex_);
    if (!used_) return;
    const auto now = catch_up();
    write_log(JsonLine(now, "exit")
                  .text("state", zelk::emulator::state_name(model_.state()))
                  .number("ce", model_.ce() ? 1 : 0)
                  .number("spiMessages", spi_messages_)
                  .number("spiFrames", spi_frames_)
                  .finish());
  }

 private:
  const GpioChipConfig* find_chip(std::string_view path) const {
    for (const auto& chip : config_.gpio_chips) {
      if (chip.path == path) return &chip;
    }
    return nullptr;
  }

  static const char* errno_text(int code) {
    switch (code) {
      case ENOENT:
        return "ENOENT";
      case EACCES:
        return "EACCES";
      case EPERM:
        return "EPERM";
      case EBUSY:
        return "EBUSY";
      case ENODEV:
        return "ENODEV";
      case ENXIO:
        return "ENXIO";
      default:
        return "EIO";
    }
  }

  static int fail(int code) {
    errno = code;
    return -1;
  }

  // A real descriptor of an anonymous file of its own, so that numbers never collide with the
  // process's own and each one can be recognised by its name.
  int new_fd(bool close_on_exec) {
    const std::string name = "zelk-chip-emulator-" + std::to_string(++fds_made_);
    const unsigned flags = close_on_exec ? 1U : 0U;  // MFD_CLOEXEC
    const auto fd = syscall(SYS_memfd_create, name.c_str(), flags);
    if (fd >= 0) return static_cast<int>(fd);
    return kernel_openat(AT_FDCWD, "/dev/null", O_RDWR | (close_on_exec ? O_CLOEXEC : 0), 0);
  }

  static std::string identity_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 256> target{};
    const auto length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length))
                      : std::string();
  }

  // The node behind `fd`, if `fd` still is the descriptor that was handed out for it.
  std::map<int, FakeNode>::iterator find_live(int fd) {
    auto found = nodes_.find(fd);
    if (found == nodes_.end() || identity_of(fd) == found->second.identity) return found;
    remove(found);
    return nodes_.end();
  }

  void add(int fd, FakeNode node) {
    used_ = true;
    node.identity = identity_of(fd);
    nodes_[fd] = std::move(node);
    if (fd < kFastFds) {
      g_fake_fast[static_cast<std::size_t>(fd)].store(true, std::memory_order_release);
    } else {
      g_fake_slow.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void remove(std::map<int, FakeNode>::iterator found) {
    const int fd = found->first;
    if (fd < kFastFds) {
      g_fake_fast[static_cast<std::size_t>(fd)].store(false, std::memory_order_release);
    } else {
      g_fake_slow.fetch_sub(1, std::memory_order_acq_rel);
    }
    nodes_.erase(found);
  }

  void write_log(const std::string& line) const {
    if (log_fd_ < 0) return;
    // One write per line: O_APPEND keeps lines from several threads and processes whole.
    std::size_t written = 0;
    while (written < line.size()) {
      const auto wrote = ::write(log_fd_, line.data() + written, line.size() - written);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return;
      written += static_cast<std::size_t>(wrote);
    }
  }

  void on_chip_event(const ChipEvent& event) {
    using Kind = ChipEvent::Kind;
    switch (event.kind) {
      case Kind::tx:
        ++packets_sent_;
        write_log(JsonLine(event.time, "tx")
                      .number("rfChannel", event.rf_channel)
                      .text("address", to_hex(event.address))
                      .text("payload", to_hex(event.payload))
                      .finish());
        return;
      case Kind::rx:
        write_log(JsonLine(event.time, "rx")
                      .number("rfChannel", event.rf_channel)
                      .text("payload", to_hex(event.payload))
                      .finish());
        return;
      case Kind::lost:
        write_log(JsonLine(event.time, "lost")
                      .number("rfChannel", event.rf_channel)
                      .text("reason", event.rule)
                      .finish());
        return;
      case Kind::reset:
        write_log(JsonLine(event.time, "reset").finish());
        return;
      case Kind::violation:
        report_violation(event.time, event.rule, event.detail);
        return;
      case Kind::state:
        write_log(JsonLine(event.time, "state")
                      .text("state", zelk::emulator::state_name(event.state))
                      .finish());
        return;
    }
  }

  void report_violation(time_point at, std::string_view rule, std::string_view detail) const {
    write_log(JsonLine(at, "violation").text("rule", rule).text("detail", detail).finish());
    if (config_.strict) {
      std::fprintf(stderr, "zelk chip emulator: violation %.*s: %.*s\n",
                   static_cast<int>(rule.size()), rule.data(), static_cast<int>(detail.size()),
                   detail.data());
    }
  }

  // Brings the chip up to the present, with the configured brown-out on its way.
  time_point catch_up() {
    const auto now = monotonic_now();
    if (config_.reset_after && first_transfer_ && !reset_done_ &&
        now >= *first_transfer_ + *config_.reset_after) {
      reset_done_ = true;
      model_.reset(*first_transfer_ + *config_.reset_after);
    }
    model_.advance(now);
    // After the advance, so that the packet that reaches the count has ended first.
    if (config_.reset_after_tx && !reset_done_ && packets_sent_ >= *config_.reset_after_tx) {
      reset_done_ = true;
      model_.reset(now);
    }
    return now;
  }

  int spi_ioctl(FakeNode& node, unsigned long request, void* argument) {
    if (argument == nullptr) return fail(EFAULT);
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
        _IOC_DIR(request) == _IOC_WRITE) {
      if (_IOC_SIZE(request) % sizeof(spi_ioc_transfer) != 0) return fail(EINVAL);
      return spi_message(node, {static_cast<const spi_ioc_transfer*>(argument),
                                _IOC_SIZE(request) / sizeof(spi_ioc_transfer)});
    }
    const auto now = monotonic_now();
    switch (request) {
      case SPI_IOC_WR_MODE:
        node.mode = *static_cast<const std::uint8_t*>(argument);
        check_mode(node, now);
        return 0;
      case SPI_IOC_WR_MODE32:
        node.mode = *static_cast<const std::uint32_t*>(argument);
        check_mode(node, now);
        return 0;
      case SPI_IOC_RD_MODE:
        *static_cast<std::uint8_t*>(argument) = static_cast<std::uint8_t>(node.mode);
        return 0;
      case SPI_IOC_RD_MODE32:
        *static_cast<std::uint32_t*>(argument) = node.mode;
        return 0;
      case SPI_IOC_WR_BITS_PER_WORD:
        node.bits_per_word = *static_cast<const std::uint8_t*>(argument);
        if (node.bits_per_word != 8 && node.bits_per_word != 0) {
          report_violation(now, "spi-bits", "the chip takes 8-bit words");
        }
        return 0;
      case SPI_IOC_RD_BITS_PER_WORD:
        *static_cast<std::uint8_t*>(argument) = node.bits_per_word;
        return 0;
      case SPI_IOC_WR_MAX_SPEED_HZ:
        node.speed_hz = *static_cast<const std::uint32_t*>(argument);
        if (node.speed_hz > kMaxSpiSpeedHz) {
          report_violation(now, "spi-speed",
                           std::to_string(node.speed_hz) + " Hz; the chip takes at most 10 MHz");
        }
        return 0;
      case SPI_IOC_RD_MAX_SPEED_HZ:
        *static_cast<std::uint32_t*>(argument) = node.speed_hz;
        return 0;
      default:
        return fail(ENOTTY);
    }
  }

  void check_mode(const FakeNode& node, time_point now) const {
    if ((node.mode & (SPI_CPHA | SPI_CPOL)) != 0 || (node.mode & SPI_LSB_FIRST) != 0) {
      report_violation(now, "spi-mode",
                       "mode " + std::to_string(node.mode) + "; the chip takes mode 0, MSB first");
    }
  }

  // One SPI_IOC_MESSAGE: CSN stays low across transfers until one has cs_change set.
  int spi_message(const FakeNode& node, std::span<const spi_ioc_transfer> transfers) {
    std::size_t total = 0;
    for (const auto& transfer : transfers) {
      if (transfer.len > kSpiBufferSize) return fail(EMSGSIZE);
      total += transfer.len;
    }
    if (total > kSpiBufferSize) return fail(EMSGSIZE);
    ++spi_messages_;
    if (!first_transfer_) first_transfer_ = monotonic_now();
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
    std::vector<std::string> traced;
    std::size_t frame_start = 0;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const auto& transfer = transfers[i];
      if (transfer.speed_hz > kMaxSpiSpeedHz) {
        report_violation(
            monotonic_now(), "spi-speed",
            std::to_string(transfer.speed_hz) + " Hz in a transfer; the chip takes at most 10 MHz");
      }
      const auto* tx = reinterpret_cast<const std::uint8_t*>(  // NOLINT(performance-no-int-to-ptr)
          static_cast<std::uintptr_t>(transfer.tx_buf));
      const auto start = mosi.size();
      if (tx != nullptr) {
        mosi.insert(mosi.end(), tx, tx + transfer.len);
      } else {
        mosi.resize(start + transfer.len, 0);
      }
      const bool frame_ends = transfer.cs_change != 0 || i + 1 == transfers.size();
      if (!frame_ends) continue;
      miso.assign(mosi.size(), 0);
      model_.transfer(mosi, miso, catch_up());
      ++spi_frames_;
      if (config_.trace) traced.push_back(to_hex(mosi));
      // Hand each transfer its part of what came back.
      std::size_t offset = 0;
      for (std::size_t j = frame_start; j <= i; ++j) {
        auto* rx = reinterpret_cast<std::uint8_t*>(  // NOLINT(performance-no-int-to-ptr)
            static_cast<std::uintptr_t>(transfers[j].rx_buf));
        if (rx != nullptr) std::memcpy(rx, miso.data() + offset, transfers[j].len);
        offset += transfers[j].len;
      }
      frame_start = i + 1;
      mosi.clear();
    }
    if (config_.trace) {
      std::string frames = "[";
      for (const auto& frame : traced) {
        if (frames.size() > 1) frames += ',';
        frames += JsonLine::quote(frame);
      }
      frames += ']';
      write_log(
          JsonLine(monotonic_now(), "spi").text("path", node.path).raw("frames", frames).finish());
    }
    return static_cast<int>(total);
  }

  int chip_ioctl(const FakeNode& node, unsigned long request, void* argument) {
    if (argument == nullptr) return fail(EFAULT);
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
      auto* info = static_cast<gpiochip_info*>(argument);
      *info = gpiochip_info{};
      const auto slash = node.path.rfind('/');
      const std::string name = node.path.substr(slash == std::string::npos ? 0 : slash + 1);
      std::strncpy(info->name, name.c_str(), sizeof(info->name) - 1);
      std::strncpy(info->label, node.chip->label.c_str(), sizeof(info->label) - 1);
      info->lines = node.chip->lines;
      return 0;
    }
    if (request == GPIO_V2_GET_LINE_IOCTL) {
      return request_line(node, *static_cast<gpio_v2_line_request*>(argument));
    }
    return fail(ENOTTY);
  }

  int request_line(const FakeNode& node, gpio_v2_line_request& request) {
    const auto now = catch_up();
    if (request.num_lines == 0 || request.num_lines > GPIO_V2_LINES_MAX ||
        request.config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) {
      return fail(EINVAL);
    }
    std::vector<std::uint32_t> offsets(request.offsets, request.offsets + request.num_lines);
    for (const auto offset : offsets) {
      if (offset >= node.chip->lines) return fail(EINVAL);
    }
    // Only output lines are served: the CE pin is the one line this stand-in has.
    if ((request.config.flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0) return fail(EINVAL);
    for (const auto offset : offsets) {
      const bool configured_busy = std::find(config_.busy_lines.begin(), config_.busy_lines.end(),
                                             offset) != config_.busy_lines.end();
      if (configured_busy || held(node.path, offset)) {
        write_log(JsonLine(now, "line")
                      .text("path", node.path)
                      .number("offset", offset)
                      .text("error", "EBUSY")
                      .finish());
        return fail(EBUSY);
      }
    }
    std::uint64_t values = 0;
    for (std::uint32_t i = 0; i < request.config.num_attrs; ++i) {
      const auto& attribute = request.config.attrs[i];
      if (attribute.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES) {
        values = (values & ~attribute.mask) | (attribute.attr.values & attribute.mask);
      }
    }
    const int fd = new_fd(true);
    if (fd < 0) return fd;
    const std::string consumer(request.consumer,
                               strnlen(request.consumer, sizeof(request.consumer)));
    std::string listed = "[";
    for (const auto offset : offsets) {
      if (listed.size() > 1) listed += ',';
      listed += std::to_string(offset);
    }
    listed += ']';
    write_log(JsonLine(now, "line")
                  .text("path", node.path)
                  .raw("offsets", listed)
                  .text("consumer", consumer)
                  .number("initial", static_cast<std::int64_t>(values & 1U))
                  .finish());
    FakeNode line;
    line.kind = NodeKind::gpio_line;
    line.path = node.path;
    line.offsets = std::move(offsets);
    line.values = values;
    add(fd, std::move(line));
    drive_ce(nodes_.at(fd), now);
    request.fd = fd;
    return 0;
  }

  bool held(std::string_view chip_path, std::uint32_t offset) const {
    for (const auto& [fd, node] : nodes_) {
      if (node.kind == NodeKind::gpio_line && node.path == chip_path &&
          std::find(node.offsets.begin(), node.offsets.end(), offset) != node.offsets.end()) {
        return true;
      }
    }
    return false;
  }

  int line_ioctl(FakeNode& node, unsigned long request, void* argument) {
    if (argument == nullptr) return fail(EFAULT);
    auto* values = static_cast<gpio_v2_line_values*>(argument);
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
      const auto now = catch_up();
      node.values = (node.values & ~values->mask) | (values->bits & values->mask);
      drive_ce(node, now);
      return 0;
    }
    if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
      values->bits = node.values & values->mask;
      return 0;
    }
    return fail(ENOTTY);
  }

  // The first line of a request is the chip's CE pin.
  void drive_ce(const FakeNode& line, time_point now) {
    const bool high = (line.values & 1U) != 0;
    if (high == model_.ce()) return;
    write_log(JsonLine(now, "ce")
                  .number("value", high ? 1 : 0)
                  .number("offset", line.offsets[0])
                  .number("servedNs", g_served_ns.load(std::memory_order_relaxed))
                  .finish());
    model_.set_ce(high, now);
  }

  std::mutex mutex_;
  Config config_;
  ChipModel model_;
  int log_fd_ = -1;
  std::map<int, FakeNode> nodes_;
  bool used_ = false;
  std::uint64_t fds_made_ = 0;
  std::optional<time_point> first_transfer_;
  bool reset_done_ = false;
  std::uint64_t packets_sent_ = 0;
  std::int64_t spi_messages_ = 0;
  std::int64_t spi_frames_ = 0;
};

// Built at the first call and never destroyed: the process's threads may still call in while
// static destructors run at exit.
template <typename T>
class NoDestructor {
 public:
  NoDestructor() { std::construct_at(&value_); }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() {}  // NOLINT(modernize-use-equals-default): the member must not be destroyed
  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

std::atomic<bool> g_started{false};

Emulator& emulator() {
  static NoDestructor<Emulator> instance;
  g_started.store(true, std::memory_order_release);
  return instance.get();
}

bool is_absolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

mode_t mode_argument(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(arguments, unsigned));
  }
  return 0;
}

std::optional<int> serve_open(const char* path, int flags) {
  if (!is_absolute(path) || t_resolving) return std::nullopt;
  return emulator().open(path, flags);
}

int pass_open(std::atomic<void*>& slot, const char* name, const char* path, int flags, mode_t mode,
              int extra_flags) {
  if (const auto function = next_symbol<OpenFn>(slot, name)) return function(path, flags, mode);
  return kernel_openat(AT_FDCWD, path, flags | extra_flags, mode);
}

int pass_openat(std::atomic<void*>& slot, const char* name, int dirfd, const char* path, int flags,
                mode_t mode, int extra_flags) {
  if (const auto function = next_symbol<OpenatFn>(slot, name)) {
    return function(dirfd, path, flags, mode);
  }
  return kernel_openat(dirfd, path, flags | extra_flags, mode);
}

__attribute__((destructor)) void write_exit_line() {
  if (g_started.load(std::memory_order_acquire)) emulator().finish();
}

}  // namespace

extern "C" {

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them __file...
ZELK_EXPORT int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (const auto served = serve_open(path, flags)) return *served;
  return pass_open(g_open, "open", path, flags, mode, 0);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them __file...
ZELK_EXPORT int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (const auto served = serve_open(path, flags)) return *served;
  return pass_open(g_open64, "open64", path, flags, mode, O_LARGEFILE);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them __fd...
ZELK_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (const auto served = serve_open(path, flags)) return *served;
  return pass_openat(g_openat, "openat", dirfd, path, flags, mode, 0);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them __fd...
ZELK_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (const auto served = serve_open(path, flags)) return *served;
  return pass_openat(g_openat64, "openat64", dirfd, path, flags, mode, O_LARGEFILE);
}

// The fortified variants that _FORTIFY_SOURCE builds call when the flags are not constant.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
ZELK_EXPORT int __open_2(const char* path, int flags) {
  return open(path, flags);
}
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
ZELK_EXPORT int __open64_2(const char* path, int flags) {
  return open64(path, flags);
}
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
ZELK_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return openat(dirfd, path, flags);
}
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
ZELK_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return openat64(dirfd, path, flags);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them __fd...
ZELK_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (Emulator::is_fake(fd)) {
    const ServedTimer timer;
    return emulator().ioctl(fd, request, argument);
  }
  return real_ioctl(fd, request, argument);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names it __fd
ZELK_EXPORT int close(int fd) {
  if (Emulator::is_fake(fd)) return emulator().close(fd);
  return real_close(fd);
}

}  // extern "C"
