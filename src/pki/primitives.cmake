# Keys, signatures, certificates, key stores and signing requests.
target_sources(kova_pki PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/der_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoded_key_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_agreement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate_validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate_signing_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merkle_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checkpoint.cpp)
