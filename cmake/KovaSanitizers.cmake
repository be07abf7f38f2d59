# Sanitizer flags travel through an INTERFACE target linked PRIVATE, so they
# never leak into the usage requirements of the installed library.
add_library(kova_sanitizers INTERFACE)
if(KOVA_SANITIZE)
  set(_kova_san_flags "")
  foreach(_san IN LISTS KOVA_SANITIZE)
    list(APPEND _kova_san_flags "-fsanitize=${_san}")
  endforeach()
  target_compile_options(kova_sanitizers INTERFACE ${_kova_san_flags} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kova_sanitizers INTERFACE ${_kova_san_flags})
endif()
# Fuzzer builds instrument the library code for coverage too, so that
# libFuzzer sees which branches of the parsers an input reached; the fuzz
# targets themselves link libFuzzer (fuzz/CMakeLists.txt).
if(KOVA_BUILD_FUZZERS)
  target_compile_options(kova_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
