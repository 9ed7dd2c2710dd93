#include "semantic/hub_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <strings.h>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/hex.h"
#include "base/text.h"
#include "store/curl_options.h"

namespace murelin::embeddings {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A temporary file beside the destination, removed unless committed.
class PartialFile {
 public:
  explicit PartialFile(const std::string& destination) : path_(destination + ".part-XXXXXX") {
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) throw std::runtime_error("Cannot create a file beside " + destination);
    file_ = fdopen(fd_, "wb");
    if (!file_) {
      ::close(fd_);
      std::remove(path_.c_str());
      throw std::runtime_error("Cannot write beside " + destination);
    }
  }
  ~PartialFile() {
    if (file_) std::fclose(file_);
    if (!committed_) std::remove(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  FILE* stream() const { return file_; }

  void commit(const std::string& destination) {
    bool ok = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) throw std::runtime_error("Cannot write " + destination);
    // mkstemp made it 0600, and so it stays: nothing under the data directory is for other
    // accounts.
    std::error_code ec;
    std::filesystem::rename(path_, destination, ec);
    if (ec) throw std::runtime_error("Cannot move download into place at " + destination + ": " + ec.message());
    committed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  FILE* file_ = nullptr;
  bool committed_ = false;
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// What a transfer writes: the file, and a SHA-256 of the bytes on the way.
struct Sink {
  FILE* file;
  EVP_MD_CTX* sha256;
  // The Hub names a large (LFS) file's SHA-256 in X-Linked-Etag on its redirecting answer.
  std::string expected_sha256;
};

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  EVP_DigestUpdate(sink->sha256, data, size * count);
  return std::fwrite(data, size, count, sink->file);
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * count);
  const std::string name = "x-linked-etag:";
  if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    std::string value;
    for (char c : line.substr(name.size())) {
      if (hex_digit_value(c) >= 0) value.push_back(ascii_lower(c));
    }
    if (value.size() == 64) sink->expected_sha256 = value;
  }
  return size * count;
}

int report_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto& progress = *static_cast<const DownloadProgressCallback*>(user);
  progress(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)),
           static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
  return 0;
}

std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace

std::string hub_endpoint() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string endpoint = env && *env ? env : "https://huggingface.co";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

void download_hub_file(const std::string& repo_id, const std::string& filename, const std::string& destination,
                       const DownloadProgressCallback& progress) {
  ensure_curl_initialised();
  const std::string url = hub_endpoint() + "/" + repo_id + "/resolve/main/" + filename;

  PartialFile part(destination);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("Cannot start a download of " + filename);
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  // The protocol lists keep the download and its redirects on http and https: a refused one
  // ends the download rather than letting a redirect reach file: or another scheme.
  db::CheckedCurlOptions checked(h, "Download of " + filename + " from " + repo_id + " failed: ");
  checked.set(CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  checked.set(CURLOPT_FOLLOWLOCATION, 1L);
  checked.set(CURLOPT_MAXREDIRS, 10L);
  checked.set(CURLOPT_PROTOCOLS_STR, "http,https");
  checked.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer (under 1 byte/s for a minute) is given up; a slow but moving one is not.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "murelin");
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> sha256(EVP_MD_CTX_new());
  if (!sha256 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("Cannot start a download of " + filename);
  }
  Sink sink{part.stream(), sha256.get(), ""};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (progress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, report_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string cause = error[0] ? error : curl_easy_strerror(rc);
    throw std::runtime_error("Download of " + filename + " from " + repo_id + " failed: " + cause);
  }
  // A file whose bytes differ from the checksum the Hub announced is never put in place.
  if (!sink.expected_sha256.empty() && hex_digest(sha256.get()) != sink.expected_sha256) {
    throw std::runtime_error("Download of " + filename + " from " + repo_id + " failed: checksum mismatch");
  }
  part.commit(destination);
}

}  // namespace murelin::embeddings
