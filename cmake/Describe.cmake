# The source history a build comes from: `git describe --tags --always --dirty` of the source
# folder and its commit, both "unknown" when that folder is no checkout of its own.
# vexmoor_describe(DESCRIBE_VAR COMMIT_VAR SOURCE_DIR). Run as a script with -DSOURCE=DIR it
# writes them: -DCPP=FILE as the definitions of `vexmoorDescribe` and `vexmoorCommit` (the
# file is rewritten only when they changed, so an unchanged history builds nothing), -DTEXT=FILE
# the describe text alone.
function(vexmoor_describe describe_var commit_var source)
  set(describe unknown)
  set(commit unknown)
  # Building the tree trusts it already: a checkout of another user's is read as well.
  file(REAL_PATH "${source}" here)
  set(git git -c safe.directory=${here})
  execute_process(COMMAND ${git} rev-parse --show-toplevel WORKING_DIRECTORY ${source}
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE top_rc)
  # A source folder inside some other checkout is not described by that one's history.
  if(top_rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    if(top STREQUAL here)
      execute_process(COMMAND ${git} describe --tags --always --dirty WORKING_DIRECTORY ${source}
                      OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
      if(rc EQUAL 0 AND text MATCHES "^[-._+/A-Za-z0-9]+$")
        set(describe ${text})
      endif()
      execute_process(COMMAND ${git} rev-parse HEAD WORKING_DIRECTORY ${source}
                      OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
      if(rc EQUAL 0 AND text MATCHES "^[0-9a-f]+$")
        set(commit ${text})
      endif()
    endif()
  endif()
  set(${describe_var} ${describe} PARENT_SCOPE)
  set(${commit_var} ${commit} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SOURCE)
  vexmoor_describe(describe commit ${SOURCE})
  if(DEFINED TEXT)
    file(WRITE ${TEXT} "${describe}\n")
  endif()
  if(DEFINED CPP)
    string(CONCAT text "// Written at every build by cmake/Describe.cmake.\n"
           "extern const char vexmoorDescribe[] = \"${describe}\";\n"
           "extern const char vexmoorCommit[] = \"${commit}\";\n")
    set(old "")
    if(EXISTS ${CPP})
      file(READ ${CPP} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${CPP} "${text}")
    endif()
  endif()
endif()
