// The annotated lock types hand the std::mutex back and forth with std::condition_variable; a
// slip there (a double unlock, a wait that returns without the lock) shows here and under the
// sanitizers.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace murelin {
namespace {

struct Mailbox {
  Mutex mutex;
  CondVar changed;
  int value GUARDED_BY(mutex) = 0;
};

TEST(MutexTest, WaitReturnsHoldingTheLockOnceNotified) {
  Mailbox box;
  std::thread writer([&] {
    for (int i = 1; i <= 100; ++i) {
      MutexLock lock(box.mutex);
      box.value = i;
      box.changed.notify_all();
    }
  });
  {
    MutexLock lock(box.mutex);
    while (box.value < 100) box.changed.wait(box.mutex);
    EXPECT_EQ(box.value, 100);
  }
  writer.join();
  // The lock was released: another holder can take it.
  EXPECT_TRUE(box.mutex.try_lock());
  box.mutex.unlock();
}

TEST(MutexTest, TimedWaitReportsTimeoutAndKeepsTheLock) {
  Mailbox box;
  MutexLock lock(box.mutex);
  EXPECT_EQ(box.changed.wait_for(box.mutex, std::chrono::milliseconds(5)), std::cv_status::timeout);
  box.value = 1;  // still held: the analysis and TSan both agree
  lock.unlock();
  std::thread other([&] {
    MutexLock inner(box.mutex);
    box.value = 2;
  });
  other.join();
  lock.lock();
  EXPECT_EQ(box.value, 2);
}

}  // namespace
}  // namespace murelin
