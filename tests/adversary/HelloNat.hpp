#pragma once
// The world's own address translation for a node's hellos. On loopback the host reaches the node
// only through its NodeRelay, so the node's keyed hello names the relay's address as the host it
// is meant for and its own address as where it comes from, which the host rightly refuses as a
// relay. On a real network the node would say hello straight from the address the host knows it
// by: the world stands in for that network, rewriting "hello_to" and "hello_from" to what the host
// sees and signing the hello again with the node's own key file, before the adversary captures it.
// So a captured hello is what a device on the host's side of the wire would capture, and the
// adversary never holds the key (only the world's plumbing reads it).
#include <filesystem>
#include <string>

namespace adv {

// The request with hello_to and hello_from replaced and key_tag made again under the key in
// keyFile; the request unchanged when it carries no version-2 proof or the key cannot be read.
std::string translateHello(const std::string& request, const std::filesystem::path& keyFile, const std::string& to,
                           const std::string& from);

// The body of an HTTP request or answer (after the blank line), and the request with its body
// replaced (Content-Length set to match).
std::string httpBody(const std::string& message);
std::string withBody(const std::string& message, const std::string& body);

}  // namespace adv
