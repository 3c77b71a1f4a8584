/*
 * Pins the protobuf wire encoding of bridge, sandbox and terminal messages, so byte layout, field
 * numbers and oneof selection stay as peers expect. Encodings are compared either as hex text or
 * by scanning the raw bytes.
 */
#include <gtest/gtest.h>

#include "bridge/v1/bridge.pb.h"

namespace {

// Renders each byte as two lower-case hex digits, separated by spaces; for example, bytes 0x0a
// 0x0d become "0a 0d".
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

TEST(Wire, FirstPingIsFifteenBytes) {
  bridge::v1::Envelope env;
  auto* req = env.mutable_sandbox()->mutable_request();
  req->set_id("1");
  req->mutable_ping()->set_message("ping");
  EXPECT_EQ(hex(env.SerializeAsString()), "0a 0d 0a 0b 0a 01 31 12 06 0a 04 70 69 6e 67");
}

TEST(Wire, ErrorMemberIsField50) {
  sandbox::v1::Response resp;
  resp.mutable_error()->set_code(22);
  // The five characters are the first two bytes: field 50 is above 15, so its tag takes a two-byte
  // varint.
  EXPECT_EQ(hex(resp.SerializeAsString()).substr(0, 5), "92 03");
}

TEST(Wire, EmptyPayloadDecodesToNoMember) {
  bridge::v1::Envelope env;
  ASSERT_TRUE(env.ParseFromString(""));
  EXPECT_EQ(env.msg_case(), bridge::v1::Envelope::MSG_NOT_SET);
}

TEST(Wire, ZeroLengthReadFileStillCountsAsReadFile) {
  sandbox::v1::Request req;
  // An empty submessage is still written as its tag with zero length, which selects the oneof
  // member on decode.
  req.mutable_read_file();
  sandbox::v1::Request back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.payload_case(), sandbox::v1::Request::kReadFile);
}

TEST(Wire, TerminalResponseNeverCarriesUnsetFields) {
  terminal::v1::Response r;
  r.set_type("finish");
  r.add_output("x");
  std::string bytes = r.SerializeAsString();
  for (size_t i = 0; i < bytes.size(); i++) {
    // Field 4 (varint, tag 0x20) and field 8 (length-delimited, tag 0x42) are never set.
    EXPECT_NE(static_cast<unsigned char>(bytes[i]), 0x20);
    EXPECT_NE(static_cast<unsigned char>(bytes[i]), 0x42);
  }
}

}  // namespace
