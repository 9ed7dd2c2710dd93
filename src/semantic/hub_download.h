// Fetching single files of a model repository on the Hugging Face Hub.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace murelin::embeddings {

// The Hub's base URL: $HF_ENDPOINT when set and not empty, else "https://huggingface.co".
std::string hub_endpoint();

// Downloads file `filename` (a path inside the repository, e.g. "onnx/model_quantized.onnx")
// of model repository `repo_id` at its main revision to `destination`, following redirects
// (HTTP and HTTPS only). The bytes go to a temporary file beside the destination that is
// renamed into place only after a complete transfer, so an interrupted download never leaves
// a file at `destination`; neither does a file whose SHA-256 differs from the one the Hub
// announces for large files (header X-Linked-Etag). While bytes arrive, calls progress (when
// given) with the bytes received and the size the host announced (0 when it did not). Throws
// std::runtime_error naming the file and the cause on any failure (connection, HTTP status of
// 400 or more, short transfer, disk). Safe to call from several threads for different
// destinations.
using DownloadProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;
void download_hub_file(const std::string& repo_id, const std::string& filename, const std::string& destination,
                       const DownloadProgressCallback& progress = {});

}  // namespace murelin::embeddings
