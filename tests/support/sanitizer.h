// What a test needs to know about the sanitizer it runs under.
//
// kUnderSanitizer: AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer adds
// shadow memory, so peak resident sizes say nothing about what the code held.
// kTimeScale: how much longer than in a plain build an upper bound on elapsed time should be;
// instrumented code runs several times slower (ThreadSanitizer most), while the time limits
// the code itself enforces stay the same.
#pragma once

namespace murelin::testing_support {

#if defined(__SANITIZE_THREAD__)
#define MURELIN_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MURELIN_TSAN_BUILD 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define MURELIN_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MURELIN_ASAN_BUILD 1
#endif
#endif

#if defined(MURELIN_TSAN_BUILD)
inline constexpr bool kUnderSanitizer = true;
inline constexpr double kTimeScale = 8;
#elif defined(MURELIN_ASAN_BUILD)
inline constexpr bool kUnderSanitizer = true;
inline constexpr double kTimeScale = 3;
#else
inline constexpr bool kUnderSanitizer = false;
inline constexpr double kTimeScale = 1;
#endif

}  // namespace murelin::testing_support
