/*
 * Fetches the embedding model's files, loads them into ONNX Runtime sessions and turns texts into
 * unit-length vectors. _ensure_model puts the files in place; _get_session and
 * _get_background_session then load them on first use and publish a pair that later callers copy
 * without taking the load lock. embed_with sends texts through the tokenizer and run_model batch
 * by batch, normalises the result and hands it to _maybe_compress. Download progress and the last
 * load failure sit under _status_lock, and model_state combines them with the published pair and
 * the download pause into one answer.
 */
#include "semantic/model.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <onnxruntime_session_options_config_keys.h>

#include "base/data_dirs.h"
#include "base/mutex.h"
#include "semantic/chunking.h"
#include "semantic/download_hold.h"
#include "semantic/embed_retries.h"
#include "semantic/float16.h"
#include "semantic/hub_download.h"
#include "semantic/published.h"
#include "semantic/testing.h"
#include "store/db.h"
#include "store/settings.h"

namespace murelin::embeddings {

namespace fs = std::filesystem;

namespace {

// Repository file → local name, in download order.
const std::pair<const char*, const char*> MODEL_FILES[] = {
    {"onnx/model_quantized.onnx", "model.onnx"},
    {"tokenizer.json", "tokenizer.json"},
    {"tokenizer_config.json", "tokenizer_config.json"},
};

Mutex _lock;  // serialises loading of the embedding model (never held during a download)
Published<ModelPair> _session_pair;
Mutex _background_lock;  // serialises loading of the background session
Published<ModelPair> _background_pair;
// One download of the model's files at a time; held for the whole download, which may take
// minutes, so nothing that answers a request ever waits for it.
Mutex _download_lock;
Mutex _status_lock;
ModelDownloadStatus _download_status GUARDED_BY(_status_lock);
// Why the last load of files that were here failed; empty after a successful load.
std::string _load_failure GUARDED_BY(_status_lock);

void set_load_failure(const std::string& reason) {
  MutexLock guard(_status_lock);
  _load_failure = reason;
}

void set_download_status(const ModelDownloadStatus& status) {
  MutexLock guard(_status_lock);
  _download_status = status;
}

// tokenizer_config.json is not asked for, so a folder with just these two files counts as complete
// and starts no download.
bool files_present(const fs::path& dir) { return fs::exists(dir / "model.onnx") && fs::exists(dir / "tokenizer.json"); }

// Never destroyed: sessions published in process-wide state may outlive any static here, and
// ONNX Runtime needs its environment for as long as a session exists.
Ort::Env& ort_env() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "murelin");
  return *env;
}

}  // namespace

std::string model_dir() { return (models_dir() / "snowflake-arctic-embed-s").string(); }

bool model_files_present() { return files_present(model_dir()); }

void _ensure_model() {
  const fs::path dir = model_dir();
  fs::create_directories(dir);
  if (files_present(dir)) return;
  MutexLock downloading(_download_lock);
  if (files_present(dir)) return;  // another thread downloaded them meanwhile
  DownloadHold& hold = model_download_hold();
  // Comes after the file checks, so files placed by hand are accepted even while a pause lasts.
  hold.check();
  // One string, one write: lines of other threads do not cut into it.
  std::cout << (std::string("Downloading the embedding model ") + MODEL_ID + " (first use of semantic search)...\n")
            << std::flush;
  try {
    for (const auto& [remote, local] : MODEL_FILES) {
      // Files that arrived in an earlier attempt are kept, so a retry goes on with the first one
      // absent.
      if (fs::exists(dir / local)) continue;
      const std::string file = remote;
      // Published before the first byte, so that pages show the download at once; a total of 0
      // means the size is not known yet.
      set_download_status({true, file, 0, 0});
      download_hub_file(MODEL_ID, remote, (dir / local).string(),
                        [&file](std::uint64_t received, std::uint64_t total) {
                          set_download_status({true, file, received, total});
                        });
    }
  } catch (const std::exception& e) {
    // The running flag must be dropped on failure too: model_state tests it before the pause and
    // would go on reporting a download.
    set_download_status({});
    hold.failed(e.what());
    throw;
  }
  set_download_status({});
  std::cout << "Embedding model downloaded.\n" << std::flush;
}

