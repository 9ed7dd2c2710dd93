// A stand-in for the model hub, for tests and benchmarks of the model download: plain HTTP on
// 127.0.0.1, answering GET /<repository>/resolve/main/<file> with the bytes of that file's
// local name (onnx/model_quantized.onnx is model.onnx, other files keep their name) from a
// directory, with Content-Length. It can send at a bounded rate, and it can hold the answer
// for model.onnx after half its bytes until release() (or its hold limit, or the server stops). Requests for files
// the directory lacks answer 404.
//
// Thread safety: every member may be called from any thread; answers run on the page server's
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "support/page_server.h"

namespace murelin::testing {

class ModelHost {
 public:
  struct Options {
    std::string files;               // the directory whose files are served
    std::size_t bytes_per_second = 0;  // 0: as fast as the connection goes
    bool hold_model = false;         // stop model.onnx half-way until release()
    std::chrono::milliseconds hold_limit{20000};  // a hold ends by itself after this
  };
  explicit ModelHost(Options options);
  ~ModelHost();
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  // The base URL, for HF_ENDPOINT.
  std::string url() const;
  // Waits until a held answer has sent its first half; false after timeout.
  bool wait_until_held(std::chrono::milliseconds timeout);
  // Lets held answers go on.
  void release();
  // True while an answer is held (neither released nor past its hold limit).
  bool still_held() const;
  // Number of file requests answered or being answered.
  std::size_t requests() const;

 private:
  void answer(Exchange& exchange);

  Options options_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;   // guarded by lock_
  bool released_ = false;  // guarded by lock_
  std::size_t requests_ = 0;  // guarded by lock_
  PageServer server_;      // last: answers only once the members above exist
};

}  // namespace murelin::testing
