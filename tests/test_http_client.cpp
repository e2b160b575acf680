// The shared HTTPS client against an in-process server on 127.0.0.1.
#include "http_client.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "https_test_server.hpp"
#include "temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using vt::http::ErrorKind;
using vt::test::HttpsTestServer;
using vt::test::ScopedEnv;

// Everything a transfer handed to its handler.
struct Collected {
  // Every Response passed to on_response, in order; tests use its size to check that on_response
  // ran exactly once, or never.
  std::vector<vt::http::Response> responses;
  // Each on_chunk argument is copied into its own string, so tests can count arrivals as well as
  // join them.
  std::vector<std::string> chunks;
  // Joins the chunks in arrival order, so the result can be compared with the bytes the server
  // sent, whatever the chunk boundaries were.
  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// Builds a handler that fills out. on_response returns read_body, so passing false declines the
// body after the status and headers are recorded. on_chunk always asks for more. The lambdas
// capture out by reference, so the Collected must outlive the transfer.
vt::http::StreamHandler collecting(Collected& out, bool read_body = true) {
  return {
      .on_response = [&out, read_body](const vt::http::Response& r) {
        out.responses.push_back(r);
        return read_body;
      },
      .on_chunk = [&out](std::string_view c) {
        out.chunks.emplace_back(c);
        return true;
      },
      .should_abort = [] { return false; },
  };
}

// Deterministic body: byte i is 'a' + (7i + i/1000) mod 26. So i=0 gives 'a', i=3 gives 'v', and
// i=1000 gives 'h' because 7001 mod 26 is 7. The i/1000 term shifts the letter sequence every
// thousand bytes, so the body is not simply periodic every 26 bytes.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// A loopback port that was free a moment ago (bound, never listened on, closed).
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port is left at 0, so bind asks the kernel to pick a free port, and getsockname then reads
  // the chosen number back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order, hence ntohs. The socket is closed without ever calling
  // listen, so the test expects a connection to this port to be refused.
  return ntohs(addr.sin_port);
}

// Members are built in declaration order, so server exists before trust reads its cert_file().
// no_dir takes SSL_CERT_DIR out of the environment, leaving the server's certificate file as the
// only configured trust source.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpsTestServer server;
  ScopedEnv trust{"SSL_CERT_FILE", server.cert_file().string()};
  ScopedEnv no_dir{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(HttpClientTest, DeliversBodyWithDeclaredLengthAndSendsOnlyAccept) {
  // 3 MiB plus 17 bytes: large enough to arrive in several chunks, and odd, so it is not a
  // multiple of any power-of-two buffer size.
  const std::string body = pattern_bytes(3 * 1024 * 1024 + 17);
  server.get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  Collected got;
  // Default Options ({}). The returned Response repeats what on_response saw, so the declared
  // length is checked in both places.
  auto r = vt::http::get_stream(server.url("/file"), {}, collecting(got));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, body.size());
  ASSERT_EQ(got.responses.size(), 1u);
  EXPECT_EQ(got.responses[0].content_length, body.size());
  EXPECT_EQ(got.body(), body);
  // No chunk may be empty, and none may exceed 1 MiB + 256 KiB (1,310,720 bytes), the largest
  // hand-over this test allows.
  for (const auto& c : got.chunks) {
    EXPECT_FALSE(c.empty());
    EXPECT_LE(c.size(), 1024u * 1024 + 256 * 1024);
  }

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].headers;
  auto accept = h.find("Accept");
  ASSERT_NE(accept, h.end());
  EXPECT_EQ(accept->second, "*/*");
  EXPECT_EQ(h.count("User-Agent"), 0u);
  EXPECT_EQ(h.count("Accept-Encoding"), 0u);
  EXPECT_EQ(h.count("Referer"), 0u);
}

