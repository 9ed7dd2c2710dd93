// Background work yields to the threads that answer the user.
#pragma once

namespace murelin {

// Gives the calling thread a lower scheduling priority (nice value 10) than the rest of the
// process. Linux keeps a nice value per thread, so the other threads keep theirs. A refusal
// leaves the thread as it was; never fails.
void lower_thread_priority();

}  // namespace murelin
