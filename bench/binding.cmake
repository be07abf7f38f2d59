# The Python binding against C++: the C++ side, linked like an application
# (libkova.so only). Not named kova_*_bench: it needs servers, which
# bench/python_vs_cpp.sh starts (scripts/bench.sh runs it).
add_executable(kova_binding_cpp ${CMAKE_CURRENT_LIST_DIR}/binding_cpp_bench.cpp)
target_link_libraries(kova_binding_cpp PRIVATE kova::kova benchmark::benchmark kova_warnings)
# The script's servers come from `kova serve`: building the benchmarks
# (scripts/bench.sh) builds the tool with them.
if(TARGET kova-cli)
  add_dependencies(kova_binding_cpp kova-cli)
endif()