TEST_F(HttpClientTest, BodyWithoutLengthAndEmptyBody) {
  // 200,000 bytes served by a chunked provider, 7,000 at a time: 28 full pieces, a last piece of
  // 4,000, then sink.done().
  const std::string body = pattern_bytes(200 * 1000);
  server.get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // offset is the total written so far, so min keeps the last piece inside the body.
      const std::size_t n = std::min<std::size_t>(7000, body.size() - offset);
      return sink.write(body.data() + offset, n);
    });
  });
  server.get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });

  Collected chunked;
  auto r = vt::http::get_stream(server.url("/chunked"), {}, collecting(chunked));
  ASSERT_TRUE(r) << r.error().text;
  // A chunked transfer carries no declared length, so content_length is empty rather than 0.
  EXPECT_EQ(r->content_length, std::nullopt);
  EXPECT_EQ(chunked.body(), body);

  Collected empty;
  r = vt::http::get_stream(server.url("/empty"), {}, collecting(empty));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // An empty body with a declared length of 0 is reported as 0, and on_chunk is never called.
  EXPECT_EQ(r->content_length, 0u);
  EXPECT_TRUE(empty.chunks.empty());
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseAndItsBodyCanBeDeclined) {
  server.get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nothing here", "text/plain");
  });
  Collected got;
  // read_body = false makes on_response decline the body. The 404 is still a successful result,
  // because an error status is a response, not a transfer failure.
  auto r = vt::http::get_stream(server.url("/missing"), {}, collecting(got, false));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(got.chunks.empty());
}

TEST(HttpStatusText, RegisteredPhraseOrUnknown) {
  // Known codes map to their phrase. Codes without one, whether in the 2xx, 4xx or 5xx range, get
  // the fixed '<unknown status code>' text after the number.
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(vt::http::status_text(code), text) << code;
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTenInARow) {
  // /hop/N redirects to /hop/N-1 (relative and absolute Locations alternate); /hop/0 answers.
  server.get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // req.path is '/hop/N'; dropping its first five characters leaves N.
    const int n = std::stoi(req.path.substr(5));
    if (n == 0) {
      res.set_content("arrived", "text/plain");
      return;
    }
    const std::string next = "/hop/" + std::to_string(n - 1);
    // Odd N gets a relative Location and even N an absolute one. N divisible by 3 uses 308, the
    // rest use 302. For example, /hop/3 sends a relative 308 and /hop/10 an absolute 302, so a
    // long chain mixes both kinds and both codes.
    res.set_redirect(n % 2 ? next : server.url(next), n % 3 ? 302 : 308);
  });

  // Chains of 2 and of 10 redirects must both succeed; 10 in a row is the most allowed.
  for (int hops : {2, 10}) {
    Collected got;
    auto r = vt::http::get_stream(server.url("/hop/" + std::to_string(hops)), {}, collecting(got));
    ASSERT_TRUE(r) << hops << ": " << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(got.body(), "arrived");
    ASSERT_EQ(got.responses.size(), 1u) << "on_response sees the final response only";
  }

  Collected got;
  // /hop/11 needs eleven redirects: /hop/11 down to /hop/1 each answer with one, so the client
  // gives up on the response from /hop/1.
  auto r = vt::http::get_stream(server.url("/hop/11"), {}, collecting(got));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Redirect);
  // The eleventh redirect comes from /hop/1, the URL whose response could not be followed.
  EXPECT_EQ(r.error().text, "error following redirect for url (" + server.url("/hop/1") + ")");
  EXPECT_TRUE(got.responses.empty());
  // /hop/0 was reached once by the 2-hop run and once by the 10-hop run; the failed 11-hop run
  // never requested it.
  EXPECT_EQ(server.hits("/hop/0"), 2u);
}

TEST_F(HttpClientTest, RedirectAwayFromHttpsIsRefused) {
  server.get("/downgrade", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/plain", 302);
  });
  Collected got;
  auto r = vt::http::get_stream(server.url("/downgrade"), {}, collecting(got));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Redirect);
  // The error names the URL whose redirect was refused, not the target.
  EXPECT_EQ(r.error().text, "error following redirect for url (" + server.url("/downgrade") + ")");
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheFinalResponse) {
  // Status 302 with no Location header leaves nothing to follow, so the client returns the 302
  // itself.
  server.get("/bare", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  Collected got;
  auto r = vt::http::get_stream(server.url("/bare"), {}, collecting(got, false));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 302);
}

