// Internal: the library's few locks. They are the C library's own mutexes,
// so that libozsync needs no C++ runtime.
#pragma once

#include <pthread.h>

namespace ozsync {

// Holds a mutex for the life of the scope. A constant-initialised mutex that
// the calling thread does not hold cannot fail to lock, so no result is
// checked.
class Locked {
 public:
  explicit Locked(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Locked() { pthread_mutex_unlock(&m_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  pthread_mutex_t &m_;
};

}  // namespace ozsync
