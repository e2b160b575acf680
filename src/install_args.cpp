/*
 * Turns start_install's JSON arguments into an InstallArgs record, and pulls single values out of
 * a command's argument object. The two text entry points parse first and then work on the parsed
 * value. decode_install_args accepts an object or an array form and hands each present field to
 * its decoder, which writes into the record only when the value passes. Every refusal comes back
 * as a reason string that names the kind of value found, using describe_json.
 */
#include "install_args.hpp"

#include <boost/json.hpp>

namespace vt {
namespace json = boost::json;

// Integers are shown with their value, so a bad port reads "found the integer -1" or "found the
// integer 70000"; other kinds are described without their value.
std::string describe_json(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "the boolean true" : "the boolean false";
    case json::kind::int64: return "the integer " + std::to_string(value.get_int64());
    case json::kind::uint64: return "the integer " + std::to_string(value.get_uint64());
    case json::kind::double_: return "a number with a fraction or an exponent";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "an unknown value";
}

namespace {

// Any string is accepted here; whether the mode is supported is decided by the install task.
Status decode_mode(const json::value& v, std::string& out) {
  if (!v.is_string()) return fail("`mode` must be a string, found " + describe_json(v));
  out = std::string(v.get_string());
  return {};
}

// Only JSON integers qualify: Boost.JSON reads any fraction or exponent (18789.0, 1e3)
// as a double, which is refused however whole its value.
Status decode_port(const json::value& v, std::uint16_t& out) {
  // Example: -1 is a negative int64 and fails the first test; 70000 passes it but fails the range
  // check; 8080 becomes the port.
  std::uint64_t n = 0;
  if (v.is_int64() && v.get_int64() >= 0)
    n = static_cast<std::uint64_t>(v.get_int64());
  else if (v.is_uint64())
    n = v.get_uint64();
  else
    return fail("`gateway_port` must be an integer from 0 to 65535, found " + describe_json(v));
  if (n > 65535) return fail("`gateway_port` must be an integer from 0 to 65535, found " + describe_json(v));
  out = static_cast<std::uint16_t>(n);
  return {};
}

}  // namespace

Result<InstallArgs> decode_install_args(const json::value& value) {
  InstallArgs args;
  if (const json::object* obj = value.if_object()) {
    if (const json::value* mode = obj->if_contains("mode"))
      if (auto st = decode_mode(*mode, args.mode); !st) return fail(st.error());
    if (const json::value* port = obj->if_contains("gateway_port"))
      if (auto st = decode_port(*port, args.gateway_port); !st) return fail(st.error());
    return args;
  }
  // In the positional form, [] keeps both defaults, ["deb"] sets only the mode, and ["deb", 8080]
  // sets both.
  if (const json::array* arr = value.if_array()) {
    if (arr->size() > 2)
      return fail("expected InstallArgs as an array of at most 2 elements, found " + std::to_string(arr->size()));
    if (arr->size() > 0)
      if (auto st = decode_mode((*arr)[0], args.mode); !st) return fail(st.error());
    if (arr->size() > 1)
      if (auto st = decode_port((*arr)[1], args.gateway_port); !st) return fail(st.error());
    return args;
  }
  return fail("expected InstallArgs as an object or an array, found " + describe_json(value));
}

Result<InstallArgs> decode_install_args_json(std::string_view json_text) {
  boost::system::error_code ec;
  json::value v = json::parse(json_text, ec);
  if (ec) return fail("malformed JSON: " + ec.message());
  return decode_install_args(v);
}

// The found value is returned by value, so it outlives the parsed document; a missing key fails
// with the key named.
Result<json::value> command_argument(std::string_view args_json, std::string_view key) {
  boost::system::error_code ec;
  json::value v = json::parse(args_json, ec);
  if (ec) return fail("malformed argument object: " + ec.message());
  const json::object* obj = v.if_object();
  if (obj == nullptr) return fail("the arguments must be an object, found " + describe_json(v));
  const json::value* found = obj->if_contains(key);
  if (found == nullptr) return fail("missing required key `" + std::string(key) + "`");
  return *found;
}

}  // namespace vt
