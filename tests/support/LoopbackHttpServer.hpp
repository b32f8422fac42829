#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with a port the system picks, for tests of HTTP clients.
// Each connection is answered on a thread of its own by the test's handler; one request per
// connection (the answer closes it). A handler may stall its reply until the test releases it
// or the server stops, to test time-outs and work in flight. Header-only so that every test
// folder can use it without a build change (test binaries link OpenSSL's libssl).
//
// TLS mode (LoopbackHttpServer::Tls{}): at start the server makes a certificate authority of its
// own and a certificate for "*.test" (plus any names the test lists) signed by it, writes the
// authority to a PEM file (caFile()) and speaks HTTPS. A client reaches it by routing
// "<name>:443" to 127.0.0.1:port() and trusting caFile().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sends nothing until the test calls release() (then the reply goes out) or the server stops
    // (then the connection closes without a reply), or 30 s pass.
    bool stall = false;
  };
  using Handler = std::function<Reply(const Request&)>;
  struct Tls {
    // Names in the certificate besides "*.test" (some clients do not match a wildcard over a
    // single-label domain, so a test lists the exact hosts it uses).
    std::vector<std::string> names;
  };

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) { listen(); }
  // On a port of the test's choosing (a stand-in at another server's address, SO_REUSEADDR).
  LoopbackHttpServer(uint16_t port, Handler handler) : handler_(std::move(handler)) { listen(port); }
  LoopbackHttpServer(Tls tls, Handler handler) : handler_(std::move(handler)) {
    setUpTls(tls);
    listen();
  }

  ~LoopbackHttpServer() {
    stop();
    if (tls_) SSL_CTX_free(tls_);
    if (!caDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(caDir_, ec);
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    released_.notify_all();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  // Lets every stalled reply (now and later) go out.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      releasedStalls_ = true;
    }
    released_.notify_all();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The PEM file of the certificate authority (TLS mode only).
  std::string caFile() const { return (caDir_ / "ca.pem").string(); }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // How many requests asked for path (the request target).
  std::size_t count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.target == path ? 1 : 0;
    return n;
  }
  // Waits (up to seconds) until at least n requests arrived in all.
  bool waitForRequests(std::size_t n, double seconds = 20) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requests_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  // One accepted connection, plain or TLS.
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    ssize_t read(char* buf, std::size_t size) {
      if (!ssl) return ::recv(fd, buf, size, 0);
      const int n = SSL_read(ssl, buf, int(size));
      return n > 0 ? n : -1;
    }
    ssize_t write(const char* data, std::size_t size) {
      if (!ssl) return ::send(fd, data, size, MSG_NOSIGNAL);
      const int n = SSL_write(ssl, data, int(size));
      return n > 0 ? n : -1;
    }
  };

  void listen(uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    if (port != 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // A self-signed authority and a server certificate it signs, both on P-256 keys.
  static X509* makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* signer,
                               const std::string& altNames) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
      }
    };
    add(NID_subject_key_identifier, "hash");
    if (!issuer) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_authority_key_identifier, "keyid:always");
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_subject_alt_name, altNames);
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
  }

  void setUpTls(const Tls& tls) {
    // SSL_write has no MSG_NOSIGNAL: a client that hangs up early (a refused large body) must
    // not end the test process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    if (!caKey || !serverKey) throw std::runtime_error("tls keys");
    std::string altNames = "DNS:*.test";
    for (const auto& name : tls.names) altNames += ",DNS:" + name;
    X509* ca = makeCertificate(caKey, "Loopback test authority", 1, nullptr, caKey, {});
    X509* cert = makeCertificate(serverKey, "*.test", 2, ca, caKey, altNames);

    char pattern[] = "/tmp/loopback-tls-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("tls folder");
    caDir_ = pattern;
    FILE* f = std::fopen(caFile().c_str(), "w");
    if (!f) throw std::runtime_error("tls ca file");
    PEM_write_X509(f, ca);
    std::fclose(f);

    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate(tls_, cert) != 1 || SSL_CTX_use_PrivateKey(tls_, serverKey) != 1) {
      throw std::runtime_error("tls context");
    }
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
  }

  bool isStopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void acceptLoop() {
    while (!isStopping()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serveConnection(fd); });
    }
  }

  static bool readRequest(Connection& conn, Request& req) {
    std::string data;
    char buf[4096];
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, std::size_t(n));
    }
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(at, end - at);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      at = end + 2;
    }
    req.body = data.substr(headerEnd + 4);
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      const std::size_t want = std::stoul(it->second);
      while (req.body.size() < want) {
        const ssize_t n = conn.read(buf, sizeof buf);
        if (n <= 0) return false;
        req.body.append(buf, std::size_t(n));
      }
    }
    return true;
  }

  void serveConnection(int fd) {
    Connection conn{fd, nullptr};
    if (tls_) {
      conn.ssl = SSL_new(tls_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) != 1) {
        SSL_free(conn.ssl);
        ::close(fd);
        return;
      }
    }
    serve(conn);
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    ::close(fd);
  }

  void serve(Connection& conn) {
    Request req;
    if (readRequest(conn, req)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      if (reply.stall) {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_ || releasedStalls_; });
        reply.stall = stopping_ || !releasedStalls_;
      }
      if (!reply.stall) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + reply.body;
        std::size_t done = 0;
        while (done < out.size()) {
          const ssize_t n = conn.write(out.data() + done, out.size() - done);
          if (n <= 0) break;
          done += std::size_t(n);
        }
      }
    }
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  std::filesystem::path caDir_;
  bool releasedStalls_ = false;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  std::thread acceptor_;
};
