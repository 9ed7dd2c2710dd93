// What the pages say about the embedding model: the model part of the reindex page, the line of
// the search page while search by meaning cannot be used, and the short state under the
// semantic-search box of the settings page. POST /reindex/model starts a download (or a load)
// at once, ending the pause after a failed download.
#pragma once

#include <chrono>
#include <string>

#include "library/background_embedder.h"
#include "web/messages.h"

namespace murelin::handlers {

// The model part of the reindex page: a heading, the model's state (loaded; present, loading at
// first use; downloading, bytes of total; failed, with the download's or the load's own reason,
// the time of the next try and a "try again now" form; missing and not being fetched, with a
// "download now" form), where to put the files by hand while it is not there, the progress of
// the background embedder's catch-up (chunks per minute, time left) and the count of pages
// whose embedding failed.
std::string model_section();

// The background embedder's catch-up in one line: pages done of total, chunks per minute and
// the time left (once a page is done); empty while no pass runs.
std::string catch_up_line(const db::CatchUpProgress& progress);

// Why search by meaning cannot be used now, in a few words; empty when it can (the model is
// loaded, or its files are here and load at the first search).
std::string model_unavailable_reason();

// The state in one short phrase, for the settings page: "loaded", "downloading: ...", ...
std::string model_state_phrase();

// POST /reindex/model: ends any download pause and starts a download of the missing files and
// a load of the model on a thread of its own (nothing when one runs), then redirects to
// /reindex.
Response handle_model_download_submit(const FormFields& body);

// Waits until no thread started by handle_model_download_submit runs; false after timeout.
bool wait_for_model_download(std::chrono::milliseconds timeout);

}  // namespace murelin::handlers
