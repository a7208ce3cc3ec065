#pragma once
// Drives the serial port as a guest does: select a port through CTRL, write
// each byte to TX, let the wire time pass, read RX and STAT, acknowledge.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/bus.h"
#include "core/hooks/device_services.h"
#include "devices/sio.h"

namespace sio_test {

constexpr uint32_t kData = 0x1F801040, kStat = 0x1F801044, kCtrl = 0x1F80104A;
// TX enable, select, ACK interrupt enable.
constexpr uint32_t kSelect = 0x1003;

struct Reply {
  uint8_t rx;
  bool ack;
  bool operator==(const Reply&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << std::hex << unsigned(r.rx) << (r.ack ? "+ack" : "");
}

inline void select(uint32_t port) {
  sio_write(kCtrl, 0);
  sio_write(kCtrl, kSelect | (port << 13));
}
inline void deselect() {
  sio_write(kCtrl, 0);
}

// One byte with its wire time: exchanged after 1,088 cycles, the ACK (when the
// device gives one) 170 later, then acknowledged through CTRL bit 4.
inline Reply send(uint8_t byte) {
  g_i_stat = 0;
  sio_write(kData, byte);
  sio_event_service(1088);
  const uint8_t rx = static_cast<uint8_t>(sio_read(kData));
  sio_event_service(170);
  const bool ack = (sio_read(kStat) & 0x80) != 0;
  EXPECT_EQ(ack, (g_i_stat & 0x80) != 0) << "the interrupt comes with the ACK";
  sio_write(kCtrl, sio_get_ctrl() | 0x10);
  return {rx, ack};
}

// A whole transaction on a port: select, the bytes, deselect.
inline std::vector<Reply> transact(uint32_t port, const std::vector<uint8_t>& bytes) {
  select(port);
  std::vector<Reply> out;
  for (uint8_t b : bytes) out.push_back(send(b));
  deselect();
  return out;
}

// The replies a device gives when it acknowledges every byte but the last.
inline std::vector<Reply> acked(const std::vector<uint8_t>& rx) {
  std::vector<Reply> out;
  for (size_t i = 0; i < rx.size(); ++i) out.push_back({rx[i], i + 1 < rx.size()});
  return out;
}

}  // namespace sio_test
