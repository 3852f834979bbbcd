/*
 * Calls OpenSSL's per-thread cleanup for the calling thread.
 */
#include "common/thread_exit.h"

#include <openssl/crypto.h>

namespace vl {

void release_thread_state() { OPENSSL_thread_stop(); }

}  // namespace vl
