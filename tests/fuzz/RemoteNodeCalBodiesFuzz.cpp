// fuzz-links: quillary_remote
// The web remote's node registration and calibration begin bodies (RemoteNodeBodies), read as
// POST /hello and POST /cal/begin read them. Input: a byte choosing the reader (bit 0: begin),
// then the body. Properties: a read never throws; a hello's port lies in 1...65535, and its
// proof is there only with all three of its members, its version, addresses and challenge only
// as their kinds; a begin's uid has 1 to 128 characters.
#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "platform/Text.hpp"
#include "remote/RemoteNodeBodies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const bool begin = (in.byte() & 1) != 0;
  const auto body = in.rest();
  if (begin) {
    if (auto b = RemoteNodeBodies::CalBegin::parse(body.data(), body.size())) {
      const auto n = Text::characterCount(b->uid);
      FUZZ_CHECK(n >= 1 && n <= RemoteNodeBodies::kMaxUidCharacters);
    }
  } else if (auto h = RemoteNodeBodies::Hello::parse(body.data(), body.size())) {
    FUZZ_CHECK(h->port >= 1);
    if (h->proof) {
      const auto j = nlohmann::json::parse(body.begin(), body.end());
      FUZZ_CHECK(j.contains("key_tag") && j.contains("hello_time") && j.contains("hello_nonce"));
      if (!h->proof->challenge.empty()) FUZZ_CHECK(j.contains("hello_challenge") && j["hello_challenge"].is_string());
      if (!h->proof->to.empty()) FUZZ_CHECK(j["hello_to"].is_string());
      if (!h->proof->from.empty()) FUZZ_CHECK(j["hello_from"].is_string());
      FUZZ_CHECK(h->proof->version >= 0 && h->proof->version <= 1000);
      // What the tag covers is what the host applies.
      const auto f = h->fields();
      FUZZ_CHECK(f.uid == h->uid && f.port == h->port && f.zone == h->zone && f.jitterMs == h->jitterMs);
    }
  }
  return 0;
}
