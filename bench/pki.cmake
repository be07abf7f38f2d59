add_executable(kova_pki_bench ${CMAKE_CURRENT_LIST_DIR}/pki_bench.cpp)
kova_link_layers(kova_pki_bench kova_pki)
target_link_libraries(kova_pki_bench PRIVATE benchmark::benchmark benchmark::benchmark_main
                      kova_warnings)
