# The session layer (Zizirazur) against the reference key server and message
# service.
kova_add_test(kova_cryptobox_integration_tests LAYER kova_cryptobox SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/flaky_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyserver_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_relay_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zizirazur_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity_setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zizirazur_identity_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zizirazur_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zizirazur_receive_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zizirazur_handshake_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zizirazur_outage_test.cpp
  LABELS concurrency)
add_dependencies(kova_cryptobox_integration_tests kova-keyserver kova-relay)
