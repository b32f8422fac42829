/*
 * Runs HTTP requests through libcurl, either blocking on the calling thread or in the background.
 * Both ways prepare a Transfer with configure(), let onBody and onHeader collect the answer, and
 * turn libcurl's code into a result with finish(). Background transfers pass through a locked
 * queue to one worker thread, which drives them all on a multi handle; their results leave through
 * the completions queue. The test routing has its own lock and is copied for each request, so a
 * change touches only requests configured later.
 */
#include "platform/http/HttpClient.hpp"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/SerialQueue.hpp"

namespace {

// curl_global_init has to come before other libcurl use; call_once makes clients built at the same
// moment on several threads share one initialisation.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for negative values other than EOF, which bytes
  // above 127 become where char is signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasWebScheme(std::string_view url) {
  auto starts = [&](std::string_view p) { return url.size() >= p.size() && equalsIgnoringCase(url.substr(0, p.size()), p); };
  return starts("http://") || starts("https://");
}

// One transfer: the easy handle, what it collects and what the caller gets back.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // libcurl does not copy POSTFIELDS data, so the body must live as long as the transfer.
  std::string requestBody;
  std::string body;
  HttpResponse response;
  std::size_t maxBody = 0;
  int bodyFd = -1;                // the body goes to this descriptor when >= 0
  std::size_t bodyFileBytes = 0;  // written to bodyFd so far
  bool writeFailed = false;
  bool tooLarge = false;
  curl_slist* connectTo = nullptr;
  char errorText[CURL_ERROR_SIZE] = {0};
  HttpClient::Completion completion;

  // The handle goes first because it still points at both lists, which libcurl does not copy.
  // bodyFd is left open.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    if (connectTo) curl_slist_free_all(connectTo);
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The limit is checked before a chunk is stored: with maxBody 100 and 90 bytes held, a chunk of
  // 10 fits, while one of 11 stops the transfer and none of it is kept.
  const std::size_t held = t->bodyFd >= 0 ? t->bodyFileBytes : t->body.size();
  if (held + bytes > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with a write error
  }
  if (t->bodyFd < 0) {
    t->body.append(data, bytes);
    return bytes;
  }
  std::size_t done = 0;
  // write() may take only part of the chunk, so the loop continues from done; a call interrupted
  // by a signal is tried again.
  while (done < bytes) {
    const ssize_t n = ::write(t->bodyFd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t->writeFailed = true;
      return 0;
    }
    done += std::size_t(n);
  }
  t->bodyFileBytes += bytes;
  return bytes;
}

// libcurl hands over one header line per call, line ending included. The blank line closing a
// header block has no colon and is dropped; only the first colon splits, so a value may hold more.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after a redirect or a 100 Continue)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return bytes;
}

// The test routing a transfer is made with (a copy, taken under the client's lock).
struct RoutingCopy {
  std::vector<HttpClient::TestRoute> routes;
  std::string caFile;
};

