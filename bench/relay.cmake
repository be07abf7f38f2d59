# Pipelined load on kova-relay: messages per second and relay CPU per
# message, many sender links to many receiver links. The floor is measured
# with the relay's own store and record encoding.
if(TARGET kova_test_support AND TARGET kova-relay)
  add_executable(kova_relay_load_bench ${CMAKE_CURRENT_LIST_DIR}/relay_load_bench.cpp)
  kova_link_layers(kova_relay_load_bench kova_outbox)
  target_link_libraries(kova_relay_load_bench PRIVATE kova_relay_core kova_test_support
                        benchmark::benchmark benchmark::benchmark_main kova_warnings)
  add_dependencies(kova_relay_load_bench kova-relay)
endif()
