# Packet path, relay throughput and socket read strategies. The relay
# benchmark starts kova-relay through the test support's process helper; the
# relay's record encoding is benchmarked on its own too.
if(TARGET kova_test_support AND TARGET kova-relay)
  add_executable(kova_outbox_bench ${CMAKE_CURRENT_LIST_DIR}/outbox_bench.cpp)
  kova_link_layers(kova_outbox_bench kova_outbox)
  target_link_libraries(kova_outbox_bench PRIVATE kova_relay_core kova_test_support
                        benchmark::benchmark benchmark::benchmark_main kova_warnings)
  add_dependencies(kova_outbox_bench kova-relay)
endif()
