#pragma once

#include <pthread.h>

namespace Common {

// A recursive mutex that is usable during static initialisation in any order:
// it is constant-initialised, so a process-wide instance works before its constructor
// would have run.
class Mutex {
 public:
  constexpr Mutex() noexcept : mutex_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
  ~Mutex() { Destroy(); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Init() noexcept;     // (re)initialise in place as a recursive mutex
  void Destroy() noexcept;
  void Lock() noexcept;
  void Unlock() noexcept;   // an unlock that fails is reported as an assertion

 private:
  pthread_mutex_t mutex_;
};

// Holds a mutex for the life of a scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) noexcept : m_(m) { m_.Lock(); }
  ~MutexLock() { m_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace Common
