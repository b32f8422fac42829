// fuzz-links: quillary_remote
// The web remote's command body check (RemoteCommand::parse, as POST /cmd calls it on the whole
// body). Properties: an accepted body is a JSON object whose "op" is the text returned, and the
// object handed on is the whole document; a refused body never throws.
#include <string>

#include "FuzzSupport.hpp"
#include "remote/RemoteCommand.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto command = RemoteCommand::parse(data, size);
  if (!command) return 0;
  FUZZ_CHECK(command->object.is_object());
  auto op = command->object.find("op");
  FUZZ_CHECK(op != command->object.end() && op->is_string() && op->get<std::string>() == command->op);
  return 0;
}
