// `ozsync fleet` orders a device's records by the order records that the
// device's anti-entropy writes beside them, from bytes it does not trust.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tools/fleet_order.h"

namespace {

using ozcli::Age;
using ozcli::OrderBook;
using ozcli::parse_order;
using ozcli::posix_cksum;
using ozcli::RecordOrder;

const std::string kBoot = "bcda4b274b1a41c581e9ade1193d8938";

std::string order_text(const std::string &boot, int seq, long long ns, long long wall,
                       std::string_view bytes) {
  return "kivipc-order 1 boot=" + boot + " seq=" + std::to_string(seq) +
         " ns=" + std::to_string(ns) + " wall_ms=" + std::to_string(wall) +
         " crc=" + std::to_string(posix_cksum(bytes)) + " len=" + std::to_string(bytes.size());
}

TEST(FleetOrder, TheChecksumIsTheOneCksumPrints) {
  // `printf abc | cksum` and `printf '' | cksum`.
  EXPECT_EQ(posix_cksum("abc"), 1219131554u);
  EXPECT_EQ(posix_cksum(""), 4294967295u);
  EXPECT_EQ(posix_cksum(std::string(300, 'x')), 3786917833u);
}

TEST(FleetOrder, OnlyWellFormedOrderRecordsAreRead) {
  const auto ok = parse_order(order_text(kBoot, 7, 100, 5000, "v"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->seq, 7u);
  EXPECT_EQ(ok->boot, kBoot);
  const char *bad[] = {
      "",
      "kivipc-order 2 boot=0 seq=1 ns=1 wall_ms=1 crc=1 len=1",
      "kivipc-order 1 boot=0 seq=1 ns=1 wall_ms=1 crc=1",           // a field missing
      "kivipc-order 1 boot=0 seq=-1 ns=1 wall_ms=1 crc=1 len=1",     // negative
      "kivipc-order 1 boot=0 seq=1x ns=1 wall_ms=1 crc=1 len=1",     // not a number
      "kivipc-order 1 boot=0 seq=1 ns=1 wall_ms=1 crc=4294967296 len=1",
      "kivipc-order 1 boot=XYZ seq=1 ns=1 wall_ms=1 crc=1 len=1",    // no boot id
      "kivipc-order 1 boot=0 seq=99999999999999999999 ns=1 wall_ms=1 crc=1 len=1",
      "kivipc-order 1  boot=0 seq=1 ns=1 wall_ms=1 crc=1 len=1",     // an empty field
  };
  for (const char *b : bad) EXPECT_FALSE(parse_order(b)) << b;
  EXPECT_FALSE(parse_order(std::string(600, 'k')));
}

TEST(FleetOrder, ARecordOlderThanOneSeenIsShownAsOlder) {
  OrderBook book;
  const OrderBook::Key key{"device-1", "STATE_DSL_SYNC_STATE"};
  // Nothing known: the record is taken as it comes.
  EXPECT_EQ(book.age(key, "v1", true), Age::kCurrent);
  book.saw(key, *parse_order(order_text(kBoot, 1, 100, 5000, "v1")));
  EXPECT_EQ(book.age(key, "v1", true), Age::kCurrent);
  book.saw(key, *parse_order(order_text(kBoot, 2, 200, 5100, "v2")));
  // A node that reverted to v1 (with its order) after v2 was seen.
  EXPECT_EQ(book.age(key, "v1", true), Age::kOlder);
  book.saw(key, *parse_order(order_text(kBoot, 1, 100, 5000, "v1")));
  EXPECT_EQ(book.age(key, "v1", true), Age::kOlder);
  EXPECT_EQ(book.age(key, "v2", true), Age::kCurrent);
  // Bytes no order describes: a retained copy cannot be vouched for, a
  // live one is what the device just sent.
  EXPECT_EQ(book.age(key, "v3", true), Age::kUnconfirmed);
  EXPECT_EQ(book.age(key, "v3", false), Age::kCurrent);
  // Another state of the device is not concerned.
  EXPECT_EQ(book.age({"device-1", "STATE_FIBER_SYNC_STATE"}, "v1", true), Age::kCurrent);
}

TEST(FleetOrder, WithinABootTheBootClockOrdersAcrossBootsTheWallClock) {
  const RecordOrder a = *parse_order(order_text(kBoot, 50, 900, 1000, "a"));
  // A reboot restarts the change number: the new boot's first record is
  // newer by the wall clock.
  const RecordOrder b =
      *parse_order(order_text("0123456789abcdef0123456789abcdef", 1, 10, 2000, "b"));
  EXPECT_TRUE(ozcli::newer(b, a));
  EXPECT_FALSE(ozcli::newer(a, b));
  // The same boot, the change number restarted (a store lost): the boot
  // clock still says which came later.
  const RecordOrder c = *parse_order(order_text(kBoot, 1, 1000, 500, "c"));
  EXPECT_TRUE(ozcli::newer(c, a));
}

}  // namespace
