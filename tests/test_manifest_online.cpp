// The online manifest source against an in-process HTTPS server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "https_test_server.hpp"
#include "manifest.hpp"
#include "temp_home.hpp"

// This test's own endpoint, set to the server's URL at run time, in place of the built-in one.
namespace {
// Zero-initialised storage of 256 bytes. The test copies the server URL into it at run time, so
// ONLINE_MANIFEST_URL reads whatever was copied last.
char endpoint[256];
}
namespace vt {
const char* const ONLINE_MANIFEST_URL = endpoint;
}

namespace {

using namespace std::chrono_literals;
using vt::test::HttpsTestServer;
using vt::test::ScopedEnv;

// Carries an unknown nested "extra" key, which the decoder skips and the reply leaves out.
const std::string MANIFEST =
    R"({"version":"2.0.1","baseUrl":"https://dl/","extra":{"nested":[1,2]},)"
    R"("packages":[{"id":"gw","file":"gw.deb","size":3,"sha256":"ab","extract":false,"modes":["deb"]}]})";
// Well-formed JSON whose package lacks the required size.
const std::string NO_SIZE =
    R"({"version":"2.0.1","baseUrl":"https://dl/","packages":[{"id":"gw","file":"gw.deb","sha256":"ab","extract":false}]})";

class OnlineManifestTest : public ::testing::Test {
 protected:
  HttpsTestServer server;
  // Only the test server's certificate file is trusted, and the certificate directory is unset, so
  // no other store can vouch for a server.
  ScopedEnv trust{"SSL_CERT_FILE", server.cert_file().string()};
  ScopedEnv no_dir{"SSL_CERT_DIR", std::nullopt};

  void SetUp() override {
    server.get("/manifest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(MANIFEST, "application/json");
    });
    // /hop/N redirects to /hop/N-1, and /hop/0 to the absolute manifest URL, so /hop/N takes N+1
    // redirects. substr(5) skips the five bytes of "/hop/".
    server.get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.path.substr(5));
      res.set_redirect(n == 0 ? server.url("/manifest.json") : "/hop/" + std::to_string(n - 1), 302);
    });
  }

  // fetch goes through fetch_manifest_from with an explicit URL; only fetch_online_manifest reads
  // endpoint.
  vt::Result<vt::Manifest> fetch(const std::string& path, std::chrono::milliseconds limit = vt::MANIFEST_TIMEOUT) {
    return vt::fetch_manifest_from(server.url(path), limit);
  }
};

TEST_F(OnlineManifestTest, ReturnsTheManifestDirectlyOrAfterRedirects) {
  // At most 255 bytes are copied and the last byte of endpoint stays zero, so the URL is always
  // terminated.
  std::strncpy(endpoint, server.url("/manifest.json").c_str(), sizeof endpoint - 1);
  auto direct = vt::fetch_online_manifest();
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(vt::manifest_to_json(*direct),
            R"({"schema":null,"version":"2.0.1","buildTime":null,"baseUrl":"https://dl/","installModes":[],)"
            R"("packages":[{"id":"gw","file":"gw.deb","desc":"","size":3,"sha256":"ab","extract":false,)"
            R"("extractTo":"","stripComponents":0,"modes":["deb"],"required":false}]})");

  auto redirected = fetch("/hop/1");  // two redirects, then the manifest
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(*redirected, *direct);
}

TEST_F(OnlineManifestTest, FailureTexts) {
  server.get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(MANIFEST, "application/json");  // a valid body, never read
  });
  server.get("/odd-status", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
  server.get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/json"); });
  server.get("/no-size", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(NO_SIZE, "application/json");
  });

  struct Case {
    const char* path;
    std::string error;
  };
  // An error status decides the result before the body is read. An empty body and a missing field
  // give the same text, without the decoder's detail. /hop/10 chains ten redirects down to /hop/0;
  // the eleventh, issued by /hop/0, is refused.
  const Case cases[] = {
      {"/missing", "manifest HTTP 404 Not Found"},
      {"/odd-status", "manifest HTTP 599 <unknown status code>"},
      {"/empty", "解析 manifest 失败: error decoding response body"},
      {"/no-size", "解析 manifest 失败: error decoding response body"},
      {"/hop/10", "拉取 manifest 失败: error following redirect for url (" + server.url("/hop/0") + ")"},
  };
  for (const auto& c : cases) {
    auto m = fetch(c.path);
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error(), c.error) << c.path;
  }
  // A URL without a scheme fails while the request is being built.
  EXPECT_EQ(vt::fetch_manifest_from("manifest.json", vt::MANIFEST_TIMEOUT).error(), "拉取 manifest 失败: builder error");
}

TEST_F(OnlineManifestTest, TimeLimitBeforeAndAfterTheHeaders) {
  server.get("/no-answer", [this](const httplib::Request&, httplib::Response& res) {
    server.stall();
    res.set_content(MANIFEST, "application/json");
  });
  server.get("/half-body", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(MANIFEST.size(), "application/json",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(MANIFEST.data(), MANIFEST.size() / 2);
                               server.stall();
                               return false;
                             });
  });
  // /no-answer never sends headers, so the 600 ms limit ends the send step. /half-body sends
  // headers and half the body, so the same limit ends during the body read and is reported as a
  // decode failure.
  auto m = fetch("/no-answer", 600ms);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "拉取 manifest 失败: error sending request for url (" + server.url("/no-answer") + ")");
  m = fetch("/half-body", 600ms);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "解析 manifest 失败: error decoding response body");
}

TEST_F(OnlineManifestTest, UntrustedCertificateNeverFallsBack) {
  vt::test::TestCertificate other;
  ScopedEnv distrust{"SSL_CERT_FILE", other.cert_file().string()};
  auto m = fetch("/manifest.json");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "拉取 manifest 失败: error sending request for url (" + server.url("/manifest.json") + ")");
  // No hit: the handshake fails before the handler runs, and no other trust source is tried.
  EXPECT_EQ(server.hits("/manifest.json"), 0u);
}

TEST_F(OnlineManifestTest, DeadProxiesInTheEnvironmentAreBypassed) {
  const char* dead = "http://127.0.0.1:9";
  // Every proxy variable points at a loopback port with no HTTPS service, and NO_PROXY is unset.
  // Success shows the fetch does not go through them.
  ScopedEnv a{"https_proxy", dead}, b{"HTTPS_PROXY", dead}, c{"ALL_PROXY", dead}, d{"NO_PROXY", std::nullopt};
  auto m = fetch("/manifest.json");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "2.0.1");
}

}  // namespace
