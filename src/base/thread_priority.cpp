/*
 * Passing the kernel thread id limits setpriority to the calling thread.
 */
#include "base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace murelin {

void lower_thread_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

}  // namespace murelin
