/*
 * Picks the updater's host, with a fallback for an empty build setting.
 */
#include "model/Maker.hpp"

#include "QuillaryBuildInfo.hpp"

namespace Maker {

std::string updateHost() {
  std::string host = QUILLARY_UPDATE_HOST;
  return host.empty() ? std::string("updates.quillary.example") : host;
}

}  // namespace Maker
