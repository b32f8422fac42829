#pragma once
// The exit statuses of quillary-node. The service restarts the node on the first kind only: what
// a later start cannot mend ends it for good, with its one line in the journal.
namespace NodeExit {

constexpr int kStopped = 0;
// A failure a later start may mend: a busy port, no audio server yet.
constexpr int kRetry = 1;
// Options that cannot be parsed.
constexpr int kUsage = 2;
// The host refused the hello (a key that differs, a wrong token, a uid paired elsewhere).
constexpr int kRefused = 77;
// A key, token or interface-map key file the node cannot read or use.
constexpr int kConfig = 78;

}  // namespace NodeExit
