# The message client against the reference message service (kova-relay),
# and the service's own behaviour on raw links.
kova_add_test(kova_outbox_integration_tests LAYER kova_outbox SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/flaky_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_exactly_once_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_delivery_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_test.cpp)
add_dependencies(kova_outbox_integration_tests kova-relay)
