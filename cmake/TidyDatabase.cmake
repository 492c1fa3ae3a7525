# Run as a build step (cmake -P): the tree's compile_commands.json without
# the entries of the test programs, for clang-tidy. Some test programs compile
# product files again (the floor window and the hardening check build
# app/stack_guard.cpp, the library-errors check app/terminate.cpp), and
# clang-tidy analyses a file once for each entry it finds: the same file
# three times over, partly under the tests' flags rather than the product's.
#   cmake -DSORVANE_DATABASE=IN.json -DSORVANE_TIDY_DATABASE=OUT.json -P TidyDatabase.cmake
file(READ ${SORVANE_DATABASE} database)
string(JSON count LENGTH "${database}")
set(kept "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON command GET "${database}" ${i} command)
    if(command MATCHES " -o tests/")
      continue()
    endif()
    string(JSON entry GET "${database}" ${i})
    if(kept STREQUAL "")
      set(kept "${entry}")
    else()
      string(APPEND kept ",\n${entry}")
    endif()
  endforeach()
endif()
file(WRITE ${SORVANE_TIDY_DATABASE} "[\n${kept}\n]\n")
