kova_add_test(kova_pki_primitives_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/key_agreement_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign_util_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoded_key_cache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate_signing_request_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_store_test.cpp)

# Merkle tree of the key server's transparency log: the RFC example tree in
# gtest, and every size up to 300 against an independent Python version.
kova_add_test(kova_pki_merkle_tests LAYER kova_pki SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/merkle_tree_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checkpoint_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_transparency_test.cpp)
target_compile_definitions(kova_pki_merkle_tests PRIVATE
  KOVA_CHECKPOINT_CHECK="${CMAKE_CURRENT_LIST_DIR}/checkpoint_check.py")
add_executable(merkle_tree_tool ${CMAKE_CURRENT_LIST_DIR}/merkle_tree_tool.cpp)
kova_link_layers(merkle_tree_tool kova_pki)
target_link_libraries(merkle_tree_tool PRIVATE kova_warnings)
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME merkle_tree_python_crosscheck
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/merkle_tree_check.py
          $<TARGET_FILE:merkle_tree_tool>)
set_tests_properties(merkle_tree_python_crosscheck PROPERTIES TIMEOUT 600)
