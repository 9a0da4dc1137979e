# The ClamAV daemon client and the scan engine that works through running daemons. It speaks the
# daemon's socket protocol only, so it needs no libclamav.
add_library(vexatron_clamd STATIC
  ${CMAKE_CURRENT_LIST_DIR}/clamd_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clamd_reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clamd_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clamd_engine.cpp)
target_include_directories(vexatron_clamd PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vexatron_clamd PUBLIC Threads::Threads)

if(VEXAMENU_TESTS)
  include(${CMAKE_SOURCE_DIR}/tests/scanner/clamd_tests.cmake)
endif()