// Sets up the easy handle of t for request. Returns an error for a request that cannot be made.
std::optional<HttpError> configure(Transfer& t, const HttpClientRequest& request, const HttpClient::Options& options,
                                   const RoutingCopy& routing) {
  if (!hasWebScheme(request.url)) {
    return HttpError{HttpError::Code::unsupportedURL, "Only http and https addresses can be fetched."};
  }
  t.easy = curl_easy_init();
  if (!t.easy) return HttpError{HttpError::Code::transport, "The web client could not be set up."};
  // A request limit of 0 selects the client's default.
  t.maxBody = request.maxBodyBytes > 0 ? request.maxBodyBytes : options.maxBodyBytes;
  t.bodyFd = request.bodyFd;
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // This restricts redirects only: with httpsOnlyRedirects set, the first address may still be
  // plain http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.httpsOnlyRedirects ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.maxRedirects);
  // Keeps libcurl from using signals for timeouts, which do not mix with transfers on several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Lets libcurl refuse early when the server announces a larger size; onBody catches answers
  // whose size is not known beforehand.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBody));
  for (const auto& route : routing.routes) {
    // A route for a.test with port 8443 sends connections meant for a.test:443 to port 8443 on the
    // loopback address. The URL keeps its name, so TLS still checks the certificate against
    // a.test.
    const std::string line = route.name + ":443:127.0.0.1:" + std::to_string(route.port);
    t.connectTo = curl_slist_append(t.connectTo, line.c_str());
  }
  if (t.connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectTo);
  if (!routing.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, routing.caFile.c_str());
  if (!request.localAddress.empty()) {
    const std::string local = "host!" + request.localAddress;  // libcurl keeps its own copy
    curl_easy_setopt(e, CURLOPT_INTERFACE, local.c_str());
  }
  // An idle limit replaces the total one, so a long download may run on while data flows. A value
  // of 2.5 becomes 3 whole seconds: the transfer fails if connecting takes longer, or if the speed
  // stays below 1 byte per second for that long.
  if (request.idleTimeoutSeconds > 0) {
    const long seconds = static_cast<long>(std::ceil(request.idleTimeoutSeconds));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
  } else if (request.timeoutSeconds > 0) {
    // Rounding up keeps a tiny timeout from becoming 0, which libcurl reads as no limit: 0.0004 s
    // is 0.4 ms and becomes 1. The cap keeps the value within a 32-bit long.
    const double ms = std::ceil(request.timeoutSeconds * 1000.0);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(ms, 2.0e9)));
  }
  // No cookie engine is switched on (no CURLOPT_COOKIEFILE/COOKIEJAR): cookies are neither
  // stored, sent nor accepted. libcurl keeps no response cache.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  // libcurl keeps raw pointers to t, so t must stay at one address until the transfer ends.
  // Background transfers are on the heap for this; moving their unique_ptr does not move them.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

  for (const auto& [name, value] : request.headers) {
    // A header may not smuggle a second header line in.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      // Returning early leaks nothing, since t's destructor frees the handle and the lines
      // gathered so far.
      return HttpError{HttpError::Code::badRequest, "A request header holds a line break."};
    }
    t.headerList = curl_slist_append(t.headerList, (name + ": " + value).c_str());
  }
  if (t.headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    t.requestBody = request.body;
    // The explicit size lets the body hold zero bytes. POSTFIELDS makes the request a POST, and
    // CUSTOMREQUEST then changes just the method word, so a PUT sends its body the same way.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.requestBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.requestBody.c_str());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return std::nullopt;
}

// CURLE_OK means the exchange completed, whatever its status: a 404 comes back as a response, not
// an error. After a failure, a partly received body stays in t and is dropped with it.
HttpResult finish(Transfer& t, CURLcode code) {
  HttpResult result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* finalURL = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &finalURL);
    t.response.statusCode = int(status);
    // The string belongs to the easy handle, so it is copied while the handle still exists.
    if (finalURL) t.response.url = finalURL;
    result.response = std::move(t.response);
    result.data = std::move(t.body);
    return result;
  }
  using C = HttpError::Code;
  HttpError error;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: error = {C::timedOut, "The request timed out."}; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: error = {C::cannotConnect, "Could not connect to the server."}; break;
    case CURLE_URL_MALFORMAT: error = {C::badURL, "The address is not a valid URL."}; break;
    case CURLE_UNSUPPORTED_PROTOCOL: error = {C::unsupportedURL, "Only http and https addresses can be fetched."}; break;
    case CURLE_TOO_MANY_REDIRECTS: error = {C::tooManyRedirects, "The server redirected too many times."}; break;
    case CURLE_FILESIZE_EXCEEDED: error = {C::tooLarge, "The answer was larger than the client accepts."}; break;
    case CURLE_WRITE_ERROR:
      // Both failures in onBody end in this code; the flag separates an oversized answer from a
      // failed write, which is reported as a transport error.
      if (t.tooLarge) {
        error = {C::tooLarge, "The answer was larger than the client accepts."};
        break;
      }
      [[fallthrough]];
    default: {
      std::string detail = t.errorText[0] ? t.errorText : curl_easy_strerror(code);
      error = {C::transport, "The request failed: " + detail + "."};
    }
  }
  result.error = std::move(error);
  return result;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // When a header is repeated, the first one received wins.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// The worker: one thread drives every asynchronous transfer through a multi handle.
