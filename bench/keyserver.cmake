# Lookups per second of kova-keyserver on SQLite, on PostgreSQL and as two
# nodes on one PostgreSQL (started as the tests start it).
if(TARGET kova_test_support AND TARGET kova-keyserver)
  add_executable(kova_keyserver_lookup_bench ${CMAKE_CURRENT_LIST_DIR}/keyserver_lookup_bench.cpp)
  kova_link_layers(kova_keyserver_lookup_bench kova_pki)
  target_link_libraries(kova_keyserver_lookup_bench PRIVATE kova_test_support
                        benchmark::benchmark OpenSSL::SSL kova_warnings)
  add_dependencies(kova_keyserver_lookup_bench kova-keyserver)
endif()
