# Sourced by the build scripts. Sets ccache_args: the CMake arguments that put ccache in front of
# the compilers when it is installed (scripts/setup.sh installs it), so every build directory
# (normal, sanitizer, fuzz) reuses objects compiled before with the same flags. Empty otherwise.
# The sloppiness lets ccache cache files compiled with the tests' precompiled header.
ccache_args=()
if command -v ccache >/dev/null 2>&1; then
  ccache_launcher="env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache"
  ccache_args=("-DCMAKE_C_COMPILER_LAUNCHER=$ccache_launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$ccache_launcher")
fi
