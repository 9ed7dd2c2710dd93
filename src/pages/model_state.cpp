/*
 * Turns the semantic layer's model state into page text and starts model downloads on request. The
 * state texts all begin from shown_state, which adjusts the raw state for a fetch that was asked
 * for but has not begun. handle_model_download_submit lifts the pause, marks the shared
 * DownloadThreadState alive and detaches run_download; that thread clears the mark under the same
 * lock and wakes wait_for_model_download. At most one thread is marked alive at a time.
 */
#include "pages/model_state.h"

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "library/background_embedder.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "pages/reindex.h"
#include "semantic/embed_retries.h"
#include "semantic/model.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

struct DownloadThreadState {
  Mutex lock;
  CondVar ended;
  // True from the moment the submit handler decides to start a thread, before that thread has run
  // at all, until run_download is done. shown_state relies on this early start.
  bool alive GUARDED_BY(lock) = false;
};

DownloadThreadState& download_thread() {
  static DownloadThreadState state;
  return state;
}

void run_download() {
  // An exception that leaves a thread's function ends the whole process, so everything is caught
  // here. When the first call throws, the second is skipped, and the code below still clears
  // alive.
  try {
    embeddings::_ensure_model();  // prints its own lines; a failure starts a new pause
    embeddings::_get_session();
  } catch (...) {
    // The reindex page shows the failure (model_state).
  }
  DownloadThreadState& state = download_thread();
  MutexLock guard(state.lock);
  state.alive = false;
  state.ended.notify_all();
}

bool download_thread_alive() {
  DownloadThreadState& state = download_thread();
  MutexLock guard(state.lock);
  return state.alive;
}

// The model's state as the pages show it. Between a request for the model (try again now,
// download now, a reindex) and the moment its thread starts the download, the semantic layer
// sees no download and no pause (the request ended the pause): that moment is the download
// starting, not a missing model that nothing fetches.
embeddings::ModelState shown_state() {
  embeddings::ModelState state = embeddings::model_state();
  // Only missing is overridden: a loaded, present or failed model is shown as it is even while a
  // thread runs. Clearing download leaves its file name empty, which the texts read as "starting".
  if (state.kind == embeddings::ModelState::Kind::missing && (download_thread_alive() || reindex_alive())) {
    state.kind = embeddings::ModelState::Kind::downloading;
    state.download = {};
  }
  return state;
}

// "2026-12-18 01:52:03 UTC"
std::string utc_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string bytes_text(const embeddings::ModelDownloadStatus& download) {
  if (download.file.empty()) return "starting";
  std::string text = std::to_string(download.bytes);
  // A total of 0 gives no size to compare with, so only the count is shown: 500 of 2000 gives "500
  // of 2000 bytes", 500 of 0 gives "500 bytes".
  if (download.total > 0) text += " of " + std::to_string(download.total);
  return text + " bytes";
}

// "3 h 20 min", "12 min", "under a minute"
std::string duration_text(double minutes) {
  if (minutes < 1) return "under a minute";
  // Rounds to the nearest minute before choosing the form, so 59.6 becomes 60 and reads "1 h 0
  // min", and 200.4 reads "3 h 20 min".
  const auto whole = static_cast<std::int64_t>(minutes + 0.5);
  if (whole < 60) return std::to_string(whole) + " min";
  return std::to_string(whole / 60) + " h " + std::to_string(whole % 60) + " min";
}

std::string by_hand_text() {
  return "<p class=\"model-by-hand\">To place it by hand, put <code>model.onnx</code> (the file "
         "<code>onnx/model_quantized.onnx</code> of " +
         esc(std::string(embeddings::MODEL_ID)) + ") and <code>tokenizer.json</code> in <code>" +
         esc(embeddings::model_dir()) + "</code>.</p>";
}

std::string download_form(const char* label) {
  // label goes into the HTML unescaped, so pass only fixed text.
  return "<form method=\"post\" action=\"/reindex/model\">" + _csrf_field() + "<button type=\"submit\">" + label +
         "</button></form>";
}

}  // namespace

std::string catch_up_line(const db::CatchUpProgress& progress) {
  if (!progress.running) return "";
  std::string html = "<p class=\"catch-up\">Embedding the pages saved without vectors: " + esc(progress.pages_done) +
                     " of " + esc(progress.pages_total) + " pages done";
  const double minutes = std::chrono::duration<double, std::ratio<60>>(progress.elapsed).count();
  // Both values are divisors below, so the rate and the time left wait for the first finished
  // page.
  if (progress.pages_done > 0 && minutes > 0) {
    const auto per_minute = static_cast<std::int64_t>(static_cast<double>(progress.chunks_done) / minutes);
    // Assumes the remaining pages take as long on average as the finished ones: 30 of 120 pages in
    // 10 minutes leaves 90 * 10 / 30 = 30 minutes.
    const double left = static_cast<double>(progress.pages_total - progress.pages_done) * minutes /
                        static_cast<double>(progress.pages_done);
    html += ", " + esc(per_minute) + " chunks per minute, about " + duration_text(left) + " left";
  }
  return html + ".</p>";
}

