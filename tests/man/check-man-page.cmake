# The options a tool's --help lists and those its man page describes must be the same: a new option
# (or one taken away) shows up here until the page follows.
#
#   cmake -DPROGRAM=path -DMAN=page.1 [-DEMULATOR=qemu-arm|-L|...] -P check-man-page.cmake
#
# EMULATOR is the cross build's emulator with | between its words; empty natively.
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} --help
                OUTPUT_VARIABLE help ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help ended with ${rc}: ${err}")
endif()

# --help: the lines that begin, after the indent, with an option ("  -h, --help", "  --name /NAME").
set(help_options "")
string(REPLACE "\n" ";" lines "${help}")
foreach(line IN LISTS lines)
  if(line MATCHES "^ +(-[A-Za-z0-9](, --[a-z][a-z0-9-]*)?|--[a-z][a-z0-9-]*)")
    string(REGEX MATCHALL "--?[A-Za-z0-9][a-z0-9-]*" opts "${CMAKE_MATCH_1}")
    list(APPEND help_options ${opts})
  endif()
endforeach()

# The man page: the tag line of each .TP entry ("\-\-planes", ".BR \-h \", \" \-\-help").
file(STRINGS ${MAN} man_lines)
set(man_options "")
set(tag_next FALSE)
foreach(line IN LISTS man_lines)
  if(tag_next)
    string(REPLACE "\\-" "-" line "${line}")
    string(REGEX MATCHALL "(^| )--?[A-Za-z0-9][a-z0-9-]*" opts "${line}")
    list(TRANSFORM opts STRIP)
    list(APPEND man_options ${opts})
  endif()
  if(line MATCHES "^\\.TP")
    set(tag_next TRUE)
  else()
    set(tag_next FALSE)
  endif()
endforeach()

if(NOT help_options)
  message(FATAL_ERROR "no options found in the --help of ${PROGRAM}:\n${help}")
endif()
list(SORT help_options)
list(SORT man_options)
set(missing ${help_options})
list(REMOVE_ITEM missing ${man_options})
set(stale ${man_options})
list(REMOVE_ITEM stale ${help_options})
if(missing OR stale)
  message(FATAL_ERROR "${MAN} and ${PROGRAM} --help disagree:\n"
          "  in --help, not in the man page: ${missing}\n  in the man page, not in --help: ${stale}")
endif()
list(JOIN help_options " " all)
message(STATUS "${MAN}: ${all}")
