# The session layer's replay windows: memory per remembered item.
add_executable(kova_cryptobox_bench ${CMAKE_CURRENT_LIST_DIR}/peer_window_bench.cpp)
kova_link_layers(kova_cryptobox_bench kova_cryptobox)
target_link_libraries(kova_cryptobox_bench PRIVATE benchmark::benchmark kova_warnings)
