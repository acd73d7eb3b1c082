# Writes a manual page from a program's --help text, so the two never disagree.
#   cmake -DPROGRAM=path -DNAME=automate -DSUMMARY="..." -DVERSION=11.0 -DOUTPUT=automate.1
#         -P ManPage.cmake
# The help text's first paragraph (its usage lines) becomes the SYNOPSIS, the rest the
# DESCRIPTION, both as written.
execute_process(COMMAND ${PROGRAM} --help
  OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()

# roff: a backslash is written \e; a line may not start with . or ' (a request).
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REGEX REPLACE "\n+$" "" help "${help}")

string(FIND "${help}" "\n\n" split)
if(split EQUAL -1)
  set(synopsis "${help}")
  set(description "")
else()
  string(SUBSTRING "${help}" 0 ${split} synopsis)
  math(EXPR rest "${split} + 2")
  string(SUBSTRING "${help}" ${rest} -1 description)
endif()
string(REGEX REPLACE "^usage: *" "" synopsis "${synopsis}")
string(REGEX REPLACE "\n +" "\n" synopsis "${synopsis}")

string(TOUPPER "${NAME}" title)
file(WRITE "${OUTPUT}" ".TH ${title} 1 \"\" \"Mirvo ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${SUMMARY}
.SH SYNOPSIS
.nf
${synopsis}
.fi
.SH DESCRIPTION
.nf
${description}
.fi
")
