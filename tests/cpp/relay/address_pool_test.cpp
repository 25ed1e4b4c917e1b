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

TEST(AddressPool, RestoredBindingsGiveEachMacItsOldAddressWhateverOrderTheyComeBackIn) {
  AddressPool before({10, 0, 0, 2}, 4);
  for (std::uint8_t m : {1, 2, 3}) ASSERT_TRUE(before.acquire(mac(m)));
  before.release(mac(2));

  AddressPool after({10, 0, 0, 2}, 4);
  for (const auto& binding : before.bindings()) ASSERT_TRUE(after.restore(binding.mac, binding.address));
  EXPECT_EQ(after.held(), 0u);
  // Re-registration in the opposite order.
  EXPECT_EQ(after.acquire(mac(3)), (Ipv4Address{10, 0, 0, 4}));
  EXPECT_EQ(after.acquire(mac(2)), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_EQ(after.acquire(mac(1)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(after.acquire(mac(4)), (Ipv4Address{10, 0, 0, 5}));
}

TEST(AddressPool, RestoreLeavesTheAddressesBelowFreeAndRefusesWhatDoesNotFit) {
  AddressPool pool({10, 0, 0, 2}, 4);
  const std::uint64_t untouched = pool.changes();
  const struct {
    const char* name;
    MacAddress mac;
    Ipv4Address address;
    bool taken;
  } cases[] = {
      {"LastOfThePool", mac(1), {10, 0, 0, 5}, true},
      {"BelowThePool", mac(2), {10, 0, 0, 1}, false},
      {"AboveThePool", mac(2), {10, 0, 0, 6}, false},
      {"AddressBoundAlready", mac(2), {10, 0, 0, 5}, false},
      {"MacBoundAlready", mac(1), {10, 0, 0, 3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pool.restore(c.mac, c.address), c.taken) << c.name;
  EXPECT_EQ(pool.changes(), untouched + 1);
  // New clients get the free addresses below it, lowest first.
  EXPECT_EQ(pool.acquire(mac(7)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.acquire(mac(8)), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_EQ(pool.acquire(mac(9)), (Ipv4Address{10, 0, 0, 4}));
  // The pool full of bindings: the restored idle one is reclaimed, not doubled.
  EXPECT_EQ(pool.acquire(mac(10)), (Ipv4Address{10, 0, 0, 5}));
  EXPECT_EQ(pool.addressOf(mac(1)), std::nullopt);
  EXPECT_EQ(pool.acquire(mac(11)), std::nullopt);
}

TEST(AddressPool, ChangesCountNewAndMovedBindingsOnly) {
  AddressPool pool({10, 0, 0, 2}, 1);
  ASSERT_TRUE(pool.acquire(mac(1)));
  const std::uint64_t bound = pool.changes();
  pool.release(mac(1));
  ASSERT_TRUE(pool.acquire(mac(1)));  // the same binding again: nothing to write
  EXPECT_EQ(pool.changes(), bound);
  pool.release(mac(1));
  ASSERT_TRUE(pool.acquire(mac(2)));  // reclaimed for another MAC
  EXPECT_GT(pool.changes(), bound);
}

}  // namespace
}  // namespace tolvane::relay
