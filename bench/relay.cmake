# Pipelined load on kova-relay: messages per second and relay CPU per
# message, many sender links to many receiver links.
if(TARGET kova_test_support AND TARGET kova-relay)
  if(NOT TARGET PkgConfig::SQLITE3)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  endif()
  # The floor is measured with the relay's own store and record encoding.
  set(relay_dir ${PROJECT_SOURCE_DIR}/tools/relay)
  add_executable(kova_relay_load_bench ${CMAKE_CURRENT_LIST_DIR}/relay_load_bench.cpp
                 ${relay_dir}/sqlite_record_store.cpp ${relay_dir}/record_text.cpp
                 ${relay_dir}/relay_log.cpp ${relay_dir}/repeat_window.cpp ${relay_dir}/schema.cpp ${relay_dir}/sqlite_db.cpp)
  target_include_directories(kova_relay_load_bench PRIVATE ${relay_dir})
  kova_link_layers(kova_relay_load_bench kova_outbox)
  target_link_libraries(kova_relay_load_bench PRIVATE kova_test_support benchmark::benchmark
                        benchmark::benchmark_main PkgConfig::SQLITE3 kova_warnings)
  add_dependencies(kova_relay_load_bench kova-relay)
endif()
