# Tests of the daemon engine: every tests/scanner/clamd_*_test.cpp is one executable, with the
# fake daemon peer and the real-clamd fixture compiled in. Those that need clamd skip, saying
# so, where it is not installed.
add_library(vexatron_clamd_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/clamd_fake_peer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/clamd_process.cpp)
target_include_directories(vexatron_clamd_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vexatron_clamd_test_support PUBLIC vexatron_clamd GTest::gtest GTest::gmock)

find_program(CLAMD_BINARY clamd PATHS /usr/sbin /usr/local/sbin)
target_compile_definitions(vexatron_clamd_test_support PUBLIC
  VEXATRON_CLAMD_BINARY="$<IF:$<BOOL:${CLAMD_BINARY}>,${CLAMD_BINARY},>"
  VEXATRON_BINARY="$<TARGET_FILE:vexatron>"
  VEXATRON_TEST_SIGNATURES="${VEXATRON_TEST_SIGNATURES}")

file(GLOB clamd_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/clamd_*_test.cpp)
foreach(source ${clamd_tests})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE vexatron_clamd_test_support vexamenu_e2e_support
    GTest::gtest_main)
  add_dependencies(${name} vexatron vexamenu)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endforeach()
