/*
 * Checks that a constexpr head counts 14 data bytes, one type byte and two UUID bytes as length
 * 17.
 */
#include "ble/services/service_data.h"

#include <gtest/gtest.h>

namespace zelk::ble {
namespace {

TEST(ServiceDataHead, CountsTheBytesAfterTheLengthAndPutsTheUuidLowByteFirst) {
  constexpr ServiceDataHead head = service_data_head(0xFEAA, 14);
  EXPECT_EQ(head.length, 17);
  EXPECT_EQ(head.ad_type, 0x16);
  EXPECT_EQ(head.uuid_low, 0xAA);
  EXPECT_EQ(head.uuid_high, 0xFE);
}

}  // namespace
}  // namespace zelk::ble
