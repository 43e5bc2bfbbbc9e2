// Drives the fake device nodes of the chip emulator through the C library's own open, ioctl and
// close, the way the radio code does, and prints what each call gave: one "key value" line per
// step. Run under LD_PRELOAD by the native tests, which check these lines and the emulator's log.
//
//   zelk_emulator_probe gpio|spi|faults|send|receive|reset
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string errno_name(int code) {
  switch (code) {
    case ENOENT:
      return "ENOENT";
    case EACCES:
      return "EACCES";
    case EBUSY:
      return "EBUSY";
    case EINVAL:
      return "EINVAL";
    case ENOTTY:
      return "ENOTTY";
    default:
      return std::to_string(code);
  }
}

void print(std::string_view key, const std::string& value) {
  std::printf("%.*s %s\n", static_cast<int>(key.size()), key.data(), value.c_str());
}

// "ok" for success, else the errno's name.
std::string outcome(int result) {
  return result >= 0 ? "ok" : errno_name(errno);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  std::array<char, 3> digits{};
  for (const auto byte : bytes) {
    std::snprintf(digits.data(), digits.size(), "%02x", byte);
    text += digits.data();
  }
  return text;
}

void sleep_for_us(long microseconds) {
  timespec span{};
  span.tv_sec = microseconds / 1'000'000;
  span.tv_nsec = (microseconds % 1'000'000) * 1000;
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &span, &span) == EINTR) {
  }
}

int request_line(int chip, std::uint32_t offset, std::uint64_t flags) {
  gpio_v2_line_request request{};
  request.offsets[0] = offset;
  request.num_lines = 1;
  std::strncpy(request.consumer, "zelk-probe", sizeof(request.consumer) - 1);
  request.config.flags = flags;
  request.config.num_attrs = 1;
  request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  request.config.attrs[0].attr.values = 0;
  request.config.attrs[0].mask = 1;
  const int result = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request);
  return result < 0 ? result : request.fd;
}

int set_line(int line, bool high) {
  gpio_v2_line_values values{};
  values.bits = high ? 1 : 0;
  values.mask = 1;
  return ioctl(line, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

// Each command its own CSN frame, all in one SPI_IOC_MESSAGE; gives what came back.
std::vector<std::vector<std::uint8_t>> exchange(int spi,
                                                const std::vector<std::vector<std::uint8_t>>& tx,
                                                bool separate_frames = true) {
  std::vector<std::vector<std::uint8_t>> rx;
  std::vector<spi_ioc_transfer> transfers(tx.size());
  rx.reserve(tx.size());
  for (std::size_t i = 0; i < tx.size(); ++i) {
    rx.emplace_back(tx[i].size());
    transfers[i].tx_buf = reinterpret_cast<std::uintptr_t>(tx[i].data());
    transfers[i].rx_buf = reinterpret_cast<std::uintptr_t>(rx[i].data());
    transfers[i].len = static_cast<std::uint32_t>(tx[i].size());
    transfers[i].cs_change = separate_frames && i + 1 < tx.size() ? 1 : 0;
  }
  // SPI_IOC_MESSAGE(n) for a count known only at run time.
  const auto request =
      _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, transfers.size() * sizeof(spi_ioc_transfer));
  if (ioctl(spi, request, transfers.data()) < 0) {
    print("message", errno_name(errno));
  }
  return rx;
}

int open_spi(const char* path) {
  const int spi = open64(path, O_RDWR | O_CLOEXEC);
  if (spi < 0) return spi;
  const std::uint8_t mode = SPI_MODE_0;
  const std::uint8_t bits = 8;
  const std::uint32_t speed = 8'000'000;
  ioctl(spi, SPI_IOC_WR_MODE, &mode);
  ioctl(spi, SPI_IOC_WR_BITS_PER_WORD, &bits);
  ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
  return spi;
}

int gpio() {
  const int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
  print("open", outcome(chip));
  gpiochip_info info{};
  print("chipinfo", outcome(ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info)));
  print("chip", std::string(info.name) + " " + info.label + " " + std::to_string(info.lines));
  const int line = request_line(chip, 22, GPIO_V2_LINE_FLAG_OUTPUT);
  print("line", outcome(line));
  print("again", outcome(request_line(chip, 22, GPIO_V2_LINE_FLAG_OUTPUT)));
  print("input", outcome(request_line(chip, 23, GPIO_V2_LINE_FLAG_INPUT)));
  print("beyond", outcome(request_line(chip, 54, GPIO_V2_LINE_FLAG_OUTPUT)));
  print("busy", outcome(request_line(chip, 5, GPIO_V2_LINE_FLAG_OUTPUT)));
  print("set", outcome(set_line(line, true)));
  gpio_v2_line_values values{};
  values.mask = 1;
  print("get", outcome(ioctl(line, GPIO_V2_LINE_GET_VALUES_IOCTL, &values)));
  print("value", std::to_string(values.bits));
  set_line(line, false);
  print("spi-ioctl-on-chip", outcome(ioctl(chip, SPI_IOC_RD_MODE, &values)));
  print("close-line", outcome(close(line)));
  print("close-chip", outcome(close(chip)));
  print("unserved", outcome(open("/dev/gpiochip1", O_RDWR | O_CLOEXEC)));
  return 0;
}