TEST_F(HttpClientTest, TimeLimitEndsAStallBeforeOrDuringTheBody) {
  server.get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    server.stall();
    res.set_content("late", "text/plain");
  });
  server.get("/dribble", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // The provider declares 100 bytes, writes 10 at offset 0, then stalls and returns false, so
      // the body never completes.
      if (offset == 0) return sink.write("0123456789", 10);
      server.stall();
      return false;
    });
  });

  // One 700 ms limit for the whole transfer. It is used once against a stall before the headers
  // and once against a stall after the first body bytes.
  vt::http::Options limit{.total_timeout = 700ms};
  Collected before;
  auto r = vt::http::get_stream(server.url("/silent"), limit, collecting(before));
  ASSERT_FALSE(r);
  // A stall before any headers is a Request error, and on_response never runs.
  EXPECT_EQ(r.error().kind, ErrorKind::Request);
  EXPECT_EQ(r.error().text, "error sending request for url (" + server.url("/silent") + ")");
  EXPECT_TRUE(before.responses.empty());

  Collected during;
  r = vt::http::get_stream(server.url("/dribble"), limit, collecting(during));
  ASSERT_FALSE(r);
  // A stall after the headers is a Body error. on_response has already run once, with the declared
  // length of 100.
  EXPECT_EQ(r.error().kind, ErrorKind::Body);
  EXPECT_EQ(r.error().text, "error decoding response body");
  ASSERT_EQ(during.responses.size(), 1u);
  EXPECT_EQ(during.responses[0].content_length, 100u);
  EXPECT_EQ(during.body(), "0123456789") << "bytes that arrived before the failure are handed over";
}

TEST_F(HttpClientTest, ShouldAbortIsPolledWhileTheConnectionIsSilent) {
  server.get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // One byte, then a stall: the transfer stays open with nothing arriving until should_abort
      // stops it.
      if (offset == 0) return sink.write("x", 1);
      server.stall();
      return false;
    });
  });
  std::vector<std::chrono::steady_clock::time_point> polls;
  bool body_started = false;
  vt::http::StreamHandler h{
      .on_response = [](const vt::http::Response&) { return true; },
      .on_chunk = [&](std::string_view) { return body_started = true; },
      .should_abort = [&] {
        // Polls are timed only after the first chunk, so only the silent part of the transfer is
        // measured. The eighth recorded poll returns true.
        if (body_started) polls.push_back(std::chrono::steady_clock::now());
        return polls.size() >= 8;
      },
  };
  auto r = vt::http::get_stream(server.url("/silent"), {}, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Aborted);
  // Exactly eight polls: the client stops at the first true and does not call should_abort again.
  ASSERT_EQ(polls.size(), 8u);
  // Without the client's own polling libcurl would wait about a second between calls.
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_LT(polls[i] - polls[i - 1], 500ms) << i;
}

TEST_F(HttpClientTest, NoTimeLimitWaitsForASlowBody) {
  server.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      // offset counts bytes written, so offsets 0, 1 and 2 each send one 'z', and offset 3 ends
      // the body.
      if (offset >= 3) {
        sink.done();
        return true;
      }
      // Each byte comes 600 ms after the last, about 1.8 s in all. That is longer than the 700 ms
      // limit above, so finishing shows that default Options impose no overall limit.
      server.sleep_for(600ms);
      return sink.write("z", 1);
    });
  });
  Collected got;
  auto r = vt::http::get_stream(server.url("/slow"), {}, collecting(got));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(got.body(), "zzz");
  EXPECT_EQ(got.chunks.size(), 3u) << "each arrival is its own chunk";
}

TEST_F(HttpClientTest, CallerCanStopInsideTheBody) {
  server.get("/big", [&](const httplib::Request&, httplib::Response& res) {
    // 4 MiB is more than three times the chunk bound checked in the first test, so the body cannot
    // arrive as a single chunk.
    res.set_content(pattern_bytes(4 * 1024 * 1024), "application/octet-stream");
  });
  int chunks = 0;
  // on_chunk returns true on the first call (chunks becomes 1) and false on the second. The
  // transfer therefore ends as Aborted after exactly two calls.
  vt::http::StreamHandler h{
      .on_response = [](const vt::http::Response&) { return true; },
      .on_chunk = [&](std::string_view) { return ++chunks < 2; },
      .should_abort = [] { return false; },
  };
  auto r = vt::http::get_stream(server.url("/big"), {}, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(chunks, 2);
}

TEST_F(HttpClientTest, UnusableUrlsAndRefusedConnections) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  // Malformed text, an empty string, plain http and ftp are all refused as 'builder error' before
  // any connection. The empty request log afterwards confirms this for the http URL aimed at the
  // live server.
  for (const std::string& url : {std::string("not a url"), std::string(""), plain, std::string("ftp://127.0.0.1/x")}) {
    Collected got;
    auto r = vt::http::get_stream(url, {}, collecting(got));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, ErrorKind::Request) << url;
    EXPECT_EQ(r.error().text, "builder error") << url;
  }
  EXPECT_TRUE(server.requests().empty());

  // A port that was free a moment ago: nothing listens there.
  const int dead_port = unused_port();
  // Nothing listens on the port from unused_port. The failed connection is reported like any other
  // failure to send, with the URL in the text.
  const std::string dead = "https://127.0.0.1:" + std::to_string(dead_port) + "/manifest.json";
  Collected got;
  auto r = vt::http::get_stream(dead, {}, collecting(got));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Request);
  EXPECT_EQ(r.error().text, "error sending request for url (" + dead + ")");
}

