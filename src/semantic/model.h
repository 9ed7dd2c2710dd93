// The embedding model: obtaining its files, the process-wide inference session with its
// tokenizer, and turning texts into unit-length vectors.
//
// Thread safety: every function may be called from any thread. The model pair is loaded once
// under the model lock and then published in one step (a pointer swap under a small lock); after that, sessions and
// tokenizers are used concurrently without a lock (ONNX Runtime's Run is thread-safe and a
// configured tokenizer is only read).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "semantic/tokenizer.h"

namespace murelin::embeddings {

constexpr std::size_t DIMS = 384;
inline constexpr const char* QUERY_PREFIX = "Represent this sentence for searching relevant passages: ";
inline constexpr const char* MODEL_ID = "Snowflake/snowflake-arctic-embed-s";
// Texts per inference call.
constexpr std::size_t EMBED_BATCH = 32;

// "~/.murelin/models/snowflake-arctic-embed-s": models_dir() of base/data_dirs.h, read on every call.
std::string model_dir();

// An embedding matrix: rows × DIMS values, float32 or (when compressed) float16 bit patterns.
struct Matrix {
  std::size_t rows = 0;
  bool half = false;
  std::vector<float> f32;          // rows × DIMS, when !half
  std::vector<std::uint16_t> f16;  // rows × DIMS, IEEE half bit patterns, when half
  const float* row(std::size_t i) const { return f32.data() + i * DIMS; }
};

// An inference session with the tokenizer for its inputs. Both are immutable once published.
struct ModelPair {
  std::shared_ptr<Ort::Session> session;
  std::shared_ptr<const Tokenizer> tokenizer;
};

// True when model.onnx and tokenizer.json are in model_dir(): the files were downloaded, or
// the user placed them there by hand. Never downloads.
bool model_files_present();

// Makes sure model.onnx and tokenizer.json are in model_dir(), downloading what is missing
// (and tokenizer_config.json, kept beside them) from MODEL_ID. Only background threads call it
// (the start-up preload, the background embedder, a reindex): saving, importing, syncing and
// searching never wait for a download. One download runs at a time; a concurrent caller waits
// for it and then finds the files. A download prints one line when it starts and
// "Embedding model downloaded." when it ends, and publishes its progress
// (model_download_status). Throws on any download failure. A failed download pauses further
// downloads for 10 minutes (printing one line saying so); while the pause lasts, a call that
// would download throws the failure's text at once.
void _ensure_model();

// Ends the pause after a failed download, so the next load tries the download at once. The
// settings page calls it on every save: the user may have changed what needs the model.
void allow_model_download();

// True while a failed download's pause lasts (the next _ensure_model would throw at once).
bool model_download_paused();

// Where a download of the model's files stands, for the reindex page.
struct ModelDownloadStatus {
  bool running = false;
  std::string file;           // the repository file being fetched
  std::uint64_t bytes = 0;    // received of it so far
  std::uint64_t total = 0;    // its size when the host said it, else 0
};
ModelDownloadStatus model_download_status();

// What the pages say about the embedding model: whether search by meaning can use it, and if
// not, why and what happens next.
struct ModelState {
  enum class Kind {
    loaded,       // in use
    present,      // its files are here; it loads at its first use
    downloading,  // a download runs (download says how far)
    failed,       // the last download or load failed (reason); a failed download waits until next_try
    missing,      // no files and no download running: nothing fetches them until something asks
  };
  Kind kind = Kind::missing;
  std::string reason;  // failed: the download's own message (the host's status, curl's or the resolver's) or the load's
  bool download_failed = false;  // failed: true for a download, false for a load of files that are here
  std::optional<std::chrono::system_clock::time_point> next_try;  // failed download: when the pause ends
  ModelDownloadStatus download;  // downloading
};
ModelState model_state();

// The embedding model pair, loading it from model_dir() on the first call. Never downloads:
// when the files are missing it throws std::runtime_error at once (the background embedder
// downloads them). Throws when the files cannot be loaded; nothing is published then, the
// failure is kept for model_state(), and the next call tries again. Concurrent first callers wait for one load and get the same pair.
ModelPair _get_session();

// True once the embedding model is loaded; never loads or waits.
bool model_loaded();

// A second session of the same model for background work (the background embedder's
// catch-up), loaded at its first call like _get_session (never downloading, throwing the same
// way). It runs each inference on its caller's thread alone: a long run of page texts then
// never occupies the worker threads that a search needs to embed its query, and it runs at the
// priority of the thread that calls it.
ModelPair _get_background_session();

// Embeds texts (with QUERY_PREFIX before each when is_query), in runs of EMBED_BATCH: the
// first token's output vector, scaled to unit length (an all-zero vector stays zero), as
// float32, or float16 when the setting compress_embeddings is "1". No texts: a 0-row float32
// matrix without loading the model. Throws when the model is unavailable or a run fails.
Matrix embed(const std::vector<std::string>& texts, bool is_query = false);
// The same with a given model pair (embed uses _get_session()).
Matrix embed_with(const ModelPair& model, const std::vector<std::string>& texts, bool is_query = false);

// Converts to float16 when compress_embeddings is "1" (a failure to read it counts as off).
Matrix _maybe_compress(Matrix matrix);
// Widens a float16 matrix to float32; a float32 matrix is returned unchanged.
Matrix _decompress(Matrix matrix);

// --- Shared with the reranker -------------------------------------------------------------

// Loads an ONNX model (CPU only, all graph optimisations, intra_op_threads threads per run, 0
// meaning one per core) and a tokenizer.json truncating at 512 tokens and padding each batch
// with id 0. Throws on failure.
ModelPair load_model_pair(const std::string& model_path, const std::string& tokenizer_path, int intra_op_threads = 0);

// Runs a session on an encoded, padded batch (int64 inputs input_ids, attention_mask and
// token_type_ids; the type ids are the encodings' own when keep_type_ids, else zeros) and
// returns the first output, which must be a float tensor. Throws Ort::Exception or
// std::runtime_error on failure.
Ort::Value run_model(Ort::Session& session, const std::vector<Encoding>& batch, bool keep_type_ids);

}  // namespace murelin::embeddings
