# Kits for two and three users against kova-relay and kova-keyserver.
kova_add_test(kova_kit_integration_tests LAYER kova_kit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/flaky_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit_exchange_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit_lifecycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit_outage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit_preshare_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit_sharing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_harness.cpp
  LABELS concurrency)
add_dependencies(kova_kit_integration_tests kova-relay kova-keyserver)
