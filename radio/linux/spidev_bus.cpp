/*
 * Opens a spidev node, sets its mode, word size and clock, and sends each list of transfers as one
 * kernel message. open() checks the clock and sets up the node before a bus object exists;
 * transfer() then fills message_ with one kernel entry per SpiTransfer. That vector is shared by
 * successive calls, so two threads must not call transfer() on the same bus at once.
 */
#include "radio/linux/spidev_bus.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "radio/linux/system_error.h"

namespace zelk::radio {

namespace {

// ioctl, tried again when a signal interrupts it. The request type is the C library's own, which
// differs between glibc and others.
template <typename Request, typename Argument>
int checked_ioctl(int fd, Request request, Argument* argument) {
  int result = 0;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The kernel's transfer fields hold user pointers as 64-bit numbers on every architecture.
std::uint64_t user_pointer(const void* pointer) {
  // Going through the unsigned uintptr_t fills the upper half with zeros when addresses are 32
  // bits wide.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

SpidevBus::SpidevBus(linux_io::FileDescriptor fd, std::string path, std::uint32_t speed_hz)
    : fd_(std::move(fd)), path_(std::move(path)), speed_hz_(speed_hz) {}

Expected<std::unique_ptr<SpidevBus>> SpidevBus::open(const std::string& path,
                                                     std::uint32_t speed_hz) {
  // Both limits are allowed, and a clock outside them is refused before the node is touched.
  if (speed_hz < min_speed_hz || speed_hz > max_speed_hz) {
    return Error{ErrorCode::InvalidArg,
                 "the SPI clock must be 1 kHz to 10 MHz, not " + std::to_string(speed_hz) + " Hz"};
  }
  linux_io::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return linux_io::open_error(errno, path, linux_io::DeviceKind::Spi);

  std::uint8_t mode = SPI_MODE_0;
  if (checked_ioctl(fd.get(), SPI_IOC_WR_MODE, &mode) < 0) {
    return linux_io::call_error(errno, "SPI_IOC_WR_MODE", path);
  }
  std::uint8_t bits = 8;
  if (checked_ioctl(fd.get(), SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
    return linux_io::call_error(errno, "SPI_IOC_WR_BITS_PER_WORD", path);
  }
  std::uint32_t speed = speed_hz;
  if (checked_ioctl(fd.get(), SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
    return linux_io::call_error(errno, "SPI_IOC_WR_MAX_SPEED_HZ", path);
  }
  return std::make_unique<SpidevBus>(std::move(fd), path, speed_hz);
}

Status SpidevBus::transfer(std::span<const SpiTransfer> transfers) {
  // An empty list succeeds without reaching the kernel or being counted, even when the descriptor
  // is empty.
  if (transfers.empty()) return std::nullopt;
  if (!fd_) return Error{ErrorCode::Closed, "the SPI bus is closed"};
  // assign() zeroes each entry, so fields not set below do not keep values from the previous
  // request.
  message_.assign(transfers.size(), spi_ioc_transfer{});
  // For three transfers cs_change comes out as 1, 1, 0.
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const SpiTransfer& transfer = transfers[index];
    spi_ioc_transfer& entry = message_[index];
    entry.tx_buf = user_pointer(transfer.tx.data());
    // With a zero receive address the kernel discards the bytes clocked in.
    entry.rx_buf = transfer.rx.empty() ? 0 : user_pointer(transfer.rx.data());
    // The length comes from `tx` alone and counts for both directions, so a non-empty `rx` must
    // have room for at least as many bytes.
    entry.len = static_cast<std::uint32_t>(transfer.tx.size());
    entry.speed_hz = speed_hz_;
    entry.bits_per_word = 8;
    // CSN goes high between the transfers; after the last one the message's end raises it.
    entry.cs_change = index + 1 < transfers.size() ? 1 : 0;
  }
  // Counted before the call, so a failed request counts too, while repeats after a signal do not
  // add to it.
  ++messages_;
  // The request number encodes the size of the whole array. Success returns a byte count, so only
  // a negative result is a failure.
  if (checked_ioctl(fd_.get(), SPI_IOC_MESSAGE(message_.size()), message_.data()) < 0) {
    return linux_io::call_error(errno, "SPI_IOC_MESSAGE", path_);
  }
  return std::nullopt;
}

}  // namespace zelk::radio
