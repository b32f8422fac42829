// The companion package routes: the manifest and the two downloads. Packages are sent from an
// open descriptor with sendfile, never mapped or copied into memory, so a package rebuilt during
// a download gives the client a short body rather than ending the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.hpp"
#include "remote/ReplyBytes.hpp"
#include "platform/WorkPool.hpp"
#include "remote/CompanionApp.hpp"
#include "remote/RemoteServer.hpp"
#include "remote/RouteTable.hpp"

namespace {

// The package opened without following a link and checked again on the open descriptor.
std::shared_ptr<const TcpConnection::FileRegion> openPackage(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      uint64_t(st.st_size) > CompanionApp::kMaxBytes) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const TcpConnection::FileRegion>(fd, 0, uint64_t(st.st_size));
}

}  // namespace

void RemoteServer::serveCompanion(RouteTableRow row, const Connection& conn) {
  const auto env = options_.companionEnvironment.value_or(CompanionApp::processEnvironment());
  const auto resources = options_.companionResources.value_or(Paths::resourceDir());
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  WorkPool::utility().async([weak, conn, row, env, resources] {
    using RouteTable::Row;
    if (row == Row::appManifest) {
      auto manifest = CompanionApp::manifest(CompanionApp::apkURL(CompanionApp::candidates(env, resources)),
                                             CompanionApp::wgtURL(CompanionApp::wgtCandidates(env, resources)));
      auto self = weak.lock();
      if (!self) return;
      self->onQueue([conn, manifest = std::move(manifest)](RemoteServer& s) {
        if (manifest) {
          s.respond(conn, 200, "application/json", bytesOf(*manifest));
        } else {
          s.respond(conn, 404, "application/json", bytesOf(R"({"error":"no player app on this computer"})"));
        }
      });
      return;
    }
    const bool apk = row == Row::appPackage;
    auto path = apk ? CompanionApp::apkURL(CompanionApp::candidates(env, resources))
                    : CompanionApp::wgtURL(CompanionApp::wgtCandidates(env, resources));
    auto file = path ? openPackage(*path) : nullptr;
    auto self = weak.lock();
    if (!self) return;
    self->onQueue([conn, apk, file = std::move(file)](RemoteServer& s) {
      if (!file) {
        s.respond(conn, 404, "text/plain",
                  bytesOf(apk ? "no player app on this computer" : "no TV face package on this computer"));
        return;
      }
      s.respond(conn, 200, apk ? "application/vnd.android.package-archive" : "application/octet-stream", file, true,
                {apk ? R"(Content-Disposition: attachment; filename="quillary.apk")"
                     : R"(Content-Disposition: attachment; filename="face.wgt")"},
                std::nullopt, s.options().packageLinger);
    });
  });
}
