# Makes the documentation's pictures with the screenshot tool, and optionally checks them against
# the committed ones. Shared by `make pictures` and the pictures_are_current test, so that the two
# cannot disagree about how a picture is made.
#
#   cmake -DSCREENSHOT=TOOL -DOUTPUT_DIR=DIR [-DCOMMITTED_DIR=DIR] -P pictures.cmake
#
# With COMMITTED_DIR, every picture made into OUTPUT_DIR must equal its namesake there byte for
# byte; the script fails naming the pictures that differ.

# One entry per picture: its file name, then the key arguments typed before it is taken, all
# separated by "|".
set(pictures
  "startup.svg"
  "settings-editor.svg|f")

if(NOT SCREENSHOT OR NOT OUTPUT_DIR)
  message(FATAL_ERROR "pictures.cmake needs -DSCREENSHOT=... and -DOUTPUT_DIR=...")
endif()
file(MAKE_DIRECTORY ${OUTPUT_DIR})

set(stale "")
foreach(entry IN LISTS pictures)
  string(REPLACE "|" ";" words "${entry}")
  list(POP_FRONT words name)
  execute_process(COMMAND ${SCREENSHOT} ${OUTPUT_DIR}/${name} ${words} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the screenshot tool failed on ${name} (${result})")
  endif()
  if(COMMITTED_DIR)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
      ${OUTPUT_DIR}/${name} ${COMMITTED_DIR}/${name} RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
      list(APPEND stale ${name})
    endif()
  endif()
endforeach()

if(stale)
  list(JOIN stale ", " stale_names)
  message(FATAL_ERROR "pictures that no longer match the program: ${stale_names}. Compare "
    "${OUTPUT_DIR} with ${COMMITTED_DIR}, and run `make pictures` to rewrite them.")
endif()
