/*
 * Performs HTTPS GET requests with libcurl and streams the body to a caller's StreamHandler.
 * get_stream parses the URL, then runs each hop of the redirect chain on one reused easy handle
 * inside a multi handle, following redirects itself so that only the final response reaches
 * on_response. Each hop gets a fresh Attempt that the header and body callbacks reach through
 * libcurl's user pointers; run drives the transfer in rounds, flushing gathered body bytes and
 * asking should_abort between them. Failures come back as an Error whose kind tells setup,
 * request, redirect, body and abort failures apart.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "text.hpp"

namespace vt::http {

namespace {

constexpr std::string_view BUILDER_ERROR = "builder error";
constexpr std::string_view ABORTED = "request aborted";

// libcurl's socket reads; TLS hands over at most one 16 KiB record per read, so chunks
// are gathered per receive round up to CHUNK_LIMIT before they reach the caller.
constexpr long RECEIVE_BUFFER_SIZE = 256 * 1024;
// on_body flushes as soon as a mebibyte is pending; smaller amounts wait for the end of the
// current round in run, so eight 16 KiB reads in one round reach on_chunk as one 128 KiB chunk.
constexpr std::size_t CHUNK_LIMIT = 1024 * 1024;
// The longest wait in curl_multi_poll, which bounds how long should_abort goes unasked while no
// data arrives.
constexpr int POLL_INTERVAL_MS = 100;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

// The first call's result is kept for the whole process: a failed initialisation is never retried,
// and every later call reports the same failure.
bool global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_FAILED_INIT;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

Error builder_error() { return {ErrorKind::Builder, std::string(BUILDER_ERROR)}; }
Error request_error(const std::string& url) {
  return {ErrorKind::Request, "error sending request for url (" + url + ")"};
}
Error redirect_error(const std::string& url) {
  return {ErrorKind::Redirect, "error following redirect for url (" + url + ")"};
}

// Characters after the host that a browser-style URL parser percent-encodes on its own,
// which libcurl's parser would refuse instead (a package file name with a blank, a
// non-ASCII name). The scheme and authority are left to libcurl (IDN host names).
std::string encode_loose_chars(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t start = 0;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    start = url.find_first_of("/?#", scheme_end + 3);
    if (start == std::string_view::npos) start = url.size();
  }
  std::string out(url.substr(0, start));
  out.reserve(url.size());
  for (unsigned char c : url.substr(start)) {
    // Bytes 0x80 and up are encoded one by one, so a UTF-8 name keeps its byte sequence as %XX
    // escapes; '%' itself is left alone, so escapes already present stay as they are.
    const bool loose = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
                       c == '}';
    if (loose) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct ParsedUrl {
  std::string url;
  bool https = false;
};

// `ref` parsed on its own (base empty) or resolved against `base`; none when unusable.
std::optional<ParsedUrl> parse_url(const std::string& base, std::string_view ref) {
  Url u(curl_url());
  if (!u) return std::nullopt;
  // Unsupported schemes parse too, so the caller's https check rejects them rather than the
  // parser.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK) return std::nullopt;
  const std::string encoded = encode_loose_chars(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), flags) != CURLUE_OK) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl out{text, false};
  curl_free(text);
  char* scheme = nullptr;
  // https stays false when the scheme cannot be read.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out.https = std::string_view(scheme) == "https";
    curl_free(scheme);
  }
  return out;
}

// Only these codes are followed; 300 and 304 are passed on as final responses.
bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The state of one request of the redirect chain.
struct Attempt {
  const StreamHandler* handler = nullptr;
  CURL* easy = nullptr;
  const std::string* url = nullptr;

  // Cleared at each status line, so only a Location of the current header block counts.
  std::optional<std::string> location;
  std::optional<ParsedUrl> redirect_to;
  bool final_seen = false;
  bool stopped = false;  // on_response declined the body
  bool aborted = false;
  Response response;
  std::string pending;  // body bytes not yet handed over

  // Returns false once the handler declined a chunk; an empty buffer costs no call. A missing
  // on_chunk accepts everything, and pending is cleared even when the chunk is declined.
  bool deliver() {
    if (pending.empty() || aborted) return !aborted;
    const bool go_on = !handler->on_chunk || handler->on_chunk(pending);
    pending.clear();
    if (!go_on) aborted = true;
    return go_on;
  }
};

// Returning anything but `len` from a callback ends the transfer with CURLE_WRITE_ERROR;
// the Attempt's flags say why.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& a = *static_cast<Attempt*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (a.final_seen) return len;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    a.location.reset();
    return len;
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // an interim response; the real one follows
    // A redirect whose Location cannot be resolved is not followed but treated as the final
    // response.
    if (is_redirect_status(code) && a.location) {
      a.redirect_to = parse_url(*a.url, *a.location);
      if (a.redirect_to) return 0;  // no need for the redirect's body
    }
    a.final_seen = true;
    a.response.status = code;
    curl_off_t length = -1;
    if (curl_easy_getinfo(a.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      a.response.content_length = static_cast<std::uint64_t>(length);
    // on_response sees status and length before any body byte; declining ends the transfer, and
    // get_stream returns the response as it stands.
    if (a.handler->on_response && !a.handler->on_response(a.response)) {
      a.stopped = true;
      return 0;
    }
    return len;
  }
  const auto colon = line.find(':');
  // Header names match in any ASCII case; an empty value leaves an earlier Location in place.
  if (colon != std::string_view::npos && equals_ignoring_ascii_case(trim(line.substr(0, colon)), "location")) {
    const std::string_view value = trim(line.substr(colon + 1));
    if (!value.empty()) a.location = std::string(value);
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& a = *static_cast<Attempt*>(user);
  const std::size_t len = size * count;
  // A zero-length call gets 0, which equals its length, so it ends nothing.
  if (len == 0) return 0;
  if (a.aborted) return 0;
  a.pending.append(data, len);
  // A declined flush returns 0 and so ends the transfer with a write error.
  if (a.pending.size() >= CHUNK_LIMIT && !a.deliver()) return 0;
  return len;
}

// Applies the settings that hold for every request of the chain.
bool configure(CURL* easy, curl_slist* headers, Attempt* attempt) {
  // Called again for each hop because the Attempt the callbacks reach is new each time. The first
  // failing option makes ok false, and the lambda then skips every later option.
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  // Direct connections only: an empty proxy overrides the *_proxy variables.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so that the final response is known
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read these itself, the system's TLS conventions do.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') set(CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') set(CURLOPT_CAPATH, dir);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(attempt));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(attempt));
  return ok;
}

// Runs one transfer to its end, handing over body chunks after each receive round and
// asking should_abort between rounds. Returns libcurl's result, or none when the loop
// itself broke down or the caller aborted.
std::optional<CURLcode> run(CURLM* multi, CURL* easy, Attempt& a) {
  // The handle is removed again on every path after this, so the same easy handle can be added for
  // the next hop.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return std::nullopt;
  std::optional<CURLcode> result;
  bool broken = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) broken = true;
    // Delivery also runs after the last round, so bytes gathered then reach the handler before the
    // loop ends; after a declined response nothing is delivered.
    if (!a.stopped) a.deliver();
    if (broken || a.aborted || running == 0) break;
    // should_abort is asked only while the transfer still runs, once per round.
    if (a.handler->should_abort && a.handler->should_abort()) {
      a.aborted = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, POLL_INTERVAL_MS, nullptr) != CURLM_OK) {
      broken = true;
      break;
    }
  }
  int queued = 0;
  // The last DONE message for this handle supplies the result; it stays none when libcurl posted
  // none.
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  curl_multi_remove_handle(multi, easy);
  if (broken || a.aborted) return std::nullopt;
  return result;
}

}  // namespace

// 404 gives "404 Not Found"; a code not listed, such as 299, gives "299 <unknown status code>".
std::string status_text(long status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Content Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Content"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return std::to_string(status) + " " + std::string(phrase);
}

std::expected<Response, Error> get_stream(const std::string& url, const Options& options,
                                          const StreamHandler& handler) {
  if (!global_init()) return std::unexpected(builder_error());
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  Slist headers(curl_slist_append(nullptr, "Accept: */*"));
  if (!easy || !multi || !headers) return std::unexpected(builder_error());

  // The total timeout covers the whole redirect chain, measured from here.
  const auto started = std::chrono::steady_clock::now();
  auto parsed = parse_url("", url);
  if (!parsed || !parsed->https) return std::unexpected(Error{ErrorKind::Request, std::string(BUILDER_ERROR)});
  std::string current = parsed->url;

  for (int redirects = 0;; ++redirects) {
    Attempt a;
    a.handler = &handler;
    a.easy = easy.get();
    a.url = &current;
    if (!configure(easy.get(), headers.get(), &a)) return std::unexpected(builder_error());
    bool ok = curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str()) == CURLE_OK;
    if (options.total_timeout) {
      // Each hop gets what is left of the budget as both its connect and overall limit: with 10 s
      // in all and 3.2 s spent, the next hop gets 6800 ms; nothing left is a request error.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *options.total_timeout - (std::chrono::steady_clock::now() - started));
      if (left.count() <= 0) return std::unexpected(request_error(current));
      // A remaining budget above INT_MAX ms is clamped to it.
      const long ms = left.count() > INT_MAX ? long{INT_MAX} : static_cast<long>(left.count());
      ok = ok && curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, ms) == CURLE_OK;
      ok = ok && curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, ms) == CURLE_OK;
    } else {
      // 0 would mean libcurl's default of 300 s for connecting; no limit is wanted.
      ok = ok && curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 0L) == CURLE_OK;
      ok = ok && curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, long{INT_MAX}) == CURLE_OK;
    }
    if (!ok) return std::unexpected(builder_error());

    const std::optional<CURLcode> rc = run(multi.get(), easy.get(), a);
    // An abort counts before anything else, even when a redirect or response was seen.
    if (a.aborted) return std::unexpected(Error{ErrorKind::Aborted, std::string(ABORTED)});
    // libcurl reports a write error here, which is ignored since the handler chose to stop.
    if (a.stopped) return a.response;
    if (a.redirect_to) {
      // redirects counts hops already followed, so at most MAX_REDIRECTS are followed; a redirect
      // that leaves https is refused.
      if (redirects >= MAX_REDIRECTS || !a.redirect_to->https) return std::unexpected(redirect_error(current));
      current = a.redirect_to->url;
      continue;
    }
    if (!rc || *rc != CURLE_OK) {
      // A failure after the final headers is a body error, one before them a request error.
      if (a.final_seen) return std::unexpected(Error{ErrorKind::Body, std::string(BODY_ERROR)});
      return std::unexpected(request_error(current));
    }
    // A transfer that libcurl finished without error but whose final header block never arrived is
    // a request error.
    if (!a.final_seen) return std::unexpected(request_error(current));
    return a.response;
  }
}

}  // namespace vt::http
