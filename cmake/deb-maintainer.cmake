# The Maintainer field of the Debian package: the person building it, named as Debian's own
# tools (dch, dh_make) name them, by DEBFULLNAME and DEBEMAIL (which may hold "Name <address>"
# whole, its name then used unless DEBFULLNAME is set). No address is made up: without a name
# and an address in them, which lintian requires both of, the field is the upstream contact of
# the copyright file, and a half-given pair is warned about.
function(vexamenu_deb_maintainer copyright out)
  string(STRIP "$ENV{DEBFULLNAME}" name)
  string(STRIP "$ENV{DEBEMAIL}" mail)
  if(mail MATCHES "^(.*)<([^<>]+)>$")
    string(STRIP "${CMAKE_MATCH_1}" mail_name)
    set(mail "${CMAKE_MATCH_2}")
    if(name STREQUAL "")
      set(name "${mail_name}")
    endif()
  endif()
  if(NOT name STREQUAL "" AND NOT mail STREQUAL "")
    set(${out} "${name} <${mail}>" PARENT_SCOPE)
    return()
  endif()
  if(NOT name STREQUAL "" OR NOT mail STREQUAL "")
    message(WARNING "DEBFULLNAME and DEBEMAIL need each other (a name and an address); the "
                    "package's maintainer is the upstream contact of ${copyright}")
  endif()
  file(STRINGS ${copyright} contact_line REGEX "^Upstream-Contact: ")
  string(REGEX REPLACE "^Upstream-Contact: " "" contact "${contact_line}")
  set(${out} "${contact}" PARENT_SCOPE)
endfunction()
