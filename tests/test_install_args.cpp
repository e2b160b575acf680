/*
 * Checks vt::decode_install_args_json, which reads install arguments either as an object with
 * named keys or as an array of at most two positional values (mode, then port). When absent, mode
 * defaults to "deb" and the port to 18789. Accepted cases compare the decoded mode and
 * gateway_port. Rejected cases only require the error text to contain a word naming the problem.
 * The last test covers vt::command_argument, which takes one key's value out of a JSON object and
 * fails when the key or the object is missing.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "install_args.hpp"

namespace {

TEST(InstallArgs, AcceptedForms) {
  struct Case {
    const char* json;
    const char* mode;
    unsigned port;
  };
  // The decoder passes any mode string through unchanged, including empty and non-ASCII text.
  // Ports 0 and 65535 are the two ends of the accepted range.
  const Case cases[] = {
      {R"({"mode":"deb","gateway_url":null,"gateway_port":18789})", "deb", 18789},
      {"{}", "deb", 18789},
      {"[]", "deb", 18789},
      {R"(["deb",8080])", "deb", 8080},
      {R"(["rpm"])", "rpm", 18789},
      {R"({"mode":"rpm"})", "rpm", 18789},  // the task, not the decoder, refuses other modes
      {R"({"gateway_port":0})", "deb", 0},
      {R"({"gateway_port":65535})", "deb", 65535},
      {R"({"gateway_port":80,"mode":""})", "", 80},
      // Unknown keys are skipped whatever they hold.
      {R"({"extra":[1,{"x":null}],"gateway_url":"http://h","mode":"中文"})", "中文", 18789},
      {R"( { "gateway_port" : 1024 } )", "deb", 1024},
      {R"({"gateway_port":1,"gateway_port":2})", "deb", 2},  // the last of a repeated key counts
  };
  for (const auto& c : cases) {
    auto args = vt::decode_install_args_json(c.json);
    ASSERT_TRUE(args.has_value()) << c.json << ": " << args.error();
    EXPECT_EQ(args->mode, c.mode) << c.json;
    EXPECT_EQ(args->gateway_port, c.port) << c.json;
  }
}

TEST(InstallArgs, RejectedValuesNameTheProblem) {
  struct Case {
    const char* json;
    const char* reason_part;
  };
  // Ports must be plain integers in 0..65535. 65536, -1 and the 64-bit unsigned maximum are out of
  // range. 18789.0 and 1e3 are refused for their notation even though their values are whole
  // numbers. Top-level scalars are rejected by naming their JSON type, and an array may hold at
  // most two values.
  const Case cases[] = {
      {R"({"gateway_port":65536})", "gateway_port"},
      {R"({"gateway_port":-1})", "gateway_port"},
      {R"({"gateway_port":18789.0})", "fraction or an exponent"},
      {R"({"gateway_port":1e3})", "fraction or an exponent"},
      {R"({"gateway_port":"18789"})", "a string"},
      {R"({"gateway_port":null})", "null"},
      {R"({"gateway_port":true})", "boolean"},
      {R"({"gateway_port":18446744073709551615})", "gateway_port"},
      {R"({"mode":null})", "mode"},
      {R"({"mode":1})", "mode"},
      {R"(["deb",8080,1])", "at most 2"},
      {R"([1])", "mode"},
      {R"(["deb","8080"])", "gateway_port"},
      {"null", "null"},
      {"true", "boolean"},
      {"5", "integer"},
      {R"("deb")", "a string"},
      {"{", "malformed"},
  };
  for (const auto& c : cases) {
    auto args = vt::decode_install_args_json(c.json);
    ASSERT_FALSE(args.has_value()) << c.json;
    EXPECT_NE(args.error().find(c.reason_part), std::string::npos) << c.json << ": " << args.error();
  }
}

TEST(InstallArgs, CommandArgumentIsTakenFromTheArgumentObject) {
  // The value comes back as a JSON value, here an object; unrelated keys beside it are ignored.
  auto v = vt::command_argument(R"({"args":{"mode":"deb"},"other":1})", "args");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_object());

  // A near-miss key name does not count, and the error quotes the missing key in backticks.
  auto missing = vt::command_argument(R"({"arg":{}})", "args");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing required key `args`");

  // A top-level array and truncated JSON both fail.
  EXPECT_FALSE(vt::command_argument("[]", "args").has_value());
  EXPECT_FALSE(vt::command_argument("{\"args\":", "args").has_value());
}

}  // namespace
