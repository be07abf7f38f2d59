# The Kit against its cryptographic floor, with kova-relay and kova-keyserver
# started as child processes through the integration tests' Kit fixture.
if(TARGET kova_test_support AND TARGET kova-relay AND TARGET kova-keyserver)
  set(kit_fixture_dir ${PROJECT_SOURCE_DIR}/tests/integration)
  add_executable(kova_kit_bench ${CMAKE_CURRENT_LIST_DIR}/kit_bench.cpp
                 ${kit_fixture_dir}/kit_fixture.cpp ${kit_fixture_dir}/outbox_relay_harness.cpp)
  kova_link_layers(kova_kit_bench kova_kit)
  target_link_libraries(kova_kit_bench PRIVATE kova_test_support benchmark::benchmark
                        kova_warnings)
  add_dependencies(kova_kit_bench kova-relay kova-keyserver)
endif()
# The soak's driver (scripts/soak.sh): users of the public API in one
# process, against servers the script runs.
add_executable(kova_soak_driver ${CMAKE_CURRENT_LIST_DIR}/soak_driver.cpp)
target_link_libraries(kova_soak_driver PRIVATE kova::kova kova_warnings)
