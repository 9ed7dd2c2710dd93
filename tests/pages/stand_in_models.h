// The generated stand-in embedder and cross-encoder (tests/semantic/fixtures/make_models.py)
// for page tests that search by meaning: made once per test process, copied where the system
// looks for its models under the current HOME.
#pragma once

namespace murelin::testing {

// Installs the embedder, and the cross-encoder when with_reranker; forgets any loaded model
// and the vector index. Fails the current test when the models cannot be generated (they need
// Debian's python3-onnx and python3-numpy).
void install_stand_in_models(bool with_reranker);

// Forgets the loaded models and the vector index.
void forget_semantic_state();

}  // namespace murelin::testing
