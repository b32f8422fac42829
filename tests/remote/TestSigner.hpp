#pragma once
// A signer of web remote requests for tests: what a page does (sign.js), in C++.
#include <cstdint>
#include <functional>
#include <string>

#include "remote/RequestSignature.hpp"
#include "remote/SignatureReplay.hpp"

struct TestSigner {
  std::string token;
  std::string page = "testpage0001";
  uint64_t count = 0;
  // The host's clock as the signer reckons it (Unix milliseconds).
  std::function<int64_t()> clock = [] { return SignatureReplay::wallNowMs(); };

  // The Authorization header's value for one request.
  std::string header(const std::string& method, const std::string& target, const std::string& body = {}) {
    RequestSignature::Proof proof{page, ++count, clock(), RequestSignature::digestHex(body), {}, target};
    const std::string mac = RequestSignature::macHex(token, RequestSignature::message(method, proof));
    return std::string(RequestSignature::kScheme) + " page=" + page + ",n=" + std::to_string(proof.count) +
           ",ts=" + std::to_string(proof.time) + ",body=" + proof.bodyDigest + ",sig=" + mac;
  }
  // target with its signature as the last query parameter (a GET).
  std::string url(const std::string& target) {
    RequestSignature::Proof proof{page, ++count, clock(), RequestSignature::digestHex({}), {}, target};
    const std::string mac = RequestSignature::macHex(token, RequestSignature::message("GET", proof));
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "sig=" + page + "." +
           std::to_string(proof.count) + "." + std::to_string(proof.time) + "." + mac;
  }
  // A whole signed request head (and body).
  std::string request(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::string out = method + " " + target + " HTTP/1.1\r\nAuthorization: " + header(method, target, body) + "\r\n";
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }
};
