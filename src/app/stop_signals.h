// The orderly stop on SIGTERM and SIGINT: the vector index is written when it changed since its
// last write (bounded, index_saver.h), then the process ends by the same signal, as it would
// have without this (exit status, core rules and all). SIGKILL cannot be caught: the next start
// then loads the last file written, or rebuilds.
#pragma once

namespace murelin::app {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later, and
// starts a detached thread that waits for either. Call it on the main thread before any other
// thread exists, once per process.
void handle_stop_signals();

}  // namespace murelin::app
