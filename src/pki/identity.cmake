# HTTPS client, key server client and the local identity.
target_sources(kova_pki PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ssl_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_transparency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_transparency_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/public_key_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp)
target_link_libraries(kova_pki PUBLIC Boost::headers Threads::Threads)
