#include "common/url_redaction.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace tolvane {
namespace {

struct RedactionCase {
  std::string url;
  std::string shown;
};

std::ostream& operator<<(std::ostream& os, const RedactionCase& c) { return os << c.url; }

class RedactUrlTable : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactUrlTable, HidesCredentialsOnly) { EXPECT_EQ(redactUrl(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactUrlTable,
    ::testing::Values(RedactionCase{"https://relay.example:4433/link", "https://relay.example:4433/link"},
                      RedactionCase{"https://user:secret@relay.example/link", "https://relay.example/link"},
                      RedactionCase{"https://user@relay.example", "https://relay.example"},
                      RedactionCase{"https://a@b:c@relay.example/", "https://relay.example/"},
                      RedactionCase{"https://relay.example/link?token=abc", "https://relay.example/link?token=***"},
                      RedactionCase{"https://relay.example/?a=1&b=&c=x=y", "https://relay.example/?a=***&b=***&c=***"},
                      RedactionCase{"https://relay.example/?secretvalue", "https://relay.example/?***"},
                      RedactionCase{"https://relay.example/?a=1&&b=2", "https://relay.example/?a=***&&b=***"},
                      RedactionCase{"https://relay.example/?", "https://relay.example/?"},
                      RedactionCase{"https://u:p@relay.example/p?k=v#frag", "https://relay.example/p?k=***#***"},
                      // A query hidden behind a '#' is hidden too, and a second '#' is part of the fragment.
                      RedactionCase{"/#?token=abc", "/#?token=***"},
                      RedactionCase{"/link#a=1&token=abc#b", "/link#a=***&token=***"},
                      RedactionCase{"/?token=abc#?token=def", "/?token=***#?token=***"},
                      RedactionCase{"/?a=1?token=abc", "/?a=***"},
                      RedactionCase{"/#", "/#"},
                      RedactionCase{"https://relay.example/mail@box", "https://relay.example/mail@box"},
                      RedactionCase{"https://relay.example?x@y=1", "https://relay.example?x@y=***"},
                      RedactionCase{"https://[::1]:4433/", "https://[::1]:4433/"},
                      RedactionCase{"not a url", "not a url"},
                      RedactionCase{"", ""}),
    [](const auto& info) { return testing::caseName(info.param.url); });

}  // namespace
}  // namespace tolvane
