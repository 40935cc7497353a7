# The program's own help listings read back, the source of the bash
# completion: a flag or command added to the program appears in it without
# anyone copying it. (The manual page is written from the flag table itself,
# by the vantrel-manpage build tool.)
#
# A listing is a title line, a "Usage: " line, plain paragraphs, and
# sections: a heading ending in ':' followed by indented rows whose two
# columns are at least two spaces apart.

# The help of the command given after <program> (the overview without one),
# with the path it was run by shown as the installed name.
function(vantrel_help_text out program)
  execute_process(COMMAND ${program} help ${ARGN}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "'${program} help ${ARGN}' failed (${status}): ${errors}")
  endif()
  string(REPLACE "${program} " "vantrel-connect " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text's lines as a CMake list. Brackets and semicolons would change how
# CMake splits a list ("[<flags>]"), so they travel as control characters
# until vantrel_help_unmask() gives them back.
function(vantrel_help_lines out text)
  string(ASCII 1 open)
  string(ASCII 2 close)
  string(ASCII 3 semicolon)
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(vantrel_help_unmask out masked)
  string(ASCII 1 open)
  string(ASCII 2 close)
  string(ASCII 3 semicolon)
  string(REPLACE "${open}" "[" masked "${masked}")
  string(REPLACE "${close}" "]" masked "${masked}")
  string(REPLACE "${semicolon}" ";" masked "${masked}")
  set(${out} "${masked}" PARENT_SCOPE)
endfunction()

# Sorts one (masked) line into <prefix>_KIND: title, usage, heading, row,
# continuation (an indented line with one column), paragraph or blank; and
# <prefix>_LEFT / <prefix>_RIGHT: the row's columns, the heading's name, the
# usage or the text.
macro(vantrel_help_classify prefix line index)
  set(${prefix}_LEFT "")
  set(${prefix}_RIGHT "")
  if(${index} EQUAL 0)
    set(${prefix}_KIND title)
    set(${prefix}_LEFT "${line}")
  elseif("${line}" STREQUAL "")
    set(${prefix}_KIND blank)
  elseif("${line}" MATCHES "^Usage: (.*)$")
    set(${prefix}_KIND usage)
    set(${prefix}_LEFT "${CMAKE_MATCH_1}")
  elseif("${line}" MATCHES "^([^ ].*):$")
    set(${prefix}_KIND heading)
    set(${prefix}_LEFT "${CMAKE_MATCH_1}")
  elseif("${line}" MATCHES "^ +([^ ]+( [^ ]+)*)  +([^ ].*)$")
    set(${prefix}_KIND row)
    set(${prefix}_LEFT "${CMAKE_MATCH_1}")
    set(${prefix}_RIGHT "${CMAKE_MATCH_3}")
  elseif("${line}" MATCHES "^ +(.*)$")
    set(${prefix}_KIND continuation)
    set(${prefix}_LEFT "${CMAKE_MATCH_1}")
  else()
    set(${prefix}_KIND paragraph)
    set(${prefix}_LEFT "${line}")
  endif()
endmacro()

# The commands the overview lists: the first word of each row of its
# "Commands" section.
function(vantrel_help_commands out overview)
  vantrel_help_lines(lines "${overview}")
  set(section "")
  set(commands "")
  set(index 0)
  foreach(line IN LISTS lines)
    vantrel_help_classify(item "${line}" ${index})
    math(EXPR index "${index} + 1")
    if(item_KIND STREQUAL "heading")
      set(section "${item_LEFT}")
    elseif(item_KIND STREQUAL "row" AND section STREQUAL "Commands")
      string(REGEX MATCH "^[^ ]+" command "${item_LEFT}")
      list(APPEND commands "${command}")
    endif()
  endforeach()
  set(${out} "${commands}" PARENT_SCOPE)
endfunction()