struct HttpClient::Impl {
  explicit Impl(const Options& options) : options(options), completions(options.label) {
    multi = curl_multi_init();
    // The thread starts last, because run() uses the multi handle at once.
    worker = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    // run() takes the remaining transfers off the multi handle before it returns, so the join must
    // precede the cleanup.
    worker.join();
    curl_multi_cleanup(multi);
    // `completions` is destroyed after this body and runs what was queued.
  }

  // Queues the completion instead of calling it here. The shared pointers make the closure
  // copyable and keep the Transfer alive until the completion has run.
  void deliver(std::unique_ptr<Transfer> t, HttpResult result) {
    auto shared = std::shared_ptr<Transfer>(std::move(t));
    auto r = std::make_shared<HttpResult>(std::move(result));
    completions.async([shared, r] {
      if (shared->completion) shared->completion(std::move(r->data), std::move(r->response), std::move(r->error));
    });
  }

  void run() {
    setCurrentThreadName(options.label + ".io");
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      bool stop;
      {
        // The lock covers only the swap and the flag, so submit() is not held up while libcurl
        // works.
        std::lock_guard<std::mutex> lock(mutex);
        fresh.swap(incoming);
        stop = stopping;
      }
      for (auto& t : fresh) {
        if (stop || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          deliver(std::move(t), HttpResult{std::nullopt, std::nullopt,
                                           HttpError{HttpError::Code::cancelled, "The request was cancelled."}});
          continue;
        }
        CURL* key = t->easy;
        running.emplace(key, std::move(t));
      }
      // Fresh transfers were already cancelled above; this loop does the same for those under way,
      // so their completions are still called.
      if (stop) {
        for (auto& [easy, t] : running) {
          curl_multi_remove_handle(multi, easy);
          deliver(std::move(t), HttpResult{std::nullopt, std::nullopt,
                                           HttpError{HttpError::Code::cancelled, "The request was cancelled."}});
        }
        return;
      }
      int stillRunning = 0;
      curl_multi_perform(multi, &stillRunning);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // msg is no longer valid after curl_multi_remove_handle, so the handle and the code are
        // copied out first.
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, easy);
        auto it = running.find(easy);
        if (it == running.end()) continue;
        auto t = std::move(it->second);
        running.erase(it);
        HttpResult result = finish(*t, code);
        deliver(std::move(t), std::move(result));
      }
      // A wakeup sent before this call makes it return at once, so a transfer submitted after the
      // swap above does not wait out the 1000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  Options options;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  SerialQueue completions;
  std::thread worker;
};

struct HttpClient::Routing {
  std::mutex mutex;
  RoutingCopy value;
  RoutingCopy copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)), routing_(std::make_unique<Routing>()) {
  // Has to precede Impl, whose constructor calls curl_multi_init.
  initCurlOnce();
  impl_ = std::make_unique<Impl>(options_);
}

HttpClient::~HttpClient() = default;

void HttpClient::dataTask(HttpClientRequest request, Completion completion) {
  auto t = std::make_unique<Transfer>();
  t->completion = std::move(completion);
  // A refused request never reaches the worker, yet its error arrives through the completions
  // queue like other results.
  if (auto error = configure(*t, request, options_, routing_->copy())) {
    impl_->deliver(std::move(t), HttpResult{std::nullopt, std::nullopt, std::move(error)});
    return;
  }
  impl_->submit(std::move(t));
}

HttpResult HttpClient::data(const HttpClientRequest& request) {
  Transfer t;
  if (auto error = configure(t, request, options_, routing_->copy())) return HttpResult{std::nullopt, std::nullopt, std::move(error)};
  // Bypasses the worker and its queues and blocks until the transfer ends, so t can live on the
  // stack.
  const CURLcode code = curl_easy_perform(t.easy);
  return finish(t, code);
}

void HttpClient::setTestRouting(std::vector<TestRoute> routes, std::string caFile) {
  std::lock_guard<std::mutex> lock(routing_->mutex);
  // Routes and CA file are replaced together under the lock copy() takes, so no request pairs new
  // routes with an old file.
  routing_->value = RoutingCopy{std::move(routes), std::move(caFile)};
}
