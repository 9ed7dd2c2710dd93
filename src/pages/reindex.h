// The background re-embedding started from the reindex page: at most one reindex thread is
// alive at a time. The thread is detached (the process never waits for it at exit); its state
// is kept behind one lock, so these functions may be called from any thread.
#pragma once

#include <chrono>

namespace murelin::handlers {

// True while the most recently started reindex thread is running.
bool reindex_alive();

// Starts a reindex thread unless one is alive; returns false (starting nothing) when one is.
// The thread runs reindex_all, storing "current/total" in the setting reindex_progress after
// each page; on every ending it stores "" there. A failure ends the run; its text is kept for
// the reindex page, which shows it until the next run starts, except when the embedding model
// could not be had: the model part of the page (model_state.h) then shows the one true state.
bool start_reindex();

// Waits until no reindex thread is alive; true when none is, false after timeout (for tests and
// orderly callers; the running thread is not interrupted).
bool wait_for_reindex(std::chrono::milliseconds timeout);

}  // namespace murelin::handlers
