// The envelope encoders write the same bytes as building the envelopes and
// serialising them, for small and large messages.
#include <gtest/gtest.h>

#include "bridge/v1/bridge.pb.h"
#include "sidecar/connection.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(Encode, FirstPingIsFifteenBytes) {
  sandbox::v1::Request req;
  req.set_id("1");
  req.mutable_ping()->set_message("ping");
  auto out = sidecar::EncodeSandboxRequest(req);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(hex(out.value), "0a 0d 0a 0b 0a 01 31 12 06 0a 04 70 69 6e 67");
}

TEST(Encode, SandboxRequestsMatchTheEnvelope) {
  std::vector<sandbox::v1::Request> reqs(4);
  reqs[0].set_id("2");
  reqs[0].mutable_mount()->set_folder_name("demo");
  reqs[1].set_id("3");  // no payload
  reqs[2].mutable_write_file()->set_data(std::string(200, 'w'));  // two-byte lengths
  reqs[3].set_id("big");
  reqs[3].mutable_write_file()->set_data(std::string(3 << 20, 'x'));  // four-byte lengths
  for (const auto& req : reqs) {
    bridge::v1::Envelope env;
    *env.mutable_sandbox()->mutable_request() = req;
    auto out = sidecar::EncodeSandboxRequest(req);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out.value == env.SerializeAsString()) << req.id();
    bridge::v1::Envelope back;
    ASSERT_TRUE(back.ParseFromString(out.value));
    EXPECT_TRUE(back.sandbox().has_request());
    EXPECT_EQ(back.sandbox().request().id(), req.id());
  }
}

TEST(Encode, SandboxResponsesMatchTheEnvelope) {
  std::vector<sandbox::v1::Response> resps(4);
  resps[0].set_id("7");
  resps[0].mutable_error()->set_code(22);
  resps[0].mutable_error()->set_message("invalid path");
  resps[1].set_id("8");
  resps[1].mutable_read_file()->set_data(std::string(70000, 'r'));
  resps[1].mutable_read_file()->set_offset(5);
  resps[2].set_id("9");
  resps[2].mutable_create_file();  // present but empty member
  // resps[3]: all defaults, an empty response
  for (const auto& resp : resps) {
    bridge::v1::Envelope env;
    *env.mutable_sandbox()->mutable_response() = resp;
    auto out = sidecar::EncodeSandboxResponse(resp);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out.value == env.SerializeAsString()) << resp.id();
  }
}

TEST(Encode, TerminalResponsesMatchTheEnvelope) {
  terminal::v1::Response resp;
  resp.set_type("update");
  resp.set_terminal("shell");
  resp.set_action_id("a1");
  resp.add_output("line one");
  resp.add_output(std::string(300, 'o'));
  resp.set_terminal_status("running");
  bridge::v1::Envelope env;
  *env.mutable_terminal()->mutable_response() = resp;
  auto out = sidecar::EncodeTerminalResponse(resp);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value == env.SerializeAsString());
  EXPECT_EQ(out.value.substr(0, 1), "\x12");  // field 2 of the bridge envelope

  terminal::v1::Response empty;
  *env.mutable_terminal()->mutable_response() = empty;
  auto e = sidecar::EncodeTerminalResponse(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(hex(e.value), "12 02 12 00");
}

}  // namespace
