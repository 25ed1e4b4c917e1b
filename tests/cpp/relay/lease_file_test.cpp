#include "relay/lease_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tolvane::relay {
namespace {

MacAddress mac(std::uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

bool sameBindings(const std::vector<AddressPool::Binding>& a, const std::vector<AddressPool::Binding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].mac != b[i].mac || a[i].address != b[i].address) return false;
  }
  return true;
}

class LeaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lease-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(LeaseFileTest, WrittenBindingsReadBackInOrderFromAFileReplacedWhole) {
  const std::vector<AddressPool::Binding> bindings = {{mac(2), {10, 0, 0, 3}}, {mac(1), {10, 0, 0, 2}}};
  const auto path = root_ / kLeaseFileName;
  ASSERT_EQ(writeLeaseFile(path, {{mac(9), {10, 0, 0, 9}}}), std::nullopt);
  ASSERT_EQ(writeLeaseFile(path, bindings), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);

  ReadLeases read;
  ASSERT_EQ(readLeaseFile(path, read), std::nullopt);
  EXPECT_TRUE(sameBindings(read.bindings, bindings));
  EXPECT_EQ(read.skipped, 0u);
}

TEST_F(LeaseFileTest, AMissingFileIsAFirstStartAndAnUnreadableOneAnError) {
  ReadLeases read;
  EXPECT_EQ(readLeaseFile(root_ / "none", read), std::nullopt);
  EXPECT_TRUE(read.bindings.empty());
  EXPECT_NE(readLeaseFile(root_, read), std::nullopt);  // a directory
}

TEST(LeaseText, MalformedLinesAreSkippedAndTheFirstIsNamed) {
  const struct {
    const char* name;
    const char* line;
  } bad[] = {
      {"NoAddress", "52:54:00:00:00:01"},
      {"ShortMac", "52:54:00:00:01 10.0.0.2"},
      {"NotHex", "52:54:00:00:zz:01 10.0.0.2"},
      {"DashedMac", "52-54-00-00-00-01 10.0.0.2"},
      {"GroupMac", "01:00:5e:00:00:01 10.0.0.2"},
      {"BadAddress", "52:54:00:00:00:01 10.0.0.256"},
      {"TrailingText", "52:54:00:00:00:01 10.0.0.2 x"},
      {"TwoSpaces", "52:54:00:00:00:01  10.0.0.2"},
      {"Binary", "\x01\x02\xff"},
  };
  for (const auto& c : bad) {
    const std::string text = std::string("# leases\n\n52:54:00:00:00:07 10.0.0.7\n") + c.line + "\n52:54:00:00:00:08 10.0.0.8";
    const ReadLeases read = parseLeases(text);
    EXPECT_EQ(read.skipped, 1u) << c.name;
    EXPECT_EQ(read.firstSkipped, std::optional<std::size_t>(4)) << c.name;
    EXPECT_TRUE(sameBindings(read.bindings, {{mac(7), {10, 0, 0, 7}}, {mac(8), {10, 0, 0, 8}}})) << c.name;
  }
}

TEST(LeaseText, ReadingStopsAtTheLargestPoolsWorth) {
  std::vector<AddressPool::Binding> many;
  for (std::uint32_t i = 0; i < kMaxLeases + 3; ++i) {
    many.push_back({MacAddress{0x52, 0x54, 0, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)},
                    fromUint32(0x0A000000u + i)});
  }
  const ReadLeases read = parseLeases(formatLeases(many));
  EXPECT_EQ(read.bindings.size(), kMaxLeases);
  EXPECT_EQ(read.skipped, 3u);
}

TEST_F(LeaseFileTest, AFileLargerThanTheBoundIsRefusedUnread) {
  const auto path = root_ / kLeaseFileName;
  {
    std::ofstream file(path);
    const std::string line = "52:54:00:00:00:01 10.0.0.2\n";
    for (std::size_t i = 0; i < 2 * kMaxLeases + 100; ++i) file << line << "# padding padding padding padding\n";
  }
  ReadLeases read;
  EXPECT_NE(readLeaseFile(path, read), std::nullopt);
  EXPECT_TRUE(read.bindings.empty());
}

}  // namespace
}  // namespace tolvane::relay
