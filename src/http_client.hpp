#pragma once
// HTTPS GET over libcurl, shared by the manifest fetch and the package downloads:
// one new handle per request, proxies of the system and environment off, at most
// 10 redirects, Accept "*/*" only, TLS with the system's authorities (or
// SSL_CERT_FILE / SSL_CERT_DIR) and host-name verification.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vt::http {

struct Response {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// "404 Not Found", or "{code} <unknown status code>" for a code with no standard phrase.
std::string status_text(long status);

enum class ErrorKind {
  Builder,   // "builder error"
  Request,   // "error sending request for url (URL)"
  Redirect,  // "error following redirect for url (URL)"
  Body,      // "error decoding response body" (or the stream's own error while reading)
  Aborted,   // the caller's should_abort returned true
};

struct Error {
  ErrorKind kind;
  std::string text;  // the client's fixed text, as it reaches the user
};

struct StreamHandler {
  // Called once, when the final response's status and headers are known.
  // Returning false ends the transfer without reading the body (no error).
  std::function<bool(const Response&)> on_response;
  // Called for each body chunk in arrival order; false ends the transfer (Aborted).
  std::function<bool(std::string_view chunk)> on_chunk;
  // Polled while the transfer waits (at least every 100 ms); true ends it (Aborted).
  std::function<bool()> should_abort;
};

struct Options {
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit at all
};

// Streams one GET. Returns the final response on success (also when on_response
// stopped the transfer); an Error otherwise.
std::expected<Response, Error> get_stream(const std::string& url, const Options& options,
                                          const StreamHandler& handler);

}  // namespace vt::http
