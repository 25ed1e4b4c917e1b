// A real TAP device in a network namespace of the test's own: the kernel
// answers an ARP request written to it, and the answer is read back.
#include "relay/tap_device.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>

namespace tolvane::relay {
namespace {

constexpr std::uint8_t kGuestMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Builds 42 bytes: a 14-byte Ethernet header and a 28-byte ARP body. The guest's MAC goes in
// twice, as Ethernet source and as ARP sender, and the target's MAC is zero because it is what the
// request asks for.
Bytes arpRequest() {
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), kGuestMac, kGuestMac + 6);
  f.insert(f.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01});
  f.insert(f.end(), kGuestMac, kGuestMac + 6);
  f.insert(f.end(), {10, 9, 0, 2, 0, 0, 0, 0, 0, 0, 10, 9, 0, 1});  // who has 10.9.0.1, tell 10.9.0.2
  return f;
}

// The size test comes first because the indexes after it reach byte 31. Bytes 12 and 13 are the
// EtherType, 20 and 21 the ARP operation (2 is a reply), and 28 to 31 the sender's address.
bool isArpReplyForGuest(ByteView f) {
  return f.size() >= 42 && std::equal(kGuestMac, kGuestMac + 6, f.begin()) && f[12] == 0x08 && f[13] == 0x06 &&
         f[20] == 0x00 && f[21] == 0x02 && f[28] == 10 && f[29] == 9 && f[30] == 0 && f[31] == 1;
}

// Runs in a child with a network namespace of its own; the exit code says
// which step failed.
int checkInPrivateNamespace() {
  // Must come before the device is opened, so that the device and its address are made in the new
  // namespace and not in the host's.
  if (unshare(CLONE_NEWNET) != 0) return 10;
  asio::io_context io;
  auto opened = TapDevice::open(io.get_executor(), "tvtest0");
  if (!std::holds_alternative<std::shared_ptr<TapDevice>>(opened)) {
    std::fprintf(stderr, "%s\n", std::get<std::string>(opened).c_str());
    return 11;
  }
  auto tap = std::get<std::shared_ptr<TapDevice>>(opened);
  // The shell inherits this process's namespace, so it sees tvtest0. The address must be set
  // before the request is written, or the kernel has no reason to answer for 10.9.0.1.
  if (std::system("ip link set lo up && ip link set tvtest0 up && ip addr add 10.9.0.1/24 dev tvtest0") != 0) return 12;
  bool answered = false;
  tap->start([&](ByteView frame) {
    if (isArpReplyForGuest(frame)) answered = true;
  });
  if (!tap->write(arpRequest())) return 13;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!answered && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(50));
  if (!answered) return 14;
  // Only a lower bound for reads, since the kernel may send frames of its own besides the reply.
  if (tap->framesWritten() != 1 || tap->framesRead() < 1) return 15;
  return 0;
}

TEST(TapDevice, TheKernelAnswersAnArpRequestWrittenToIt) {
  if (geteuid() != 0) {
    // On CI a missing privilege fails the test, so it cannot be skipped there unnoticed.
    if (std::getenv("CI")) FAIL() << "needs root, as CI runs";
    GTEST_SKIP() << "needs root (a TAP device in a private network namespace)";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // unshare() then changes only the child's network. _exit() keeps the child from running the exit
  // handlers it inherited from the test process.
  if (child == 0) _exit(checkInPrivateNamespace());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status)
                                    << " failed (11 open, 12 configure, 13 write, 14 no ARP reply)";
}

TEST(TapDevice, ABadNameIsRefusedWithAReason) {
  asio::io_context io;
  auto opened = TapDevice::open(io.get_executor(), "a-name-longer-than-fifteen");
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_NE(std::get<std::string>(opened).find("1 to 15 characters"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::relay