void allow_model_download() { model_download_hold().release(); }

bool model_download_paused() { return model_download_hold().paused(); }

ModelDownloadStatus model_download_status() {
  MutexLock guard(_status_lock);
  return _download_status;
}

bool model_loaded() { return _session_pair.load() != nullptr; }

ModelState model_state() {
  ModelState state;
  if (model_loaded()) {
    state.kind = ModelState::Kind::loaded;
    return state;
  }
  std::string load_failure;
  {
    // Both values are copied under one lock, which is released before the file system and the
    // download hold are consulted.
    MutexLock guard(_status_lock);
    state.download = _download_status;
    load_failure = _load_failure;
  }
  // Tested before the files, because model.onnx and tokenizer.json can already be there while
  // tokenizer_config.json is still being fetched.
  if (state.download.running) {
    state.kind = ModelState::Kind::downloading;
  } else if (model_files_present()) {
    state.kind = load_failure.empty() ? ModelState::Kind::present : ModelState::Kind::failed;
    state.reason = load_failure;
  } else if (auto pause = model_download_hold().pause()) {
    state.kind = ModelState::Kind::failed;
    state.download_failed = true;
    state.reason = pause->reason;
    // The hold gives the time left, not a moment, so the wall-clock time is worked out anew on
    // each call. The cast is needed because system_clock may tick more coarsely than the pause is
    // measured.
    state.next_try = std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(pause->left);
  } else {
    state.kind = ModelState::Kind::missing;
  }
  return state;
}

ModelPair load_model_pair(const std::string& model_path, const std::string& tokenizer_path, int intra_op_threads) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // hardware_concurrency may return 0 when the count is unknown; that becomes 1. With 8 reported,
  // a request of 0 gives 8 threads, while a request of 1 stays 1.
  if (intra_op_threads <= 0) intra_op_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.SetIntraOpNumThreads(intra_op_threads);
  // Idle pool threads sleep instead of spinning: right after a query's Run the same request
  // searches the vector index and reads SQLite, and spinning threads would take those cores.
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  // No execution provider is appended: the session runs on the CPU provider alone.
  auto session = std::make_shared<Ort::Session>(ort_env(), model_path.c_str(), options);
  std::shared_ptr<Tokenizer> tokenizer = Tokenizer::from_file(tokenizer_path);
  // Truncation and padding are set while the tokenizer is still private to this call; ModelPair
  // then holds it as const, since threads share it without a lock. Padding also gives the
  // encodings of a batch one length, which run_model insists on.
  tokenizer->enable_truncation(static_cast<std::size_t>(MAX_TOKENS));
  tokenizer->enable_padding(0, 0);
  return ModelPair{std::move(session), std::move(tokenizer)};
}

ModelPair _get_session() {
  if (auto pair = _session_pair.load()) return *pair;
  MutexLock guard(_lock);
  // Checked again under the lock: a thread that waited here finds the pair the first one loaded
  // and does not load the model twice.
  if (auto pair = _session_pair.load()) return *pair;
  const fs::path dir = model_dir();
  // Thrown outside the try block, so absent files are not recorded as a load failure; model_state
  // reports them through its own file check.
  if (!files_present(dir)) throw std::runtime_error("The embedding model is not downloaded yet");
  std::shared_ptr<const ModelPair> pair;
  try {
    pair = std::make_shared<const ModelPair>(
        load_model_pair((dir / "model.onnx").string(), (dir / "tokenizer.json").string()));
  } catch (const std::exception& e) {
    // An empty message is replaced because an empty _load_failure means that nothing failed, and
    // model_state would report the files as merely present.
    set_load_failure(e.what()[0] ? e.what() : "unknown failure");
    throw;
  }
  set_load_failure("");
  _session_pair.store(pair);
  // The copy shares ownership of session and tokenizer, so they stay alive for this caller even if
  // the published pair is reset.
  return *pair;
}

