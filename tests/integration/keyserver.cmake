# The identity classes against the reference key server on loopback.
kova_add_test(kova_keyserver_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_registration_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_refusal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_log_checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_transparency_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/pki/tls_test_server.cpp)
add_dependencies(kova_keyserver_tests kova-keyserver kova-cli)
# The key server frozen, stopped and fed hostile input.
kova_add_test(kova_keyserver_fault_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fault_test.cpp)
add_dependencies(kova_keyserver_fault_tests kova-keyserver)
# The key server suites once more, every key server keeping its users in a
# PostgreSQL of its own (started by the tests; skipped without PostgreSQL).
foreach(suite IN ITEMS kova_keyserver_tests kova_keyserver_fault_tests)
  gtest_discover_tests(${suite} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_SUFFIX "/postgres"
                       PROPERTIES TIMEOUT 300 ENVIRONMENT KOVA_TEST_KEYSERVER_STORE=postgres)
endforeach()
# Several key servers on one PostgreSQL: the registration rules across
# nodes, a node killed mid-registration, the database away and back, and
# moving a SQLite key server's users over.
kova_add_test(kova_keyserver_nodes_tests LAYER kova_cryptobox LIBS kova_keyserver_core SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_nodes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_log_checker.cpp)
add_dependencies(kova_keyserver_nodes_tests kova-keyserver)
# The transparency log checked from the outside by a Python script.
foreach(suite IN ITEMS kova_keyserver_tests kova_keyserver_nodes_tests)
  target_compile_definitions(${suite} PRIVATE
    KOVA_KEYSERVER_LOG_CHECK="${CMAKE_CURRENT_LIST_DIR}/keyserver_log_check.py")
endforeach()
