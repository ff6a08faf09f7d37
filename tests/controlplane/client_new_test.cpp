#include <gtest/gtest.h>

#include <string>

#include "controlplane/client.h"

namespace quelmaris::controlplane {
namespace {

constexpr char kRefused[] = "控制面地址必须是不包含路径和查询参数的 HTTPS 地址";

struct Accepted {
  const char* input;
  const char* stored;
  const char* hostname;
};

// Names the case by its input in test listings instead of dumping its bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class NewAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(NewAccepts, StoresTrimmedTextAndHostname) {
  const auto& c = GetParam();
  auto client = Client::New(c.input);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ(client->BaseURL(), c.stored);
  EXPECT_EQ(client->Hostname(), c.hostname);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewAccepts,
    ::testing::Values(
        Accepted{"https://api.example.com", "https://api.example.com", "api.example.com"},
        Accepted{"  https://api.example.com/  ", "https://api.example.com", "api.example.com"},
        Accepted{"https://api.example.com///", "https://api.example.com", "api.example.com"},
        Accepted{"\thttps://api.example.com/\n", "https://api.example.com", "api.example.com"},
        Accepted{"HTTPS://API.Example.com", "HTTPS://API.Example.com", "API.Example.com"},
        Accepted{"https://api.example.com:8443/", "https://api.example.com:8443",
                 "api.example.com"},
        Accepted{"https://127.0.0.1:9443", "https://127.0.0.1:9443", "127.0.0.1"},
        Accepted{"https://[::1]", "https://[::1]", "::1"},
        Accepted{"https://[2001:db8::7]:443/", "https://[2001:db8::7]:443", "2001:db8::7"},
        Accepted{"\u3000https://api.example.com\u3000", "https://api.example.com",
                 "api.example.com"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class NewRefuses : public ::testing::TestWithParam<const char*> {};

TEST_P(NewRefuses, WithTheFixedText) {
  auto client = Client::New(GetParam());
  ASSERT_FALSE(client.has_value()) << client->BaseURL();
  EXPECT_EQ(client.error().Text(), kRefused);
  EXPECT_EQ(client.error().Cause(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewRefuses,
    ::testing::Values("http://api.example.com", "ftp://api.example.com",
                      "https://user@api.example.com", "https://user:secret@api.example.com",
                      "https://@api.example.com", "https://api.example.com/v1",
                      "https://api.example.com/v1/", "https://api.example.com?x=1",
                      "https://api.example.com/?x=1", "https://api.example.com#top",
                      // A bare mark would swallow every appended path.
                      "https://api.example.com?", "https://api.example.com#", "api.example.com",
                      "//api.example.com", "", "   ", "/", "https://", "https:///",
                      "https:api.example.com", "https://:443", "https://api.example.com:https",
                      "https://api example.com", "https://api.example.com/ x",
                      "https://api.exa\x01mple.com", "://api.example.com", "https://[::1"));

TEST(Client, UserAgentNamesVersionSystemAndArchitecture) {
  auto client = Client::New("https://api.example.com");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->UserAgent(), "QuelmarisVPN-Windows/1.0.36 (windows; amd64)");
}

}  // namespace
}  // namespace quelmaris::controlplane
