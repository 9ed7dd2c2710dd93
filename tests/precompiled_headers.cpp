// The one source of murelin_test_pch, the target that builds the precompiled header every test
// program reuses (see CMakeLists.txt). It compiles to nothing.
