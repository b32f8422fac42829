#include "platform/text/XmlStartTags.hpp"

#include <expat.h>

#include <climits>
#include <memory>

namespace XmlStartTags {

namespace {

struct Context {
  const Handler* onStart;
};

void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* c = static_cast<Context*>(data);
  Attributes attributes;
  for (const XML_Char** a = atts; a && a[0] && a[1]; a += 2) attributes.emplace_back(a[0], a[1]);
  (*c->onStart)(name, attributes);
}

}  // namespace

bool read(std::string_view document, const Handler& onStart) {
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!parser) return false;
  Context context{&onStart};
  XML_SetUserData(parser.get(), &context);
  XML_SetStartElementHandler(parser.get(), startElement);
  // Only the document's own bytes are read: no external DTD or parameter entity is loaded.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Fed in pieces that fit expat's int length.
  constexpr size_t kPiece = size_t(1) << 30;
  size_t at = 0;
  do {
    const size_t len = std::min(kPiece, document.size() - at);
    const bool last = at + len == document.size();
    if (XML_Parse(parser.get(), document.data() + at, int(len), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
      return false;
    at += len;
  } while (at < document.size());
  return true;
}

}  // namespace XmlStartTags
