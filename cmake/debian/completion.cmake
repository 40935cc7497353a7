# cmake -DPROGRAM=<built vantrel-connect> -DOUTPUT=<script> -P completion.cmake
# Writes the bash completion of vantrel-connect from its help listings: the
# commands, each command's flags, and which flags take a value (a path for
# those whose placeholder names one).
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/helptext.cmake)

# From a listing's rows whose left column names flags ("-c, --cloudurl=<cloud>",
# "-f, --[no-]foreground"): <prefix>_WORDS, what completion offers (a value
# flag as "--name=");  <prefix>_VALUE, the flags whose value follows;
# <prefix>_PATH, those of them whose value is a file.
function(flag_words prefix text)
  vantrel_help_lines(lines "${text}")
  set(words "")
  set(value "")
  set(path "")
  set(index 0)
  foreach(line IN LISTS lines)
    vantrel_help_classify(item "${line}" ${index})
    math(EXPR index "${index} + 1")
    vantrel_help_unmask(left "${item_LEFT}")
    if(NOT item_KIND STREQUAL "row" OR NOT left MATCHES "^-")
      continue()
    endif()
    string(REPLACE ", " ";" names "${left}")
    set(row_takes_value OFF)
    set(row_takes_path OFF)
    if(left MATCHES "=<([^>]*)>")
      set(row_takes_value ON)
      string(TOLOWER "${CMAKE_MATCH_1}" placeholder)
      if(placeholder MATCHES "path|file")
        set(row_takes_path ON)
      endif()
    endif()
    foreach(name IN LISTS names)
      if(name MATCHES "^--\\[no-\\](.+)$")
        list(APPEND words "--${CMAKE_MATCH_1}" "--no-${CMAKE_MATCH_1}")
        continue()
      endif()
      string(REGEX REPLACE "=.*$" "" flag "${name}")
      if(row_takes_value)
        list(APPEND value "${flag}")
        if(row_takes_path)
          list(APPEND path "${flag}")
        endif()
        if(flag MATCHES "^--")
          list(APPEND words "${flag}=")
          continue()
        endif()
      endif()
      list(APPEND words "${flag}")
    endforeach()
  endforeach()
  list(JOIN words " " words)
  list(JOIN value " | " value)
  list(JOIN path " | " path)
  set(${prefix}_WORDS "${words}" PARENT_SCOPE)
  set(${prefix}_VALUE "${value}" PARENT_SCOPE)
  set(${prefix}_PATH "${path}" PARENT_SCOPE)
endfunction()

vantrel_help_text(overview ${PROGRAM})
vantrel_help_commands(commands "${overview}")
flag_words(top "${overview}")
list(JOIN commands " " command_words)
list(JOIN commands " | " command_pattern)

set(cases "")
foreach(command IN LISTS commands)
  if(command STREQUAL "help")
    string(APPEND cases "        help)
            [[ $cword -eq $((i + 1)) ]] &&
                COMPREPLY=($(compgen -W '${command_words}' -- \"$cur\"))
            return
            ;;
")
    continue()
  endif()
  vantrel_help_text(text ${PROGRAM} ${command})
  flag_words(flags "${text}")
  set(value_cases "")
  if(flags_PATH)
    string(APPEND value_cases "                ${flags_PATH})
                    _filedir
                    return
                    ;;
")
  endif()
  if(flags_VALUE)
    string(APPEND value_cases "                ${flags_VALUE})
                    return
                    ;;
")
  endif()
  if(value_cases)
    set(value_cases "            case $prev in
${value_cases}            esac
")
  endif()
  string(APPEND cases "        ${command})
${value_cases}            flags='${flags_WORDS}'
            ;;
")
endforeach()

file(WRITE ${OUTPUT} "# bash completion for vantrel-connect                     -*- shell-script -*-
# Generated from the program's help listings when the program was built.

_vantrel_connect()
{
    local cur prev words cword split
    _init_completion -s || return

    local i command=
    for ((i = 1; i < cword; i++)); do
        case \${words[i]} in
            ${command_pattern})
                command=\${words[i]}
                break
                ;;
        esac
    done

    local flags
    case $command in
        '')
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '${top_WORDS}' -- \"$cur\"))
            else
                COMPREPLY=($(compgen -W '${command_words}' -- \"$cur\"))
            fi
            return
            ;;
${cases}    esac

    $split && return
    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))
    [[ \${COMPREPLY-} == *= ]] && compopt -o nospace
} &&
    complete -F _vantrel_connect vantrel-connect

# ex: filetype=sh
")
