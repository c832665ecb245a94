# Checks every file of src/ against the layer rule (README.md, "Layout"); run as
#   cmake -DTAMARACK_SRC=<repository>/src -P cmake/check_layers.cmake
# The build runs it before compiling any layer, and ctest runs it as the test "layer_rule".
#
# Each layer's library is compiled against an include view holding only the folders it may reach,
# which already stops an upward include. What a view cannot say is checked here:
# - which folders a file includes directly. Application's view holds crypto because parsing
#   headers may include it, and bindings see every folder through the headers of application,
#   but neither may include those folders itself.
# - application names infrastructure (its concrete classes) only in the composition root.
# - no include climbs out of its folder with "..", which would get round the views.
cmake_minimum_required(VERSION 3.24)

if(NOT TAMARACK_SRC OR NOT IS_DIRECTORY "${TAMARACK_SRC}")
  message(FATAL_ERROR "check_layers: pass -DTAMARACK_SRC=<repository>/src")
endif()

# The folders each layer's files may include directly, lowest layer first.
set(layers domain crypto infrastructure parsing application bindings)
set(allowed_domain domain)
set(allowed_crypto crypto domain)
set(allowed_infrastructure infrastructure domain)
set(allowed_parsing parsing crypto domain)
set(allowed_application application parsing domain)
set(allowed_bindings bindings application infrastructure domain)
# The one file of application that builds the concrete classes and may include infrastructure.
set(composition_root application/composition_root.cpp)

set(faults "")
file(GLOB_RECURSE files RELATIVE "${TAMARACK_SRC}" "${TAMARACK_SRC}/*")
list(SORT files)
foreach(file IN LISTS files)
  if(NOT file MATCHES "\\.(h|hpp|cpp|cc|inc)$")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" layer "${file}")
  if(NOT layer IN_LIST layers OR NOT file MATCHES "/")
    string(REPLACE ";" ", " layers_text "${layers}")
    string(APPEND faults "  ${file}: not in a layer folder (${layers_text})\n")
    continue()
  endif()
  set(allowed ${allowed_${layer}})
  if(file STREQUAL composition_root)
    list(APPEND allowed infrastructure)
  endif()
  file(STRINGS "${TAMARACK_SRC}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" target "${line}")
    if(target MATCHES "(^|/)\\.\\.(/|$)")
      string(APPEND faults "  ${file}: includes \"${target}\", which climbs out of its folder\n")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" folder "${target}")
    if(target MATCHES "/" AND folder IN_LIST layers AND NOT folder IN_LIST allowed)
      string(REPLACE ";" ", " allowed_text "${allowed}")
      string(APPEND faults "  ${file}: includes \"${target}\"; ${layer} may include only ${allowed_text}\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "check_layers: includes against the layer rule (README.md, \"Layout\"):\n"
                      "${faults}")
endif()