namespace {

std::string failures_text() {
  const embeddings::EmbedRetries::Counts counts = embeddings::page_embed_retries().counts();
  if (counts.failed == 0) return "";
  std::string html = "<p class=\"embed-failures\">" +
                     esc(counted(static_cast<std::int64_t>(counts.failed), "page", "pages")) + " failed to embed";
  // failed includes the pages given up, so 5 failed with 2 given up leaves 3 to be tried again.
  // The subtraction is unsigned and needs given_up to be no larger than failed.
  const std::size_t waiting = counts.failed - counts.given_up;
  if (waiting > 0) html += "; " + esc(static_cast<std::int64_t>(waiting)) + " will be tried again";
  if (counts.given_up > 0) {
    html += "; " + esc(static_cast<std::int64_t>(counts.given_up)) + " will wait for a reindex or the next start";
  }
  return html + ". Last failure: " + esc(counts.last_reason) + "</p>";
}

}  // namespace

std::string model_section() {
  const embeddings::ModelState state = shown_state();
  // The paragraph opened here is closed inside each case, because some cases add a form after it;
  // the div is closed at the return.
  std::string html = "<h2>embedding model</h2><div class=\"model\"><p class=\"model-state\">";
  using Kind = embeddings::ModelState::Kind;
  switch (state.kind) {
    case Kind::loaded:
      html += "The embedding model is loaded.</p>";
      break;
    case Kind::present:
      html += "The embedding model's files are here; it loads at its first use.</p>";
      break;
    case Kind::downloading:
      if (state.download.file.empty()) {
        html += "The embedding model's download is starting.</p>";
      } else {
        html += "The embedding model is downloading (" + esc(state.download.file) + "): " +
                bytes_text(state.download) + ".</p>";
      }
      break;
    case Kind::failed:
      if (state.download_failed) {
        // next_try is dereferenced without a check, so it must be set whenever download_failed is
        // true. model_state_phrase depends on the same rule.
        html += "The embedding model's download failed: " + esc(state.reason) + ". The next try is at " +
                utc_text(*state.next_try) + ".</p>";
      } else {
        html += "The embedding model could not be loaded: " + esc(state.reason) + ".</p>";
      }
      html += download_form("try again now") + by_hand_text();
      break;
    case Kind::missing:
      html += "The embedding model is not here, and no download is running.</p>" + download_form("download now") +
              by_hand_text();
      break;
  }
  return html + catch_up_line(db::catch_up_progress()) + failures_text() + "</div>";
}

std::string model_unavailable_reason() {
  const embeddings::ModelState state = shown_state();
  using Kind = embeddings::ModelState::Kind;
  switch (state.kind) {
    case Kind::loaded:
    case Kind::present:
      return "";
    case Kind::downloading:
      return "the model is downloading (" + bytes_text(state.download) + ")";
    case Kind::failed:
      // The reason is returned as plain text, without the escaping that model_section applies.
      return state.reason;
    case Kind::missing:
      return "the model is not downloaded";
  }
  return "";
}

std::string model_state_phrase() {
  const embeddings::ModelState state = shown_state();
  using Kind = embeddings::ModelState::Kind;
  switch (state.kind) {
    case Kind::loaded:
      return "loaded";
    case Kind::present:
      return "here, loads at its first use";
    case Kind::downloading:
      return "downloading, " + bytes_text(state.download);
    case Kind::failed:
      if (state.download_failed) return "download failed: " + state.reason + "; next try at " + utc_text(*state.next_try);
      return "could not be loaded: " + state.reason;
    case Kind::missing:
      return "not downloaded, no download running";
  }
  return "";
}

Response handle_model_download_submit(const FormFields&) {
  embeddings::allow_model_download();
  DownloadThreadState& state = download_thread();
  // Held across both the check and the start, so two requests at once cannot start two threads.
  // The new thread needs this lock to clear alive, so it cannot do so before this function is
  // done.
  MutexLock guard(state.lock);
  if (!state.alive) {
    state.alive = true;
    std::thread(run_download).detach();
  }
  return _redirect("/reindex");
}

bool wait_for_model_download(std::chrono::milliseconds timeout) {
  DownloadThreadState& state = download_thread();
  // One fixed deadline for the whole wait, so early wake-ups do not lengthen it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock guard(state.lock);
  while (state.alive) {
    // The thread may end just as the time runs out, so alive is read once more, with the lock held
    // again, before reporting a timeout.
    if (state.ended.wait_until(state.lock, until) == std::cv_status::timeout) return !state.alive;
  }
  return true;
}

}  // namespace murelin::handlers