TEST_F(HttpClientTest, UrlCharactersAreEncodedLikeABrowserWould) {
  server.get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  Collected got;
  // A blank and a non-ASCII character in the path: the client must encode them to send the
  // request, and the server's decoded path must equal the original text.
  auto r = vt::http::get_stream(server.url("/pkgs/my file 包.deb"), {}, collecting(got));
  ASSERT_TRUE(r) << r.error().text;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/pkgs/my file 包.deb") << "the server decodes what the client encoded";
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnored) {
  server.get("/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  // Every proxy variable, in both spellings, names this loopback address. Both NO_PROXY spellings
  // are removed, so loopback is not exempted. Reaching the server and reading its body shows the
  // client went direct.
  const char* dead_proxy = "http://127.0.0.1:9";
  ScopedEnv a{"https_proxy", dead_proxy}, b{"HTTPS_PROXY", dead_proxy}, c{"ALL_PROXY", dead_proxy},
      d{"all_proxy", dead_proxy}, e{"http_proxy", dead_proxy}, f{"NO_PROXY", std::nullopt},
      g{"no_proxy", std::nullopt};
  Collected got;
  auto r = vt::http::get_stream(server.url("/direct"), {}, collecting(got));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(got.body(), "direct");
}

// No trust variables at all; each test then sets only the source it checks.
class HttpTlsTest : public ::testing::Test {
 protected:
  ScopedEnv no_file{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv no_dir{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(HttpTlsTest, UntrustedOrMismatchedCertificateFails) {
  HttpsTestServer server;
  server.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  vt::test::TestCertificate other;
  HttpsTestServer wrong_name("DNS:elsewhere.invalid");
  wrong_name.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });

  struct Case {
    const char* what;
    std::optional<std::string> cert_file;
    std::string url;
  };
  // Each case fails differently: no trusted file, a trusted but different certificate, or the
  // right server's certificate for the wrong name.
  const Case cases[] = {
      {"system authorities only", std::nullopt, server.url("/x")},
      {"another certificate trusted", other.cert_file().string(), server.url("/x")},
      {"trusted certificate for another name", wrong_name.cert_file().string(), wrong_name.url("/x")},
  };
  for (const auto& c : cases) {
    // Set inside the loop so each case has its own SSL_CERT_FILE; std::nullopt in the first case
    // removes it.
    ScopedEnv trust{"SSL_CERT_FILE", c.cert_file};
    Collected got;
    auto r = vt::http::get_stream(c.url, {}, collecting(got));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::Request) << c.what;
    EXPECT_EQ(r.error().text, "error sending request for url (" + c.url + ")") << c.what;
    // No body bytes may reach the handler when the certificate check fails.
    EXPECT_TRUE(got.chunks.empty()) << c.what;
  }
}

TEST_F(HttpTlsTest, TrustFromCertificateDirectoryAndHostName) {
  HttpsTestServer server;
  server.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });

  // An OpenSSL hashed directory: "<subject hash>.0" holding the certificate.
  vt::test::TempDir dir;
  char name[32];
  // %08lx writes the unsigned long hash as at least eight lowercase hex digits. '.0' marks the
  // first certificate with that hash, the name OpenSSL looks up in a hashed directory. 32 bytes
  // leave room for it.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(server.certificate().cert()));
  std::filesystem::copy_file(server.cert_file(), dir / name);
  ScopedEnv trust_dir{"SSL_CERT_DIR", dir.path().string()};

  for (const std::string& url : {server.url("/x"), "https://localhost:" + std::to_string(server.port()) + "/x"}) {
    Collected got;
    auto r = vt::http::get_stream(url, {}, collecting(got));
    ASSERT_TRUE(r) << url << ": " << r.error().text;
    EXPECT_EQ(got.body(), "hello");
  }
}

}  // namespace
