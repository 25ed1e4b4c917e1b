#include "worker/cert_hash.h"

#include <gtest/gtest.h>

#include "protocol/log_capture.h"

namespace tolvane::worker {
namespace {

using testing::LogCapture;

constexpr std::string_view kDigits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const transport::Sha256Digest kDigest{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                      0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                      0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::string withColons(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(digits.substr(i, 2));
  }
  return out;
}

struct HashCase {
  std::string name;
  std::string text;
  // Expected digest, or the error record when the text is unusable.
  std::optional<transport::Sha256Digest> digest;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const HashCase& c) { return os << c.name; }

class DecodeCertHashTable : public ::testing::TestWithParam<HashCase> {};

TEST_P(DecodeCertHashTable, DecodesOrRejects) {
  LogCapture logs;
  const auto& param = GetParam();
  const auto result = decodeCertHash(param.text);
  std::vector<testing::LogRecord> expected{testing::info("[WebTransport] Using certificate hash: " + param.text)};
  if (param.digest) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, param.digest);
  } else {
    EXPECT_FALSE(result.has_value());
    expected.push_back(testing::error(param.error));
  }
  EXPECT_EQ(logs.records(), expected);
}

std::string replaceAt(std::string text, std::size_t at, char c) {
  text[at] = c;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeCertHashTable,
    ::testing::Values(
        HashCase{"plain_mixed_case", std::string(kDigits), kDigest, ""},
        HashCase{"colon_pairs", withColons(kDigits), kDigest, ""},
        HashCase{"lower_case", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", kDigest, ""},
        HashCase{"colons_anywhere", ":::" + std::string(kDigits.substr(0, 1)) + "::" + std::string(kDigits.substr(1)) + ":",
                 kDigest, ""},
        HashCase{"sixty_two_digits", std::string(kDigits.substr(0, 62)), std::nullopt,
                 "[WebTransport] Hash must be 32 bytes, got 31 bytes"},
        HashCase{"sixty_six_digits", std::string(kDigits) + "ab", std::nullopt,
                 "[WebTransport] Hash must be 32 bytes, got 33 bytes"},
        HashCase{"odd_length_wins_over_bad_characters", "zz" + std::string(kDigits.substr(0, 61)), std::nullopt,
                 "[WebTransport] Invalid hex hash: Odd number of digits"},
        HashCase{"hex_prefix", "0x" + std::string(kDigits), std::nullopt,
                 "[WebTransport] Invalid hex hash: Invalid character 'x' at position 1"},
        HashCase{"space_at_position_six", replaceAt(std::string(kDigits), 6, ' '), std::nullopt,
                 "[WebTransport] Invalid hex hash: Invalid character ' ' at position 6"},
        HashCase{"first_of_pair_examined_first", "gz" + std::string(kDigits.substr(2)), std::nullopt,
                 "[WebTransport] Invalid hex hash: Invalid character 'g' at position 0"},
        HashCase{"position_counts_without_colons", "00:11:2g" + std::string(kDigits.substr(6)), std::nullopt,
                 "[WebTransport] Invalid hex hash: Invalid character 'g' at position 5"},
        HashCase{"non_ascii_byte_shown_as_latin1", "\u00e9" + std::string(kDigits.substr(2)), std::nullopt,
                 "[WebTransport] Invalid hex hash: Invalid character '\u00c3' at position 0"},
        HashCase{"second_of_pair", "0" + std::string(1, '\n') + std::string(kDigits.substr(2)), std::nullopt,
                 "[WebTransport] Invalid hex hash: Invalid character '\n' at position 1"},
        HashCase{"empty", "", std::nullopt, "[WebTransport] Hash must be 32 bytes, got 0 bytes"},
        HashCase{"only_colons", ":::", std::nullopt, "[WebTransport] Hash must be 32 bytes, got 0 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeCertHash, AbsentTextMeansRootVerificationAndLogsNothing) {
  LogCapture logs;
  const auto result = decodeCertHash(std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(logs.records().empty());
}

// Several hashes: all of them pinned in order, or nothing when any one is
// unusable, with the same record the single one gives.
TEST(DecodeCertHashes, PinsEveryHashOrNoneWhenOneIsUnusable) {
  transport::Sha256Digest other = kDigest;
  other[0] = 0x01;
  const std::string otherDigits = "01" + std::string(kDigits.substr(2));
  {
    LogCapture logs;
    const auto both = decodeCertHashes(std::string(kDigits), {withColons(otherDigits)});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(*both, (PinnedDigests{kDigest, other}));
  }
  {
    LogCapture logs;
    EXPECT_FALSE(decodeCertHashes(std::string(kDigits), {otherDigits, "abc"}).has_value());
    bool logged = false;
    for (const auto& record : logs.records())
      logged = logged || record.message == "[WebTransport] Invalid hex hash: Odd number of digits";
    EXPECT_TRUE(logged);
  }
  const auto none = decodeCertHashes(std::nullopt, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty()) << "no hash: trusted roots";
}

}  // namespace
}  // namespace tolvane::worker
