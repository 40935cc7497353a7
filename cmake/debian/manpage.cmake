# cmake -DPROGRAM=<built vantrel-connect> -DSUMMARY=<one line>
#       -DDESCRIPTION_FILE=<text> -DOUTPUT=<page> -P manpage.cmake
# Writes the manual page vantrel-connect(1) from the program's help listings:
# the overview's sections, then one section per command with its own.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/helptext.cmake)

# Text as roff reads it: backslashes and minus signs escaped, a leading dot
# or quote kept from being read as a request.
function(roff out text)
  vantrel_help_unmask(text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    string(PREPEND text "\\&")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The roff of one listing's body: its paragraphs, and each of its sections
# as a heading of the given request (.SH or .SS) with tagged rows. The usage
# line is added to the caller's `synopsis`.
function(listing_roff out text heading_request)
  vantrel_help_lines(lines "${text}")
  set(page "")
  set(index 0)
  foreach(line IN LISTS lines)
    vantrel_help_classify(item "${line}" ${index})
    math(EXPR index "${index} + 1")
    roff(left "${item_LEFT}")
    roff(right "${item_RIGHT}")
    if(item_KIND STREQUAL "usage")
      string(APPEND synopsis "${left}\n.br\n")
    elseif(item_KIND STREQUAL "heading")
      if(heading_request STREQUAL ".SH")
        string(TOUPPER "${left}" left)
      endif()
      string(APPEND page "${heading_request} ${left}\n")
    elseif(item_KIND STREQUAL "row")
      string(APPEND page ".TP\n\\fB${left}\\fR\n${right}\n")
    elseif(item_KIND MATCHES "^(paragraph|continuation)$")
      string(APPEND page "${left}\n")
    elseif(item_KIND STREQUAL "blank")
      string(APPEND page ".PP\n")
    endif()
  endforeach()
  # Paragraph breaks straight after a heading or before the next one add
  # nothing but lintian's complaints.
  string(REGEX REPLACE "(\\.S[HS] [^\n]*\n)(\\.PP\n)+" "\\1" page "${page}")
  string(REGEX REPLACE "(\\.PP\n)+(\\.S[HS] )" "\\2" page "${page}")
  string(REGEX REPLACE "(\\.PP\n)+$" "" page "${page}")
  string(REGEX REPLACE "^(\\.PP\n)+" "" page "${page}")
  set(${out} "${page}" PARENT_SCOPE)
  set(synopsis "${synopsis}" PARENT_SCOPE)
endfunction()

vantrel_help_text(overview ${PROGRAM})
vantrel_help_lines(overview_lines "${overview}")
list(GET overview_lines 0 title)
roff(title "${title}")
roff(summary "${SUMMARY}")
file(READ ${DESCRIPTION_FILE} description)
roff(description "${description}")
string(REGEX REPLACE "\n\n+" "\n.PP\n" description "${description}")

set(synopsis "")
listing_roff(overview_body "${overview}" .SH)
set(commands_body "")
vantrel_help_commands(commands "${overview}")
list(REMOVE_ITEM commands help)
foreach(command IN LISTS commands)
  vantrel_help_text(text ${PROGRAM} ${command})
  listing_roff(body "${text}" .SS)
  string(TOUPPER "${command}" name)
  string(APPEND commands_body ".SH ${name}\n${body}")
endforeach()
string(REGEX REPLACE "\n\\.br\n$" "\n" synopsis "${synopsis}")

string(TIMESTAMP date "%Y-%m-%d" UTC)
file(WRITE ${OUTPUT} ".TH VANTREL\\-CONNECT 1 ${date} \"${title}\" \"User Commands\"
.SH NAME
vantrel\\-connect \\- ${summary}
.SH SYNOPSIS
${synopsis}.SH DESCRIPTION
${description}${overview_body}${commands_body}.SH FILES
.TP
.I /etc/vantrel\\-connect/NAME.env
Settings and security token of the service \\fBvantrel\\-connect@NAME\\fR;
it must be a plain file owned by root that group and others cannot read
(mode 0600), in a folder owned and writable by root alone, or no session
starts.
.TP
.I /var/lib/vantrel\\-connect/NAME/
The service's working folder: the client's flag files.
.TP
.I /usr/share/doc/vantrel\\-connect/examples/example.env
An example of the settings file, each setting explained.
.SH SEE ALSO
.BR systemctl (1),
.BR systemd.exec (5)
")
