// fuzz-links: quillary_remote
// The web remote's request signatures (RequestSignature, on a head parsed by HttpRequest) and
// their replay table (SignatureReplay). Properties: a proof read from a request has a page of 8
// to 64 name characters, a count from 1, a body digest and a mac of 64 lower-case hex digits; the
// header form signs the target as sent, the URL form the target without its last "sig"
// parameter and the empty body; the header written back from a proof reads as the same proof;
// a proof verifies under the token exactly when its mac is the token's mac of its message; and
// the replay table takes no signature (page, count, time) twice and never holds more pages
// than its capacity.
//
// Input: a head (up to the first NUL byte), then the replay steps: 4 bytes each (a page of 6,
// a count of 1 to 256, a time step in milliseconds, a clock step in seconds).
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "FuzzSupport.hpp"
#include "remote/HttpRequest.hpp"
#include "remote/RequestSignature.hpp"
#include "remote/SignatureReplay.hpp"

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

bool lowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void checkProof(const HttpRequest& request) {
  const auto header = request.headers.find("authorization");
  const std::optional<std::string> authorization =
      header == request.headers.end() ? std::nullopt : std::optional<std::string>(header->second);
  const auto proof = RequestSignature::read(request.target, authorization);
  if (!proof) return;
  FUZZ_CHECK(proof->page.size() >= 8 && proof->page.size() <= 64);
  for (char c : proof->page)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  FUZZ_CHECK(proof->count >= 1 && proof->time >= 0);
  FUZZ_CHECK(lowerHex64(proof->bodyDigest) && lowerHex64(proof->mac));
  const bool headerForm = authorization && authorization->starts_with("QSIG1 ");
  if (headerForm) {
    FUZZ_CHECK(proof->target == request.target);
    // Written back, the header reads as the same proof.
    const std::string again = "QSIG1 page=" + proof->page + ",n=" + std::to_string(proof->count) +
                              ",ts=" + std::to_string(proof->time) + ",body=" + proof->bodyDigest +
                              ",sig=" + proof->mac;
    const auto reread = RequestSignature::read(request.target, again);
    FUZZ_CHECK(reread && reread->page == proof->page && reread->count == proof->count &&
               reread->time == proof->time && reread->bodyDigest == proof->bodyDigest && reread->mac == proof->mac);
  } else {
    FUZZ_CHECK(proof->bodyDigest == RequestSignature::digestHex(""));
    FUZZ_CHECK(request.target.starts_with(proof->target));
    const std::string_view rest = std::string_view(request.target).substr(proof->target.size());
    FUZZ_CHECK(rest.starts_with("?sig=") || rest.starts_with("&sig="));
    FUZZ_CHECK(rest.find('&', 1) == std::string_view::npos);
  }
  // The mac decides: the token's own mac verifies, any other does not.
  const std::string expected = RequestSignature::macHex(kToken, RequestSignature::message(request.method, *proof));
  FUZZ_CHECK(RequestSignature::verifies(kToken, request.method, *proof) == (proof->mac == expected));
  auto signedRightly = *proof;
  signedRightly.mac = expected;
  FUZZ_CHECK(RequestSignature::verifies(kToken, request.method, signedRightly));
  FUZZ_CHECK(!RequestSignature::verifies("", request.method, signedRightly));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.find('\0');
  const std::string_view head = all.substr(0, nul);
  checkProof(HttpRequest::parse(head));

  if (nul == std::string_view::npos) return 0;
  FuzzSupport::Reader in(data + nul + 1, size - nul - 1);
  constexpr int64_t t0 = 1'766'000'000'000;
  constexpr std::size_t kCapacity = 4;
  SignatureReplay replay(t0, kCapacity);
  std::set<std::tuple<std::string, uint64_t, int64_t>> taken;
  int64_t time = t0, now = t0;
  for (int steps = 0; steps < 4096 && !in.empty(); ++steps) {
    const std::string page = "page000" + std::to_string(in.byte() % 6);
    const uint64_t count = uint64_t(in.byte()) + 1;
    time += int64_t(int8_t(in.byte())) * 97;
    now += int64_t(in.byte() % 8) * 1000;
    const auto verdict = replay.take(page, count, time, now);
    if (verdict == SignatureReplay::Verdict::fresh) FUZZ_CHECK(taken.emplace(page, count, time).second);
    if (time < now - SignatureReplay::kWindowMs || time > now + SignatureReplay::kWindowMs)
      FUZZ_CHECK(verdict == SignatureReplay::Verdict::stale);
    FUZZ_CHECK(replay.pages() <= kCapacity);
  }
  return 0;
}
