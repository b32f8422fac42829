// The HTTP client against a loopback server the test makes: answers, redirects, no cookies,
// time-outs, refused schemes and sizes, cancellation.
#include "platform/http/HttpClient.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/LoopbackHttpServer.hpp"

namespace {

using Reply = LoopbackHttpServer::Reply;
using Request = LoopbackHttpServer::Request;

LoopbackHttpServer::Handler routes(const std::string& self) {
  return [self](const Request& r) -> Reply {
    if (r.target == "/hello") return {200, {{"Content-Type", "text/plain"}, {"Set-Cookie", "id=1; Path=/"}}, "hi there"};
    if (r.target == "/missing") return {404, {}, "nope"};
    if (r.target == "/redirect") return {302, {{"Location", self + "/hello"}, {"Set-Cookie", "r=2; Path=/"}}, ""};
    if (r.target == "/to-file") return {302, {{"Location", "file:///etc/hostname"}}, ""};
    if (r.target == "/big") return {200, {}, std::string(5000, 'x')};
    if (r.target == "/echo") return {200, {}, r.method + ":" + r.body};
    if (r.target == "/stall") return {200, {}, "", true};
    return {500, {}, ""};
  };
}

struct Fixture {
  std::string base;
  LoopbackHttpServer server;
  Fixture() : server([this](const Request& r) { return routes(base)(r); }) {
    base = "http://127.0.0.1:" + std::to_string(server.port());
  }
};

HttpClientRequest get(const std::string& url, double timeout = 10.0) {
  HttpClientRequest r;
  r.url = url;
  r.timeoutSeconds = timeout;
  return r;
}

}  // namespace

TEST(anon_session_client, GetAnswersWithBodyStatusAndHeaders) {
  Fixture f;
  HttpClient client;
  auto res = client.data(get(f.server.url("/hello")));
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(*res.data, "hi there");
  EXPECT_EQ(res.response->statusCode, 200);
  EXPECT_EQ(res.response->header("content-type"), "text/plain");

  // An HTTP error status is an answer, not a transport error.
  auto missing = client.data(get(f.server.url("/missing")));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.response->statusCode, 404);
  EXPECT_EQ(*missing.data, "nope");
}

TEST(anon_session_client, CookiesAreNeitherKeptNorSentAcrossRequestsAndRedirects) {
  Fixture f;
  HttpClient client;
  ASSERT_TRUE(client.data(get(f.server.url("/hello"))).ok());
  auto res = client.data(get(f.server.url("/redirect")));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res.data, "hi there");
  EXPECT_EQ(res.response->url, f.server.url("/hello"));
  EXPECT_EQ(res.response->header("set-cookie"), "id=1; Path=/");  // headers of the final answer

  std::promise<void> done;
  client.dataTask(get(f.server.url("/hello")), [&](auto, auto, auto) { done.set_value(); });
  done.get_future().wait();

  const auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.headers.count("cookie"), 0u) << r.target;
}

TEST(anon_session_client, TimeoutFiresForBlockingAndQueuedRequests) {
  Fixture f;
  HttpClient client;
  auto res = client.data(get(f.server.url("/stall"), 0.3));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, HttpError::Code::timedOut);
  EXPECT_FALSE(res.response);

  std::promise<std::optional<HttpError>> got;
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  client.dataTask(get(f.server.url("/stall"), 0.3), [&](auto data, auto response, auto error) {
    ranOn = std::this_thread::get_id();
    EXPECT_FALSE(data);
    EXPECT_FALSE(response);
    got.set_value(error);
  });
  auto error = got.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, HttpError::Code::timedOut);
  EXPECT_NE(ranOn, caller);
}

TEST(anon_session_client, RefusedAddressesAndSizes) {
  Fixture f;
  HttpClient::Options small;
  small.maxBodyBytes = 1000;
  HttpClient client(small);

  struct Case {
    std::string url;
    HttpError::Code want;
  };
  // A port that was just free: nothing listens there.
  int closedPort;
  {
    LoopbackHttpServer gone([](const Request&) { return Reply{}; });
    closedPort = gone.port();
  }
  const std::vector<Case> cases = {
      {"file:///etc/hostname", HttpError::Code::unsupportedURL},
      {"ftp://127.0.0.1/x", HttpError::Code::unsupportedURL},
      {f.server.url("/to-file"), HttpError::Code::unsupportedURL},
      {f.server.url("/big"), HttpError::Code::tooLarge},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", HttpError::Code::cannotConnect},
  };
  for (const auto& c : cases) {
    auto res = client.data(get(c.url));
    ASSERT_TRUE(res.error) << c.url;
    EXPECT_EQ(res.error->code, c.want) << c.url << ": " << res.error->message;
    EXPECT_FALSE(res.error->message.empty());
  }

  // The same refusals reach an asynchronous caller through its completion.
  std::promise<std::optional<HttpError>> got;
  client.dataTask(get("file:///etc/hostname"), [&](auto, auto, auto error) { got.set_value(error); });
  auto error = got.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, HttpError::Code::unsupportedURL);
}

TEST(anon_session_client, PostBodyArrivesAndHeadersCannotSmuggleLines) {
  Fixture f;
  HttpClient client;
  HttpClientRequest post = get(f.server.url("/echo"));
  post.method = "POST";
  post.body = "a=1&b=2";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto res = client.data(post);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res.data, "POST:a=1&b=2");

  HttpClientRequest bad = get(f.server.url("/echo"));
  bad.headers = {{"X-Name", "a\r\nX-Forged: 1"}};
  auto refused = client.data(bad);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, HttpError::Code::badRequest);
}

TEST(anon_session_client, DestroyingTheClientCancelsWhatIsStillRunning) {
  Fixture f;
  std::promise<std::optional<HttpError>> got;
  {
    HttpClient client;
    client.dataTask(get(f.server.url("/stall"), 30.0), [&](auto, auto, auto error) { got.set_value(error); });
    // Wait until the server holds the request, so the transfer is really in flight.
    for (int i = 0; i < 2000 && f.server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(f.server.requests().size(), 1u);
  }
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto error = future.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, HttpError::Code::cancelled);
}

TEST(anon_session_client, PerRequestBodyCapOverridesTheClientsLimit) {
  Fixture f;
  HttpClient client;  // 64 MiB limit
  HttpClientRequest capped = get(f.server.url("/big"));
  capped.maxBodyBytes = 4999;
  auto refused = client.data(capped);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, HttpError::Code::tooLarge);
  capped.maxBodyBytes = 5000;
  auto fits = client.data(capped);
  ASSERT_TRUE(fits.ok()) << fits.error->message;
  EXPECT_EQ(fits.data->size(), 5000u);
}

TEST(anon_session_client, TestRoutingReachesATlsServerByName) {
  LoopbackHttpServer server(LoopbackHttpServer::Tls{{"icons.test"}},
                            [](const Request& r) { return Reply{200, {}, "secure " + r.target}; });
  HttpClient client;
  // Without the trust anchor the server's own authority is unknown.
  client.setTestRouting({{"icons.test", server.port()}}, "");
  auto untrusted = client.data(get("https://icons.test/a"));
  ASSERT_TRUE(untrusted.error);

  client.setTestRouting({{"icons.test", server.port()}}, server.caFile());
  auto res = client.data(get("https://icons.test/a"));
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(*res.data, "secure /a");
  EXPECT_EQ(server.count("/a"), 1u);

  // A name outside the routes is not sent to the server.
  auto other = client.data(get("https://elsewhere.test/a", 5));
  EXPECT_TRUE(other.error);
  EXPECT_EQ(server.count("/a"), 1u);
}
