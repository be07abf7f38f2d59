# HTTPS client, key server client and credentials.
kova_add_test(kova_identity_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tls_test_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssl_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/public_key_lookup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials_test.cpp)
