// The shared web session: one client for the process; a GET against a loopback server the test
// makes, waited for the way its callers wait (a completion and a semaphore), with a time-out.
#include "model/AnonymousSession.hpp"

#include <gtest/gtest.h>

#include <future>
#include <semaphore>

#include "support/LoopbackHttpServer.hpp"

TEST(anon_session, SharedClientAnswersAGetOnItsOwnQueue) {
  EXPECT_EQ(&AnonymousSession::shared(), &AnonymousSession::shared());
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
    return LoopbackHttpServer::Reply{200, {{"Set-Cookie", "s=1"}}, "lyrics for " + r.target};
  });

  // Two rounds on the same client: the first reply sets a cookie, so a client that kept cookies
  // would send it back in the second request, where the check on seen[1] would find it.
  for (int round = 0; round < 2; ++round) {
    std::binary_semaphore done(0);
    std::optional<std::string> body;
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    std::thread::id ranOn;
    HttpClientRequest request;
    request.url = server.url("/api/get?track_name=x");
    request.timeoutSeconds = 6;
    request.headers = {{"User-Agent", "Quillary/test"}};
    // The release comes last, after all four values are written, so the thread that acquires the
    // semaphore sees them complete.
    AnonymousSession::shared().dataTask(request, [&](auto d, auto r, auto e) {
      body = std::move(d), response = std::move(r), error = std::move(e);
      ranOn = std::this_thread::get_id();
      done.release();
    });
    // The wait is far longer than the request's own 6 seconds, so a slow server shows up as an
    // HttpError and not as a stuck test.
    ASSERT_TRUE(done.try_acquire_for(std::chrono::seconds(30)));
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(body, "lyrics for /api/get?track_name=x");
    EXPECT_NE(ranOn, std::this_thread::get_id());
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.count("cookie"), 0u);
  // The header went out as "User-Agent" and is found as "user-agent": the server keeps its header
  // names in lower case.
  EXPECT_EQ(seen[1].headers.at("user-agent"), "Quillary/test");
}

TEST(anon_session, TimeoutFires) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::Reply r;
    r.stall = true;
    return r;
  });
  HttpClientRequest request;
  request.url = server.url("/slow");
  request.timeoutSeconds = 0.25;
  std::promise<std::optional<HttpError>> got;
  AnonymousSession::shared().dataTask(request, [&](auto, auto, auto e) { got.set_value(e); });
  // Taking the future after the request has started loses nothing, since the promise keeps a value
  // that was set earlier.
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto error = future.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, HttpError::Code::timedOut);

  // The blocking call gets the same request and has to report the time-out with the same code as
  // the callback.
  const auto sync = AnonymousSession::shared().data(request);
  ASSERT_TRUE(sync.error);
  EXPECT_EQ(sync.error->code, HttpError::Code::timedOut);
}
