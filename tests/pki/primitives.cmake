kova_add_test(kova_pki_primitives_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/key_agreement_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign_util_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoded_key_cache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate_signing_request_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_store_test.cpp)
