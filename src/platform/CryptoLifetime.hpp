#pragma once
// libcrypto frees its global state (its locks among it) from an atexit handler. A thread of ours
// that is still at work while the process exits — a probe renewing a node's session on the work
// pool, a sender's control thread — would then take a lock that is gone and crash the exit. We
// ask libcrypto to leave that state for the kernel to reclaim. The request only counts before
// libcrypto's first initialisation, so every file that calls libcrypto includes this header: its
// static initialiser asks before main, before any thread of ours exists.
#include <openssl/crypto.h>

namespace CryptoLifetime {

inline bool outliveExit() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1; }

[[maybe_unused]] static const bool kAsked = outliveExit();

}  // namespace CryptoLifetime
