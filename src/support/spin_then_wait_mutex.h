// A mutex for locks held only for a short step (one write or read of a
// file): a thread that finds it taken spins briefly before it sleeps. Under
// contention a plain mutex puts the waiter to sleep and wakes it again for
// every request, and those two context switches cost more than the step the
// lock guards.
#pragma once

#include <pthread.h>

namespace qs {

class SpinThenWaitMutex {
 public:
  SpinThenWaitMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~SpinThenWaitMutex() { pthread_mutex_destroy(&mutex_); }
  SpinThenWaitMutex(const SpinThenWaitMutex&) = delete;
  SpinThenWaitMutex& operator=(const SpinThenWaitMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace qs
