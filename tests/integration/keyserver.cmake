# The identity classes against the reference key server on loopback.
kova_add_test(kova_keyserver_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_registration_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_refusal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_transport_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/pki/tls_test_server.cpp)
add_dependencies(kova_keyserver_tests kova-keyserver)
# The key server frozen, stopped and fed hostile input.
kova_add_test(kova_keyserver_fault_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fault_test.cpp)
add_dependencies(kova_keyserver_fault_tests kova-keyserver)
