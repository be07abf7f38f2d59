# Lookups per second of kova-keyserver on SQLite, on PostgreSQL and as two
# nodes on one PostgreSQL (started as the tests start it).
if(TARGET kova_test_support AND TARGET kova-keyserver)
  add_executable(kova_keyserver_lookup_bench ${CMAKE_CURRENT_LIST_DIR}/keyserver_lookup_bench.cpp)
  kova_link_layers(kova_keyserver_lookup_bench kova_pki)
  target_link_libraries(kova_keyserver_lookup_bench PRIVATE kova_test_support
                        benchmark::benchmark OpenSSL::SSL kova_warnings)
  add_dependencies(kova_keyserver_lookup_bench kova-keyserver)
endif()
# The transparency log on the SQLite store, in process, with 1,000,000 entries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KOVA_BENCH_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
if(TARGET kova_test_support AND TARGET kova-keyserver)
  add_executable(kova_keyserver_log_bench ${CMAKE_CURRENT_LIST_DIR}/keyserver_log_bench.cpp
    ${PROJECT_SOURCE_DIR}/tools/keyserver/user_store.cpp
    ${PROJECT_SOURCE_DIR}/tools/keyserver/user_store_log.cpp
    ${PROJECT_SOURCE_DIR}/tools/keyserver/logged_store.cpp
    ${PROJECT_SOURCE_DIR}/tools/keyserver/sqlite_statement.cpp
    ${PROJECT_SOURCE_DIR}/tools/keyserver/transparency_log.cpp
    ${PROJECT_SOURCE_DIR}/tools/keyserver/log_service.cpp
    ${PROJECT_SOURCE_DIR}/tools/keyserver/password_hash.cpp)
  target_include_directories(kova_keyserver_log_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  kova_link_layers(kova_keyserver_log_bench kova_pki)
  target_link_libraries(kova_keyserver_log_bench PRIVATE kova_test_support
                        benchmark::benchmark PkgConfig::KOVA_BENCH_SQLITE kova_warnings)
  # BM_ClientLookup runs the key server on the benchmark's log.
  add_dependencies(kova_keyserver_log_bench kova-keyserver)
endif()
