/*
 * Checks that receipt text reads back exactly as written and refuses near misses, then walks two
 * entries through lease, expiry, delayed release, redelivery and settlement.
 */
#include "queue/leases.h"

#include <gtest/gtest.h>

#include <vector>

namespace qs {
namespace {

TEST(Receipts, ReadBackExactlyAsWrittenAndNothingElse) {
  for (const Receipt r : {Receipt{0, 1, 0}, Receipt{123456789012, 7, 0xdeadbeef},
                          Receipt{INT64_MAX, UINT32_MAX, 0xffffffff}}) {
    const std::string text = FormatReceipt(r);
    EXPECT_EQ(ParseReceipt(text), r) << text;
  }
  // The tag is zero-padded to eight hex digits.
  EXPECT_EQ(FormatReceipt({5, 2, 0xab}), "5-2-000000ab");
  // These cases cover missing or short fields, uppercase hex, zero deliveries, signs, leading
  // zeros, a doubled dash, an inner space, and a position too large for int64_t.
  for (const char* bad : {"", "5", "5-2", "5-2-", "5-2-000000a", "5-2-000000abc", "5-2-000000AB",
                          "5-0-000000ab", "-5-2-000000ab", "05-2-000000ab", "5-02-000000ab",
                          "5--2-000000ab", "5-2-0000 0ab", "x-2-000000ab",
                          "99999999999999999999-2-000000ab"}) {
    EXPECT_FALSE(ParseReceipt(bad)) << bad;
  }
}

TEST(Leases, EntriesMoveBetweenLeasedDelayedAndDueAndRememberHowTheySettled) {
  Leases leases;
  const Receipt a = leases.Lease(10, /*deadline=*/100, /*offset=*/0);
  const Receipt b = leases.Lease(3, 200, 40);
  EXPECT_EQ(leases.LeasedCount(), 2u);
  EXPECT_EQ(leases.NextDeadline(), 100);
  std::vector<int64_t> due;
  // At 150, a's deadline of 100 has passed but b's deadline of 200 has not.
  EXPECT_EQ(leases.DueBy(150, &due), 1u);  // a's lease ran out
  EXPECT_EQ(due, std::vector<int64_t>{10});
  EXPECT_TRUE(leases.HasDue());
  // Released at 150 with a delay until 300, b is delayed rather than due, so 10 stays the lowest
  // due position.
  leases.Release(3, 300, 150);  // b: due in a while
  EXPECT_EQ(leases.LowestDue(), 10);
  due.clear();
  EXPECT_EQ(leases.DueBy(300, &due), 0u) << "a delay ending is no expiry";
  EXPECT_EQ(leases.LowestDue(), 3);
  const Receipt b2 = leases.Lease(3, 400, -1);
  EXPECT_EQ(b2.deliveries, 2u);
  EXPECT_EQ(leases.Find(3)->offset, 40) << "the line's place is kept";
  leases.Settle(3, /*acknowledged=*/true);
  leases.Settle(10, /*acknowledged=*/false);
  EXPECT_TRUE(leases.Empty());
  bool acknowledged = false;
  EXPECT_EQ(leases.Settled(b2, &acknowledged), Leases::Past::kThisDelivery);
  EXPECT_TRUE(acknowledged);
  // b carries deliveries 1, but position 3 last settled as delivery 2.
  EXPECT_EQ(leases.Settled(b, &acknowledged), Leases::Past::kOtherDelivery);
  EXPECT_EQ(leases.Settled(a, &acknowledged), Leases::Past::kThisDelivery);
  EXPECT_FALSE(acknowledged);
  EXPECT_EQ(leases.Settled({77, 1, 1}, &acknowledged), Leases::Past::kUnknown);
  EXPECT_EQ(leases.LeasedCount(), 0u);
  EXPECT_EQ(leases.NextDeadline(), -1);
}

}  // namespace
}  // namespace qs
