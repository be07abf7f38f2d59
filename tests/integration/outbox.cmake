# The message client against the reference message service (kova-relay),
# and the service's own behaviour on raw links.
# The store-failure case locks the relay's SQLite file.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KOVA_FAULT_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
kova_add_test(kova_outbox_integration_tests LAYER kova_outbox
  LIBS PkgConfig::KOVA_FAULT_SQLITE3
  SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/flaky_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_ack_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_exactly_once_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_delivery_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_fairness_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_test.cpp)
add_dependencies(kova_outbox_integration_tests kova-relay)
# The message service under faults: a crash while clients talk, cut links,
# hostile input. Reads the relay's store to know what it had accepted; its
# checkpoint thread under writes that never pause.
kova_add_test(kova_outbox_fault_tests LAYER kova_outbox
  LIBS kova_relay_core
  SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/flaky_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_fault_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_checkpoint_test.cpp)
add_dependencies(kova_outbox_fault_tests kova-relay)
# The relay suites once more, every relay keeping its state in a Redis of its
# own (started by the tests; redis-server must be installed).
foreach(suite IN ITEMS kova_outbox_integration_tests kova_outbox_fault_tests)
  gtest_discover_tests(${suite} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_SUFFIX "/redis"
                       PROPERTIES TIMEOUT 300 ENVIRONMENT KOVA_TEST_RELAY_STORE=redis)
endforeach()
# Several relay nodes on one Redis.
kova_add_test(kova_relay_nodes_tests LAYER kova_outbox SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/outbox_exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_nodes_test.cpp)
add_dependencies(kova_relay_nodes_tests kova-relay)
