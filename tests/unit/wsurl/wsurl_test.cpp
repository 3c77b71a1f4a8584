#include "wsurl/wsurl.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace wsurl {
namespace {

// The scheme is not checked, so http and made-up schemes pass through, and input starting with a
// slash is left alone.
TEST(NormalizeTest, Table) {
  struct Case {
    const char* raw;
    const char* defaultPath;
    const char* want;
  } cases[] = {
      {"127.0.0.1:19780", "/sidecar", "ws://127.0.0.1:19780/sidecar"},
      {"ws://127.0.0.1:19780/sidecar", "/sidecar", "ws://127.0.0.1:19780/sidecar"},
      {"ws://host/custom", "/sidecar", "ws://host/custom"},
      {"ws://host/", "/sidecar", "ws://host/sidecar"},
      {"ws://host", "/sidecar", "ws://host/sidecar"},
      {"wss://host?x=1", "/sidecar", "wss://host/sidecar?x=1"},
      {"wss://host/?x=1#frag", "/sidecar", "wss://host/sidecar?x=1#frag"},
      {"ws://host#f", "/sidecar", "ws://host/sidecar#f"},
      {"ws://host", "", "ws://host/"},
      {"ws://host/", "", "ws://host/"},
      {"ws://host", "sidecar", "ws://host/sidecar"},
      {"http://host:8080", "/sidecar", "http://host:8080/sidecar"},
      {"anything://host/p", "/sidecar", "anything://host/p"},
      {"localhost", "/sidecar", "ws://localhost/sidecar"},
      {"[::1]:19780", "/sidecar", "ws://[::1]:19780/sidecar"},
      {"user:pw@host:1/a/b?q", "/sidecar", "ws://user:pw@host:1/a/b?q"},
      {"host//", "/sidecar", "ws://host//"},
      {"ws://host", "/", "ws://host/"},
      {"ws:///", "/sidecar", "ws:///sidecar"},
      {"/p://x", "/sidecar", "/p://x"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = Normalize(c.raw, c.defaultPath);
    ASSERT_TRUE(got.ok()) << c.raw << ": " << got.err.text();
    EXPECT_EQ(got.value, c.want) << "raw " << c.raw << " default " << c.defaultPath;
  }
}

TEST(NormalizeTest, ParseFailuresAreReturnedUnchanged) {
  struct Case {
    const char* raw;
    const char* parsed;  // what reaches the parser
  } cases[] = {
      {"ws://[::1", "ws://[::1"},
      {"ws://host/a b", "ws://host/a b"},
      {"bad host", "ws://bad host"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = Normalize(c.raw, "/sidecar");
    ASSERT_FALSE(got.ok()) << c.raw << " gave " << got.value;
    // Parses the same string directly to obtain the expected error message.
    auto direct = boost::urls::parse_uri_reference(c.parsed);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(got.err.text(), direct.error().message()) << c.raw;
    EXPECT_FALSE(got.err.text().empty());
  }
}

}  // namespace
}  // namespace wsurl
