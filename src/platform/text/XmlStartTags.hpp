#pragma once
// A streaming XML reader that reports only start tags: each element's name and its attributes
// (in document order) as the document is read. Backed by libexpat; external entities are never
// loaded and expat's built-in limits against entity amplification stay on, so a document from
// outside cannot reach other files or blow up memory. After a malformed spot it keeps what it
// has delivered and reports nothing more. Any thread.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace XmlStartTags {

using Attributes = std::vector<std::pair<std::string, std::string>>;
using Handler = std::function<void(const std::string& name, const Attributes& attributes)>;

// Reads the whole document, calling onStart for every start tag in order. True when the
// document is well-formed to its end.
bool read(std::string_view document, const Handler& onStart);

}  // namespace XmlStartTags
