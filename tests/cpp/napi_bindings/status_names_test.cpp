#include "napi_bindings/status_names.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::napi {
namespace {

struct NameCase {
  int status;
  const char* name;
};

class StatusNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(StatusNameTest, Name) {
  EXPECT_EQ(statusName(GetParam().status), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusNameTest,
                         ::testing::Values(NameCase{0, "Ok"}, NameCase{1, "InvalidArg"}, NameCase{3, "StringExpected"},
                                           NameCase{10, "PendingException"},
                                           NameCase{20, "DetachableArraybufferExpected"},
                                           NameCase{22, "NoExternalBuffersAllowed"}, NameCase{23, "Unknown"},
                                           NameCase{1000, "Unknown"}, NameCase{-1, "Unknown"}),
                         [](const auto& info) {
                           const int status = info.param.status;
                           return (status < 0 ? "Minus" + std::to_string(-status) : std::to_string(status)) + "_" +
                                  info.param.name;
                         });

}  // namespace
}  // namespace tolvane::napi
