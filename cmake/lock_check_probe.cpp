// Built twice when the lock checks are on: with the lock taken it must build, without it the
// build must fail. If it does not, the marks of base/mutex.h have stopped reaching the compiler
// and every lock rule of the project would pass unchecked.

#include "base/mutex.h"

namespace agent {

struct Box {
  Mutex mu;
  int n GUARDED_BY(mu) = 0;
};

int peek(Box& b) {
#ifdef KPA_PROBE_TAKES_LOCK
  MutexLock lock(b.mu);
#endif
  return b.n;
}

}  // namespace agent
