#pragma once
// HTTPS GET over libcurl, shared by the manifest fetch and the package downloads:
// one new handle per request, proxies of the system and environment off, at most
// 10 redirects, Accept "*/*" only (no user agent, no compression), TLS with the
// system's authorities (or SSL_CERT_FILE / SSL_CERT_DIR) and host-name verification.
// Only https URLs are used, for the request and for every redirect.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vt::http {

inline constexpr int MAX_REDIRECTS = 10;
// The client's text for a body that failed after the headers; the manifest says the same
// of a body it cannot decode.
inline constexpr std::string_view BODY_ERROR = "error decoding response body";

struct Response {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // none when the response declares no length
};

// "404 Not Found", or "{code} <unknown status code>" for a code with no registered phrase.
std::string status_text(long status);

enum class ErrorKind {
  Builder,   // the client could not be set up: "builder error"
  Request,   // no response: "error sending request for url (URL)", or "builder error" for a
             // URL the client cannot use (not absolute https)
  Redirect,  // more than MAX_REDIRECTS in a row, or a redirect away from https:
             // "error following redirect for url (URL)"
  Body,      // the body failed after the headers: "error decoding response body"
  Aborted,   // on_chunk returned false or should_abort returned true: "request aborted"
};

struct Error {
  ErrorKind kind;
  std::string text;  // the client's fixed text, as it reaches the user
};

struct StreamHandler {
  // Called once, when the final response's status and headers are known.
  // Returning false ends the transfer without reading the body (no error).
  std::function<bool(const Response&)> on_response;
  // Called for each body chunk in arrival order (never empty; what arrived in one receive
  // round, at most about 1 MiB); false ends the transfer (Aborted).
  std::function<bool(std::string_view chunk)> on_chunk;
  // Polled while the transfer runs, at least every 100 ms even when the connection is
  // silent; true ends it (Aborted).
  std::function<bool()> should_abort;
};

struct Options {
  // Covers the whole exchange, redirects and body included; none: no limit at all.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// Streams one GET. Returns the final response on success (also when on_response
// stopped the transfer); an Error otherwise.
std::expected<Response, Error> get_stream(const std::string& url, const Options& options,
                                          const StreamHandler& handler);

}  // namespace vt::http
