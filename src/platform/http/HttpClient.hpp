#pragma once
// HttpClient: an HTTP/HTTPS client on libcurl without cookies and without a cache. Each request
// carries its own time-out. dataTask() runs the transfer on the client's worker thread and calls
// the completion on the client's own serial queue; data() runs a request on the calling thread.
//
// Only http and https URLs are fetched (also across redirects), and a body larger than the
// client's limit is refused, so a URL or a server from outside can neither read local files
// nor exhaust memory. HTTP error statuses are answers, not errors: the caller reads the status.
//
// Every method may be called from any normal thread (not from real-time threads). data() must
// not be called from inside a completion of the same client's dataTask (it would not deadlock,
// but it would hold up every other completion).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpClientRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole-transfer time-out in seconds; 0 or less means none.
  double timeoutSeconds = 60.0;
  // The largest body this request accepts; 0 means the client's limit. The transfer stops as
  // soon as the body passes it, and the request fails with tooLarge.
  std::size_t maxBodyBytes = 0;
  // When > 0, replaces the whole-transfer time-out: connecting may take this long, and the
  // transfer is abandoned after this long without a byte (a long download may take any time).
  double idleTimeoutSeconds = 0;
  // Redirects may lead only to https addresses (never to plain http).
  bool httpsOnlyRedirects = false;
  // When >= 0, the body is written to this open descriptor instead of HttpResult::data (still
  // bounded by maxBodyBytes).
  int bodyFd = -1;
  // When set, the connection leaves from this local IPv4 address (a program bound to one
  // address of a computer with several speaks from that one too).
  std::string localAddress;
};

struct HttpResponse {
  int statusCode = 0;
  std::string url;  // the final URL, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Code { badURL, badRequest, unsupportedURL, cannotConnect, timedOut, tooManyRedirects, tooLarge, cancelled, transport };
  Code code = Code::transport;
  std::string message;  // one sentence for a person
};

struct HttpResult {
  std::optional<std::string> data;
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  bool ok() const { return !error && response.has_value(); }
};

class HttpClient {
 public:
  struct Options {
    std::string label = "http";                       // thread and queue name
    std::size_t maxBodyBytes = 64u * 1024u * 1024u;   // larger bodies fail with tooLarge
    long maxRedirects = 10;
  };
  // Called once per task, on the client's completion queue.
  using Completion =
      std::function<void(std::optional<std::string> data, std::optional<HttpResponse> response,
                         std::optional<HttpError> error)>;

  HttpClient();
  explicit HttpClient(Options options);
  // Cancels the transfers still running (their completions receive `cancelled`), runs the
  // completions already queued and joins the threads.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request at once; the completion runs on the client's queue.
  void dataTask(HttpClientRequest request, Completion completion);
  // Runs the request on the calling thread and returns its outcome.
  HttpResult data(const HttpClientRequest& request);

  const Options& options() const { return options_; }

  // Tests only, set in-process by a test (never from the environment or settings): every later
  // request of this client connects "<name>:443" to 127.0.0.1:<port> for each route, and trusts
  // the certificate authority in caFile (PEM) instead of the system's. Empty values remove both.
  struct TestRoute {
    std::string name;
    int port = 0;
  };
  void setTestRouting(std::vector<TestRoute> routes, std::string caFile);

 private:
  struct Impl;
  struct Routing;
  Options options_;
  std::unique_ptr<Routing> routing_;
  std::unique_ptr<Impl> impl_;
};
