/*
 * Checks how a pool leases IPv4 addresses to MAC addresses, starting from a first address and a
 * count. Acquiring adds a hold and releasing removes one, but an idle address stays bound to its
 * last MAC until a full pool needs it for another. Each test builds its own pool, and the order of
 * the calls within a test decides the addresses expected.
 */
#include "relay/address_pool.h"

#include <gtest/gtest.h>

namespace tolvane::relay {
namespace {

MacAddress mac(std::uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

TEST(AddressPool, HandsOutAddressesInOrderAndTheSameOneToTheSameMac) {
  AddressPool pool({10, 0, 0, 2}, 253);
  EXPECT_EQ(pool.acquire(mac(1)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.acquire(mac(2)), (Ipv4Address{10, 0, 0, 3}));
  pool.release(mac(1));
  // A reconnecting client gets its old address, also after its hold was released.
  EXPECT_EQ(pool.acquire(mac(1)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.acquire(mac(3)), (Ipv4Address{10, 0, 0, 4}));
  EXPECT_EQ(pool.held(), 3u);
}

TEST(AddressPool, CarriesAcrossOctets) {
  AddressPool pool({10, 0, 0, 255}, 2);
  EXPECT_EQ(pool.acquire(mac(1)), (Ipv4Address{10, 0, 0, 255}));
  EXPECT_EQ(pool.acquire(mac(2)), (Ipv4Address{10, 0, 1, 0}));
}

TEST(AddressPool, FullPoolRefusesUntilAHolderLeavesThenReclaimsTheOldestIdle) {
  AddressPool pool({10, 0, 0, 2}, 2);
  ASSERT_TRUE(pool.acquire(mac(1)));
  ASSERT_TRUE(pool.acquire(mac(2)));
  EXPECT_EQ(pool.acquire(mac(3)), std::nullopt);

  pool.release(mac(2));
  pool.release(mac(1));
  // Both idle: the one released first goes first.
  EXPECT_EQ(pool.acquire(mac(3)), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_EQ(pool.acquire(mac(4)), (Ipv4Address{10, 0, 0, 2}));
  // Their former owners lost the binding.
  EXPECT_EQ(pool.addressOf(mac(1)), std::nullopt);
  // Both addresses are now held by mac(3) and mac(4), so a former owner is refused like a
  // newcomer.
  EXPECT_EQ(pool.acquire(mac(2)), std::nullopt);
}

TEST(AddressPool, AnAddressHeldTwiceStaysHeldUntilBothRelease) {
  AddressPool pool({10, 0, 0, 2}, 1);
  ASSERT_TRUE(pool.acquire(mac(1)));
  ASSERT_TRUE(pool.acquire(mac(1)));  // an old session and its reconnection
  pool.release(mac(1));
  EXPECT_EQ(pool.acquire(mac(2)), std::nullopt);
  pool.release(mac(1));
  EXPECT_EQ(pool.held(), 0u);
  EXPECT_EQ(pool.acquire(mac(2)), (Ipv4Address{10, 0, 0, 2}));
}

TEST(AddressPool, ReleasingUnknownOrUnheldMacsChangesNothing) {
  AddressPool pool({10, 0, 0, 2}, 1);
  pool.release(mac(9));
  ASSERT_TRUE(pool.acquire(mac(1)));
  pool.release(mac(1));
  // The extra release must not push the hold count below zero, or the next acquire would not bring
  // held() back to 1.
  pool.release(mac(1));
  EXPECT_EQ(pool.held(), 0u);
  ASSERT_TRUE(pool.acquire(mac(1)));
  EXPECT_EQ(pool.held(), 1u);
}

}  // namespace
}  // namespace tolvane::relay
