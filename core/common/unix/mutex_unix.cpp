/*
 * Common::Mutex as a recursive pthread mutex: the owning thread may lock it again and needs one
 * Unlock per Lock.
 */
#include "core/common/assert.h"
#include "core/common/mutex.h"

namespace Common {

void Mutex::Init() noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

void Mutex::Destroy() noexcept { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() noexcept { pthread_mutex_lock(&mutex_); }

void Mutex::Unlock() noexcept {
  // A failed unlock, such as one from a thread not holding the mutex, is reported through
  // OnAssertionFailed.
  int ret = pthread_mutex_unlock(&mutex_);
  if (ret != 0)
    OnAssertionFailed("ret == 0 && \"Probably unlock from non-owner thread!\"", "core/common/unix/mutex_unix", 51);
}

}  // namespace Common
