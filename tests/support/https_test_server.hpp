#pragma once
// An in-process HTTPS server for tests, on 127.0.0.1 at a free port, with a throwaway
// self-signed certificate made when the server starts.
//
// Usage: construct an HttpsTestServer, trust its certificate for the test with
// `vt::test::ScopedEnv trust("SSL_CERT_FILE", server.cert_file().string());` (temp_home.hpp;
// the HTTP client passes SSL_CERT_FILE on to TLS), register GET handlers with
// `server.get("/path-regex", [](const httplib::Request&, httplib::Response& res) {...})`
// (full cpp-httplib access: status, headers, redirects, `res.set_content_provider` for bodies
// with a length, `res.set_chunked_content_provider` for bodies without one), and request
// `server.url("/path")` ("https://127.0.0.1:PORT/path"). Handlers may be added at any time;
// the first registered pattern that matches the whole path wins, otherwise the answer is 404.
// A handler or content provider that stalls must wait through `sleep_for` or `stall`, which
// return as soon as the server is being stopped, so the destructor ends even while a transfer
// hangs. `requests()` lists what arrived (path and headers). For an untrusted certificate,
// point SSL_CERT_FILE at an unrelated `TestCertificate`'s file instead.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt::test {

// An EC P-256 key and a self-signed certificate for the subjectAltName entries given
// (by default "127.0.0.1" and "localhost"), valid from an hour ago for 30 days, its PEM
// written into a private temporary folder that goes away with the object.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::filesystem::path& cert_file() const { return cert_file_; }
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::filesystem::path dir_;
  std::filesystem::path cert_file_;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names as sent; look them up case-insensitively
};

class HttpsTestServer {
 public:
  // `alt_names` as for TestCertificate: another name makes the host-name check fail.
  explicit HttpsTestServer(const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Answers GET requests whose path matches `path_regex` entirely.
  void get(const std::string& path_regex, httplib::Server::Handler handler);

  int port() const { return port_; }
  std::string base_url() const;                 // "https://127.0.0.1:PORT"
  std::string url(std::string_view path) const; // base_url() + path
  const std::filesystem::path& cert_file() const { return cert_.cert_file(); }
  const TestCertificate& certificate() const { return cert_; }

  // Waits `duration` or until the server stops; true when the whole time passed.
  bool sleep_for(std::chrono::milliseconds duration) const;
  // Waits until the server stops.
  void stall() const;
  bool stopping() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t hits(std::string_view path) const;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  TestCertificate cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::pair<std::regex, httplib::Server::Handler>> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace vt::test
