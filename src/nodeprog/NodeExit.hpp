#pragma once
// The exit statuses of quillary-node. The service restarts the node on the first kind only: what
// a later start cannot mend ends it for good, with its one line in the journal.
namespace NodeExit {

constexpr int kStopped = 0;
// A failure a later start may mend: a busy port, no audio server yet.
constexpr int kRetry = 1;
// Options that cannot be parsed.
constexpr int kUsage = 2;
// A refusal that counts: the host of a keyed node refused it in an answer proved with the node's
// key, or a node without a key (its first pairing, with the user's token and address) was
// refused. An answer to a keyed node that no host holding its key proved (a 401 or 403 from
// whatever holds the host's address, a host starting or quitting) never ends the node.
constexpr int kRefused = 77;
// A key, token or interface-map key file the node cannot read or use.
constexpr int kConfig = 78;

}  // namespace NodeExit
