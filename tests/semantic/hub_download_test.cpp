/*
 * Tests the model download against a loopback HTTP server that sends hand-built responses, with
 * HF_ENDPOINT directing requests to it. The handler plays both the hub and its file store, so one
 * download can cover the redirect, the checksum header and the final body. Other tests cut the
 * transfer short, return errors or close the server, and check that no partial file stays behind
 * and that a failed load can be repeated.
 */
#include "semantic/hub_download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "semantic/model.h"
#include "semantic/semantic_fixture.h"

namespace murelin::embeddings {
namespace {

namespace fs = std::filesystem;

// Each extra header must end with its own CRLF, because the blank line that closes the header
// block is added right after them. Content-Length always matches the body, so a broken transfer
// has to be written by hand.
std::string response(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives 64 lowercase hex digits for the 32-byte digest. The buffer holds two digits and the
// terminating zero that snprintf writes.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// Looks at the names directly inside dir, not in subdirectories. The directory must exist, or the
// iterator throws.
bool has_partial_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".part") != std::string::npos) return true;
  }
  return false;
}

class HubDownloadTest : public testing::SemanticTest {};

TEST_F(HubDownloadTest, EnsureModelFetchesTheThreeFilesFollowingRedirects) {
  fs::remove_all(model_dir());
  std::mutex lock;
  std::vector<std::string> requested;
  testing::LoopbackServer server([&](const std::string& path) {
    {
      // Guards the list because the handler may run on a server thread while the test owns the
      // vector.
      std::lock_guard guard(lock);
      requested.push_back(path);
    }
    const std::string prefix = std::string("/") + MODEL_ID + "/resolve/main/";
    if (path.rfind(prefix, 0) == 0) {
      // The Hub answers large files with a redirect to its file store, naming their SHA-256.
      const std::string file = path.substr(prefix.size());
      return response(302, "", "Location: /store/" + file + "\r\nX-Linked-Etag: \"" +
                                   sha256_hex("content of " + file) + "\"\r\n");
    }
    if (path.rfind("/store/", 0) == 0) return response(200, "content of " + path.substr(7));
    return response(404, "no such file");
  });
  // The added slash checks that joining the endpoint and the path does not double it: the
  // handler's prefix starts with one slash, and any other path gets a 404.
  testing::ScopedEnv endpoint("HF_ENDPOINT", server.url() + "/");

  ::testing::internal::CaptureStdout();
  _ensure_model();
  const std::string printed = ::testing::internal::GetCapturedStdout();

  const fs::path dir = model_dir();
  EXPECT_EQ(read_file(dir / "model.onnx"), "content of onnx/model_quantized.onnx");
  EXPECT_EQ(read_file(dir / "tokenizer.json"), "content of tokenizer.json");
  EXPECT_EQ(read_file(dir / "tokenizer_config.json"), "content of tokenizer_config.json");
  // One line when the download starts, one when it ends.
  EXPECT_EQ(printed, std::string("Downloading the embedding model ") + MODEL_ID +
                         " (first use of semantic search)...\nEmbedding model downloaded.\n");
  // Three files, each with one request to the hub and one to the store after the redirect.
  EXPECT_EQ(requested.size(), 6u);

  // Present files are never fetched again; a missing one alone is.
  fs::remove(dir / "tokenizer.json");
  requested.clear();
  _ensure_model();
  EXPECT_EQ(requested, (std::vector<std::string>{std::string("/") + MODEL_ID + "/resolve/main/tokenizer.json",
                                                 "/store/tokenizer.json"}));
}

TEST_F(HubDownloadTest, FailedTransfersLeaveNoFileBehind) {
  const fs::path dir = model_dir();
  struct Case {
    const char* name;
    std::string answer;
  };
  // The first case promises 100000 bytes and closes after 1000. The last one is a complete 200
  // response whose body does not hash to the announced SHA-256, so only the checksum comparison
  // can reject it.
  const std::vector<Case> cases = {
      {"broken transfer", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(1000, 'x')},
      {"missing file", response(404, "Entry not found")},
      {"server error", response(500, "oops")},
      {"checksum mismatch", response(200, "tampered", "X-Linked-Etag: \"" + sha256_hex("original") + "\"\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer server([&](const std::string&) { return c.answer; });
    testing::ScopedEnv endpoint("HF_ENDPOINT", server.url());
    ::testing::internal::CaptureStdout();
    // Uses a file name of its own, so the check that nothing exists afterwards is not confused by
    // model files already in the directory.
    EXPECT_THROW(download_hub_file(MODEL_ID, "onnx/model_quantized.onnx", (dir / "fresh.onnx").string()),
                 std::runtime_error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir / "fresh.onnx"));
    EXPECT_FALSE(has_partial_files(dir));
  }
}

TEST_F(HubDownloadTest, UnreachableHubFailsTheLoadAndTheNextCallTriesAgain) {
  fs::remove(model_dir() + "/model.onnx");
  int port;
  {
    // The server is created just to obtain a free port. It is destroyed at the end of the block,
    // so connections to that port should then be refused.
    testing::LoopbackServer closed([](const std::string&) { return std::string(); });
    port = closed.port();
  }
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(port));
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(_get_session(), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  // The endpoint still points at the closed port, so the second load can succeed only from the
  // files put back here. It also shows that the first failure is not remembered.
  testing::install_embedder();
  EXPECT_NO_THROW(_get_session());
}

TEST(HubEndpointTest, DefaultsToThePublicHub) {
  testing::ScopedEnv endpoint("HF_ENDPOINT", "");
  EXPECT_EQ(hub_endpoint(), "https://huggingface.co");
}

}  // namespace
}  // namespace murelin::embeddings