int spi() {
  const int bus = open_spi("/dev/spidev0.0");
  print("open", outcome(bus));
  std::uint32_t speed = 0;
  ioctl(bus, SPI_IOC_RD_MAX_SPEED_HZ, &speed);
  print("speed", std::to_string(speed));
  // R_REGISTER SETUP_AW, W_REGISTER SETUP_AW = 1, R_REGISTER SETUP_AW.
  const auto frames = exchange(bus, {{0x03, 0xFF}, {0x23, 0x01}, {0x03, 0xFF}});
  print("frames", hex(frames[0]) + " " + hex(frames[1]) + " " + hex(frames[2]));
  // Without cs_change both transfers are one frame: the command byte, then its data byte.
  const auto joined = exchange(bus, {{0x03}, {0xFF}}, false);
  print("joined", hex(joined[0]) + " " + hex(joined[1]));
  print("close", outcome(close(bus)));
  return 0;
}

int faults() {
  print("spidev0.0", outcome(openat(AT_FDCWD, "/dev/spidev0.0", O_RDWR | O_CLOEXEC)));
  print("spidev0.1", outcome(open("/dev/spidev0.1", O_RDWR | O_CLOEXEC)));
  print("gpiochip0", outcome(open("/dev/gpiochip0", O_RDWR | O_CLOEXEC)));
  return 0;
}

// One packet the way the radio code sends it: registers, the payload, a CE pulse, then STATUS
// polled for TX_DS.
int send() {
  const int bus = open_spi("/dev/spidev0.0");
  const int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
  const int ce = request_line(chip, 22, GPIO_V2_LINE_FLAG_OUTPUT);
  print("open", outcome(bus) + " " + outcome(chip) + " " + outcome(ce));
  // No auto-acknowledgement, no retries, CRC off, 1 Mbps, powered up.
  exchange(bus, {{0x21, 0x00}, {0x24, 0x00}, {0x26, 0x06}, {0x20, 0x02}});
  sleep_for_us(2000);
  exchange(bus, {{0x25, 80}, {0x27, 0x70}, {0xE1}, {0xA0, 0x42, 0x01, 0x02, 0x03}});
  sleep_for_us(10);
  set_line(ce, true);
  sleep_for_us(15);
  set_line(ce, false);
  std::uint8_t status = 0;
  for (int poll = 0; poll < 20 && (status & 0x20) == 0; ++poll) {
    sleep_for_us(100);
    status = exchange(bus, {{0xFF}})[0][0];
  }
  print("status", hex(std::span(&status, 1)));
  exchange(bus, {{0x27, 0x70}, {0x20, 0x00}});
  close(ce);
  close(chip);
  close(bus);
  return 0;
}

// Listens on RF channel 40 for 5 ms, then reads what the RX FIFO holds.
int receive() {
  const int bus = open_spi("/dev/spidev0.0");
  const int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
  const int ce = request_line(chip, 22, GPIO_V2_LINE_FLAG_OUTPUT);
  // 4-byte payloads on pipe 0, RF channel 40, CRC off, powered up as a receiver.
  exchange(bus, {{0x21, 0x00}, {0x31, 4}, {0x25, 40}, {0x20, 0x03}});
  sleep_for_us(2000);
  set_line(ce, true);
  sleep_for_us(5000);
  set_line(ce, false);
  const auto read = exchange(bus, {{0xFF}, {0x61, 0, 0, 0, 0}, {0x61, 0, 0, 0, 0}, {0xFF}});
  print("status", hex(read[0]) + " " + hex(read[3]));
  print("payloads", hex(std::span(read[1]).subspan(1)) + " " + hex(std::span(read[2]).subspan(1)));
  close(ce);
  close(chip);
  close(bus);
  return 0;
}

// RF_CH before and after the time a reset is due.
int reset() {
  const int bus = open_spi("/dev/spidev0.0");
  exchange(bus, {{0x25, 70}});
  print("before", hex(exchange(bus, {{0x05, 0}})[0]));
  sleep_for_us(100'000);
  print("after", hex(exchange(bus, {{0x05, 0}})[0]));
  close(bus);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span arguments(argv, static_cast<std::size_t>(argc));
  const std::string_view scenario = argc > 1 ? arguments[1] : "";
  int status = 2;
  if (scenario == "gpio") status = gpio();
  if (scenario == "spi") status = spi();
  if (scenario == "faults") status = faults();
  if (scenario == "send") status = send();
  if (scenario == "receive") status = receive();
  if (scenario == "reset") status = reset();
  if (status == 2) {
    std::fprintf(stderr, "usage: zelk_emulator_probe gpio|spi|faults|send|receive|reset\n");
  }
  std::fflush(stdout);
  return status;
}
