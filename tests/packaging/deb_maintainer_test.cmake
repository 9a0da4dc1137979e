# The Debian package's Maintainer field for each setting of DEBFULLNAME and DEBEMAIL:
# cmake -DMODULE=cmake/deb-maintainer.cmake -DCOPYRIGHT=packaging/copyright -P this file.
cmake_minimum_required(VERSION 3.25)
include(${MODULE})

file(STRINGS ${COPYRIGHT} contact_line REGEX "^Upstream-Contact: ")
string(REGEX REPLACE "^Upstream-Contact: " "" upstream "${contact_line}")
if(upstream STREQUAL "")
  message(FATAL_ERROR "no Upstream-Contact in ${COPYRIGHT}")
endif()

# Each case: DEBFULLNAME, DEBEMAIL ("-" for unset), the field expected ("UPSTREAM": the
# copyright's contact).
set(cases
  "Jane Doe|jane@example.org|Jane Doe <jane@example.org>"
  "-|Jane Doe <jane@example.org>|Jane Doe <jane@example.org>"
  "Janet Doe|Jane Doe <jane@example.org>|Janet Doe <jane@example.org>"
  "  Jane Doe  | jane@example.org |Jane Doe <jane@example.org>"
  "-|-|UPSTREAM"
  "Jane Doe|-|UPSTREAM"
  "-|jane@example.org|UPSTREAM"
  "Jane Doe||UPSTREAM")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 mail)
  list(GET fields 2 expected)
  if(name STREQUAL "-")
    unset(ENV{DEBFULLNAME})
  else()
    set(ENV{DEBFULLNAME} "${name}")
  endif()
  if(mail STREQUAL "-")
    unset(ENV{DEBEMAIL})
  else()
    set(ENV{DEBEMAIL} "${mail}")
  endif()
  if(expected STREQUAL "UPSTREAM")
    set(expected "${upstream}")
  endif()
  vexamenu_deb_maintainer(${COPYRIGHT} field)
  if(NOT field STREQUAL expected)
    message(SEND_ERROR "DEBFULLNAME=[${name}] DEBEMAIL=[${mail}]: [${field}], not [${expected}]")
  endif()
endforeach()
