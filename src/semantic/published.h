// Published<T>: a value that one thread publishes (after loading it under its own lock) and any
// thread reads, held as a shared_ptr behind a small mutex.
//
// std::atomic<std::shared_ptr> would do the same, but GCC 12 implements it with a lock bit
// inside the reference count that ThreadSanitizer cannot see, so every read of it is reported
// as a race. The mutex is held only to copy a pointer, which is nothing next to a model run.
//
// Thread safety: load() and store() may be called from any thread.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace murelin::embeddings {

template <class T>
class Published {
 public:
  // The value published last, or null.
  std::shared_ptr<const T> load() const {
    MutexLock guard(lock_);
    return value_;
  }

  // Replaces the value; the old one is released outside the lock (it may own a model).
  void store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
      MutexLock guard(lock_);
      old = std::exchange(value_, std::move(value));
    }
  }

 private:
  mutable Mutex lock_;
  std::shared_ptr<const T> value_ GUARDED_BY(lock_);
};

}  // namespace murelin::embeddings