ModelPair _get_background_session() {
  if (auto pair = _background_pair.load()) return *pair;
  // A lock of its own keeps a background load from holding up the first search, which loads under
  // _lock. The pair is separate as well, so loading it does not make model_loaded true.
  MutexLock guard(_background_lock);
  if (auto pair = _background_pair.load()) return *pair;
  const fs::path dir = model_dir();
  if (!files_present(dir)) throw std::runtime_error("The embedding model is not downloaded yet");
  // One thread: every inference runs on the calling thread, at its priority.
  auto pair = std::make_shared<const ModelPair>(
      load_model_pair((dir / "model.onnx").string(), (dir / "tokenizer.json").string(), 1));
  _background_pair.store(pair);
  return *pair;
}

// The background lock is released before _lock is taken, so the two are never held together.
// _status_lock is taken inside _lock, the same order as in _get_session. Callers still holding a
// copied pair can finish with it.
void _reset_session_for_testing() {
  {
    MutexLock background(_background_lock);
    _background_pair.store(nullptr);
  }
  MutexLock guard(_lock);
  _session_pair.store(nullptr);
  set_load_failure("");
  model_download_hold().release();
  model_download_hold().set_clock({});
  page_embed_retries().clear();
  page_embed_retries().set_clock({});
}

Ort::Value run_model(Ort::Session& session, const std::vector<Encoding>& batch, bool keep_type_ids) {
  const std::size_t rows = batch.size();
  const std::size_t cols = rows ? batch.front().ids.size() : 0;
  // Each tensor is one flat block, row after row: with 2 rows of 5 tokens, row 1 starts at index
  // 5. types starts as zeros and stays so unless keep_type_ids is set.
  std::vector<std::int64_t> ids(rows * cols), mask(rows * cols), types(rows * cols, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const Encoding& e = batch[r];
    // Must come before the copies, which would otherwise run past a row's place in the buffers or
    // leave part of it unfilled.
    if (e.ids.size() != cols) throw std::runtime_error("Encodings of one batch differ in length");
    std::copy(e.ids.begin(), e.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * cols));
    std::copy(e.attention_mask.begin(), e.attention_mask.end(), mask.begin() + static_cast<std::ptrdiff_t>(r * cols));
    if (keep_type_ids) std::copy(e.type_ids.begin(), e.type_ids.end(), types.begin() + static_cast<std::ptrdiff_t>(r * cols));
  }
  const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // These tensors only wrap the vectors' memory without copying it, so ids, mask, types must stay
  // alive and unresized until Run returns.
  std::array<Ort::Value, 3> inputs{
      Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size()),
      Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size()),
      Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), types.size(), shape.data(), shape.size())};
  const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  Ort::AllocatorWithDefaultOptions allocator;
  // Owns the name that output_names points to, so it has to outlive the Run call. Asking the
  // session for the name lets models with differently named outputs share this function.
  Ort::AllocatedStringPtr first_output = session.GetOutputNameAllocated(0, allocator);
  const char* output_names[] = {first_output.get()};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), output_names, 1);
  // Callers read the result as raw floats, so another element type has to be refused here.
  if (outputs.empty() || !outputs[0].IsTensor() ||
      outputs[0].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("Model's first output is not a float tensor");
  }
  return std::move(outputs[0]);
}

Matrix embed(const std::vector<std::string>& texts, bool is_query) {
  // Returns before _get_session, which would load the model or throw when its files are absent.
  if (texts.empty()) return Matrix{};
  return embed_with(_get_session(), texts, is_query);
}

