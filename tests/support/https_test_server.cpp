/*
 * A test HTTPS server on cpp-httplib. TestCertificate makes a self-signed EC certificate and
 * writes its PEM into a private temporary folder, and HttpsTestServer serves with it on a
 * background thread. Every GET goes through dispatch, which records the request and picks the
 * first matching route under mu_. The same mutex and stop_cv_ guard stopping_, which the
 * destructor sets before stopping the server, so that handlers waiting in sleep_for or stall
 * return and the thread can be joined.
 */
#include "https_test_server.hpp"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

namespace vt::test {

namespace fs = std::filesystem;

namespace {

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both this certificate, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate: bad extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate::TestCertificate(const std::string& alt_names) {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("test certificate: out of memory");

  X509_set_version(cert_, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert_));
  BN_free(bn);
  // Valid from one hour back to 30 days ahead; the margin keeps it valid under small clock
  // differences.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 30L * 24 * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vt test server"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  // CA:TRUE with keyCertSign lets this same certificate act as the trust anchor named in
  // SSL_CERT_FILE.
  add_extension(cert_, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert_, NID_ext_key_usage, "serverAuth");
  add_extension(cert_, NID_subject_key_identifier, "hash");
  add_extension(cert_, NID_subject_alt_name, alt_names.c_str());
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("test certificate: signing failed");

  std::string tmpl = (fs::temp_directory_path() / "vt-cert-XXXXXX").native();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test certificate: mkdtemp failed");
  dir_ = tmpl;
  cert_file_ = dir_ / "cert.pem";
  FILE* f = std::fopen(cert_file_.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("test certificate: cannot write " + cert_file_.string());
  const bool written = PEM_write_X509(f, cert_) == 1;
  std::fclose(f);
  if (!written) throw std::runtime_error("test certificate: cannot write " + cert_file_.string());
}

TestCertificate::~TestCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

HttpsTestServer::HttpsTestServer(const std::string& alt_names) : cert_(alt_names) {
  server_ = std::make_unique<httplib::SSLServer>(cert_.cert(), cert_.key());
  if (!server_->is_valid()) throw std::runtime_error("https test server: invalid TLS setup");
  // A short keep-alive wait lets the destructor finish quickly after the last client left.
  server_->set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without this, delayed ACKs cost 40 ms each.
  server_->set_tcp_nodelay(true);
  // One catch-all GET route hands everything to dispatch, so routes added later through get() take
  // effect without touching the httplib server.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("https test server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs; the socket already listens, so
  // clients may connect before this wait ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Detached because a joinable std::thread destroyed while the exception unwinds would call
      // std::terminate.
      thread_.detach();
      throw std::runtime_error("https test server: accept loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter between its predicate check and its wait cannot miss the
    // notification.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Waking the waiters comes first, so handlers blocked in stall() finish and listen_after_bind
  // can return for the join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsTestServer::get(const std::string& path_regex, httplib::Server::Handler handler) {
  std::lock_guard lock(mu_);
  routes_.emplace_back(std::regex(path_regex), std::move(handler));
}

std::string HttpsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsTestServer::url(std::string_view path) const { return base_url() + std::string(path); }

bool HttpsTestServer::sleep_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns the predicate's value, so true means stopping, and this
  // negates it.
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void HttpsTestServer::stall() const {
  std::unique_lock lock(mu_);
  stop_cv_.wait(lock, [this] { return stopping_; });
}

bool HttpsTestServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpsTestServer::hits(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.path == path) ++n;
  return n;
}

void HttpsTestServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  httplib::Server::Handler handler;
  {
    std::lock_guard lock(mu_);
    // Each request is recorded before routing, including those that end in 404.
    requests_.push_back({req.method, req.path, req.headers});
    for (const auto& [pattern, h] : routes_) {
      if (std::regex_match(req.path, pattern)) {
        handler = h;
        break;
      }
    }
  }
  if (!handler) {
    res.status = 404;
    return;
  }
  // The handler runs outside the lock because it may block in sleep_for or stall, which take mu_
  // themselves.
  handler(req, res);
}

}  // namespace vt::test
