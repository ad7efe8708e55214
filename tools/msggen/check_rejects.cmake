# Feeds msggen malformed definitions and checks that each is refused with a message
# that names the line.
set(cases
  "duplicate index|1\tA\ta\n1\tB\tb\n|:2: error: index 1 defined twice"
  "duplicate symbol|1\tA\ta\n2\tA\tb\n|:2: error: symbol A defined twice"
  "index too large|747\tA\ta\n|:1: error: index 747 is not below 747"
  "malformed placeholder|3\tA\tslot {0\n|:1: error: malformed placeholder"
  "bad symbol|3\t1abc\ta\n|:1: error: bad symbol"
  "invalid UTF-8|3\tA\t<FF>\n|:1: error: text is not valid UTF-8"
  "missing text|3\tA\n|:1: error: expected index<TAB>symbol<TAB>text"
  "unknown escape|3\tA\ta\\q\n|:1: error: unknown escape")
string(ASCII 255 ff)
set(dir ${WORK}/msggen_rejects)
file(MAKE_DIRECTORY ${dir})
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 content)
  list(GET parts 2 expected)
  string(REPLACE "\\t" "\t" content "${content}")
  string(REPLACE "\\n" "\n" content "${content}")
  string(REPLACE "<FF>" "${ff}" content "${content}")
  file(WRITE ${dir}/in.tsv "${content}")
  execute_process(COMMAND ${MSGGEN} ${dir}/in.tsv ${dir}/out.msg ${dir}/out.h
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: accepted")
  endif()
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: expected '${expected}', got '${err}'")
  endif()
endforeach()
