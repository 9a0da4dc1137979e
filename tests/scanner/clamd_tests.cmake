# Tests of the daemon client and pool: every tests/scanner/clamd_*_test.cpp is one executable.
# The shared fake daemon peer and the real-clamd fixture are compiled into each.
find_package(GTest REQUIRED)
set(clamd_test_dir ${CMAKE_SOURCE_DIR}/tests/scanner)
add_library(vexatron_clamd_test_support STATIC
  ${clamd_test_dir}/clamd_fake_peer.cpp
  ${clamd_test_dir}/clamd_process.cpp)
target_include_directories(vexatron_clamd_test_support PUBLIC ${clamd_test_dir})
target_link_libraries(vexatron_clamd_test_support PUBLIC vexatron_clamd GTest::gtest GTest::gmock)

find_program(CLAMD_BINARY clamd PATHS /usr/sbin /usr/local/sbin)
target_compile_definitions(vexatron_clamd_test_support PUBLIC
  VEXATRON_CLAMD_BINARY="$<IF:$<BOOL:${CLAMD_BINARY}>,${CLAMD_BINARY},>")

file(GLOB clamd_tests CONFIGURE_DEPENDS ${clamd_test_dir}/clamd_*_test.cpp)
foreach(source ${clamd_tests})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE vexatron_clamd_test_support GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endforeach()
