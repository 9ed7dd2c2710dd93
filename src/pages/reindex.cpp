// The reindex page and its background thread: shows how many saved pages have embeddings and
// re-embeds all of them on request, one run at a time.
#include "pages/reindex.h"

#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "pages/handlers.h"
#include "pages/model_state.h"
#include "pages/readable_copies.h"
#include "semantic/embeddings.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// The state of _reindex_thread, the most recently started reindex thread. The thread itself is
// detached; `alive` is true from its start until its last statement, and changes only under
// `lock`. `failure` holds the text of the failure that ended the last run, empty when it
// succeeded or while a run is alive.
struct ReindexThreadState {
  Mutex lock;
  CondVar ended;
  bool alive GUARDED_BY(lock) = false;
  std::string failure GUARDED_BY(lock);
};

ReindexThreadState& _reindex_thread() {
  static ReindexThreadState state;
  return state;
}

// A run that ended because the embedding model could not be had (downloaded or loaded).
struct ModelUnavailable {};

void run_reindex() {
  std::string failure;
  try {
    // This thread may wait for the model's download (or make it); the page never does. When the
    // model cannot be had, the run ends at once: the model part of the page shows why and what
    // happens next, so the run keeps no failure of its own that could say otherwise.
    try {
      embeddings::_ensure_model();
      embeddings::_get_session();
    } catch (const std::exception&) {
      throw ModelUnavailable();
    }
    embeddings::reindex_all(nullptr, [](std::int64_t current, std::int64_t total) {
      settings::set(settings::REINDEX_PROGRESS, std::to_string(current) + "/" + std::to_string(total));
    });
  } catch (const ModelUnavailable&) {
    failure.clear();
  } catch (const std::exception& e) {
    // The reindex page says why the run stopped; a bare count of embedded pages would look
    // like a finished run.
    failure = e.what();
    if (failure.empty()) failure = "unknown failure";
  } catch (...) {
    failure = "unknown failure";
  }
  try {
    settings::set(settings::REINDEX_PROGRESS, "");
  } catch (...) {
    // The database is gone or locked for good; the page then shows the last progress.
  }
  ReindexThreadState& state = _reindex_thread();
  MutexLock guard(state.lock);
  state.failure = std::move(failure);
  state.alive = false;
  state.ended.notify_all();
}

std::string last_failure() {
  ReindexThreadState& state = _reindex_thread();
  MutexLock guard(state.lock);
  return state.failure;
}

std::string disabled_page() {
  return "<h2>semantic search index</h2><p>Semantic search is disabled. Enable it in <a href=\"/style\">settings</a> "
         "to use embeddings.</p><p><a href=\"/\">back to search</a></p>";
}

}  // namespace

bool reindex_alive() {
  ReindexThreadState& state = _reindex_thread();
  MutexLock guard(state.lock);
  return state.alive;
}

bool start_reindex() {
  ReindexThreadState& state = _reindex_thread();
  MutexLock guard(state.lock);
  if (state.alive) return false;
  state.failure.clear();
  std::thread(run_reindex).detach();
  state.alive = true;
  return true;
}

bool wait_for_reindex(std::chrono::milliseconds timeout) {
  ReindexThreadState& state = _reindex_thread();
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock guard(state.lock);
  while (state.alive) {
    if (state.ended.wait_until(state.lock, until) == std::cv_status::timeout) return !state.alive;
  }
  return true;
}

Response handle_reindex_form() {
  if (!settings::is_on(settings::SEMANTIC_SEARCH)) return _respond(disabled_page());
  std::int64_t pages = 0, embedded = 0;
  {
    db::PooledConnection db = db::get_db();
    pages = db::count_pages(*db);
    embedded = db::count_pages_with_embeddings(*db);
  }
  const std::string progress = settings::get(settings::REINDEX_PROGRESS);

  std::string html = "<h2>semantic search index</h2><p>" + esc(embedded) + " of " + esc(pages) +
                     " pages have embeddings.</p>";
  if (!progress.empty()) {
    html += "<p class=\"meta\">Reindex in progress: " + esc(progress) + "</p>";
  } else if (reindex_alive()) {
    html += "<p class=\"meta\">Reindex running...</p>";
  }
  if (const std::string failure = last_failure(); !failure.empty()) {
    html += "<p class=\"meta\">Embedding failed: " + esc(failure) + "</p>";
  }
  html += "<form method=\"post\" action=\"/reindex\">" + _csrf_field() +
          "<button type=\"submit\">reindex all pages</button></form>";
  html += "<p><a href=\"/\">back to search</a></p>";
  html += model_section();
  html += readable_copies_section();
  return _respond(html);
}

Response handle_reindex_submit(const FormFields&) {
  if (!start_reindex()) return handle_reindex_form();
  return _redirect("/reindex");
}

}  // namespace murelin::handlers