Matrix embed_with(const ModelPair& model, const std::vector<std::string>& texts, bool is_query) {
  Matrix result;
  if (texts.empty()) return result;
  result.rows = texts.size();
  result.f32.resize(texts.size() * DIMS);
  std::vector<std::string> run;
  // With EMBED_BATCH at 32, 70 texts go in runs of 32, 32 and 6. Rows keep the order of the texts,
  // as first carries each run's offset into the result.
  for (std::size_t first = 0; first < texts.size(); first += EMBED_BATCH) {
    const std::size_t count = std::min(EMBED_BATCH, texts.size() - first);
    run.assign(texts.begin() + static_cast<std::ptrdiff_t>(first),
               texts.begin() + static_cast<std::ptrdiff_t>(first + count));
    if (is_query) {
      // Changes the copies in run, not the caller's texts. The prefix is tokenized with the text
      // and so counts towards the token limit.
      for (auto& text : run) text.insert(0, QUERY_PREFIX);
    }
    Ort::Value output = run_model(*model.session, model.tokenizer->encode_batch(run), false);
    auto shape = output.GetTensorTypeAndShapeInfo().GetShape();
    // Expects texts × tokens × DIMS. The token count varies from run to run, but at least one is
    // needed since the first token's vector is read below.
    if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(count) || shape[2] != static_cast<std::int64_t>(DIMS) ||
        shape[1] < 1) {
      throw std::runtime_error("Embedding model output has an unexpected shape");
    }
    const float* values = output.GetTensorData<float>();
    const std::size_t per_text = static_cast<std::size_t>(shape[1]) * DIMS;
    for (std::size_t i = 0; i < count; ++i) {
      // The first token's vector stands for the whole text.
      std::copy_n(values + i * per_text, DIMS, result.f32.data() + (first + i) * DIMS);
    }
  }
  for (std::size_t r = 0; r < result.rows; ++r) {
    float* row = result.f32.data() + r * DIMS;
    double sum = 0;
    for (std::size_t c = 0; c < DIMS; ++c) sum += static_cast<double>(row[c]) * row[c];
    // The floor prevents a division by zero, so an all-zero row stays zero. A row whose only
    // non-zero values are 3 and 4 has length 5 and becomes 0.6 and 0.8. With unit rows, a plain
    // dot product is the cosine similarity.
    const double length = std::max(std::sqrt(sum), 1e-12);
    for (std::size_t c = 0; c < DIMS; ++c) row[c] = static_cast<float>(row[c] / length);
  }
  // Has to follow the scaling, which works on f32; compression empties that vector.
  return _maybe_compress(std::move(result));
}

Matrix _maybe_compress(Matrix matrix) {
  bool compress = false;
  try {
    compress = settings::is_on(settings::COMPRESS_EMBEDDINGS);
  } catch (...) {
    compress = false;
  }
  // A matrix that is already half must leave here: its f32 is normally empty, and the resize below
  // would then discard its f16 values.
  if (!compress || matrix.half) return matrix;
  matrix.f16.resize(matrix.f32.size());
  for (std::size_t i = 0; i < matrix.f32.size(); ++i) matrix.f16[i] = float_to_half(matrix.f32[i]);
  matrix.f32.clear();
  // clear alone keeps the capacity, and the saving would be lost: a row takes 1536 bytes as
  // float32 and 768 as float16.
  matrix.f32.shrink_to_fit();
  matrix.half = true;
  return matrix;
}

// Matrix::row reads f32 only, so a compressed matrix has to pass through here before its rows are
// used. The values come back at half precision; what the compression rounded off is not restored.
Matrix _decompress(Matrix matrix) {
  if (!matrix.half) return matrix;
  matrix.f32.resize(matrix.f16.size());
  for (std::size_t i = 0; i < matrix.f16.size(); ++i) matrix.f32[i] = half_to_float(matrix.f16[i]);
  matrix.f16.clear();
  matrix.half = false;
  return matrix;
}

}  // namespace murelin::embeddings
