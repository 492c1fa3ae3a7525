# Static analysis and layout as CTest tests (label static-analysis).
# clang-tidy: one test per product source this tree compiles, named after the
# file, so a failure says where; it reads the tree's compile_commands.json and
# the repository's .clang-tidy. clang-format: one test over every C++ file of
# the repository, in the native tree only, since the files are the same.
# shellcheck and pyflakes: one test each over every script of the
# repository (scripts/lint-scripts.sh finds them), in the native tree only.

# A test that cannot do its job fails and says why; it never passes empty.
# Such a test runs this file as a script.
if(CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "${SORVANE_STATIC_ANALYSIS_PROBLEM}")
endif()

set(SORVANE_STATIC_ANALYSIS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

find_program(SORVANE_CLANG_TIDY NAMES clang-tidy clang-tidy-14 DOC "clang-tidy for the static-analysis tests")
find_program(SORVANE_CLANG_FORMAT NAMES clang-format clang-format-14 DOC "clang-format for the layout test")

# The command of a test that fails with `problem` as its message.
function(sorvane_failing_command variable problem)
  set(${variable} ${CMAKE_COMMAND} "-DSORVANE_STATIC_ANALYSIS_PROBLEM=${problem}" -P ${SORVANE_STATIC_ANALYSIS_SCRIPT}
      PARENT_SCOPE)
endfunction()

# Every .cpp under platform/, policy/, ui/ and app/ that a target of this tree
# compiles, relative to the repository. Targets are collected from every
# directory added so far (the tests come later and are not product code).
function(sorvane_product_sources variable directory)
  set(found ${${variable}})
  get_directory_property(targets DIRECTORY ${directory} BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE)
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      if(source MATCHES "^(platform|policy|ui|app)/.*\\.cpp$")
        list(APPEND found ${source})
      endif()
    endforeach()
  endforeach()
  get_directory_property(subdirectories DIRECTORY ${directory} SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    sorvane_product_sources(found ${subdirectory})
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

function(sorvane_add_clang_tidy_tests)
  set(extra_args)
  if(WIN32)
    # clang must be told the target, and where MinGW's libstdc++ headers are:
    # gcc's own folder of the compiler this tree builds with.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE machine
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_include
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(cxx_headers ${gcc_include}/c++)
    if(NOT IS_DIRECTORY ${cxx_headers}/${machine})
      message(FATAL_ERROR "No libstdc++ headers for ${machine} in ${cxx_headers} (asked ${CMAKE_CXX_COMPILER})")
    endif()
    list(APPEND extra_args --extra-arg=--target=${machine} --extra-arg=-isystem${cxx_headers}
         --extra-arg=-isystem${cxx_headers}/${machine})
  endif()

  sorvane_product_sources(sources ${PROJECT_SOURCE_DIR})
  if(NOT sources)
    message(FATAL_ERROR "No product sources found for clang-tidy")
  endif()
  # The product's own compile commands only (cmake/TidyDatabase.cmake).
  set(database ${CMAKE_BINARY_DIR}/tidy/compile_commands.json)
  add_custom_command(OUTPUT ${database}
    COMMAND ${CMAKE_COMMAND} -DSORVANE_DATABASE=${CMAKE_BINARY_DIR}/compile_commands.json
            -DSORVANE_TIDY_DATABASE=${database} -P ${PROJECT_SOURCE_DIR}/cmake/TidyDatabase.cmake
    DEPENDS ${CMAKE_BINARY_DIR}/compile_commands.json ${PROJECT_SOURCE_DIR}/cmake/TidyDatabase.cmake
    COMMENT "The product's compile commands, for clang-tidy")
  add_custom_target(sorvane_tidy_database ALL DEPENDS ${database})
  foreach(source IN LISTS sources)
    if(NOT SORVANE_CLANG_TIDY)
      sorvane_failing_command(command "clang-tidy was not found: apt-get install clang-tidy, then configure again")
    elseif(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
      # Without the database clang-tidy guesses the flags and can pass a file
      # it never really compiled.
      sorvane_failing_command(command "clang-tidy needs compile_commands.json: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    else()
      set(command ${SORVANE_CLANG_TIDY} -p ${CMAKE_BINARY_DIR}/tidy --quiet ${extra_args} ${PROJECT_SOURCE_DIR}/${source})
    endif()
    add_test(NAME clang-tidy.${source} COMMAND ${command})
    # A file takes a few seconds alone, far longer beside a parallel build.
    set_tests_properties(clang-tidy.${source} PROPERTIES LABELS "static-analysis;clang-tidy" TIMEOUT 600)
  endforeach()
endfunction()

function(sorvane_add_clang_format_test)
  # Walks the repository's top-level folders rather than the whole tree, so
  # that build/ (and its Wine prefixes) is never entered.
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*)
  cmake_path(RELATIVE_PATH CMAKE_BINARY_DIR BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE binary_dir)
  set(files)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^(build|\\..*)$" OR entry STREQUAL binary_dir)
      continue()
    endif()
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${entry})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${entry}/*.cpp
           ${PROJECT_SOURCE_DIR}/${entry}/*.h)
      list(APPEND files ${found})
    elseif(entry MATCHES "\\.(cpp|h)$")
      list(APPEND files ${entry})
    endif()
  endforeach()
  list(SORT files)
  if(NOT files)
    message(FATAL_ERROR "No C++ files found for clang-format")
  endif()

  if(SORVANE_CLANG_FORMAT)
    set(command ${SORVANE_CLANG_FORMAT} --dry-run -Werror ${files})
  else()
    sorvane_failing_command(command "clang-format was not found: apt-get install clang-format, then configure again")
  endif()
  add_test(NAME clang-format COMMAND ${command} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(clang-format PROPERTIES LABELS "static-analysis;clang-format")
endfunction()

# The scripts, as the C++: shellcheck at warning level and pyflakes.
# The labels are written out: the documentation check reads them here.
function(sorvane_add_script_tests)
  add_test(NAME shellcheck COMMAND ${PROJECT_SOURCE_DIR}/scripts/lint-scripts.sh shell)
  add_test(NAME pyflakes COMMAND ${PROJECT_SOURCE_DIR}/scripts/lint-scripts.sh python)
  set_tests_properties(shellcheck PROPERTIES LABELS "static-analysis;shellcheck")
  set_tests_properties(pyflakes PROPERTIES LABELS "static-analysis;pyflakes")
  # The Windows workflow, which only GitHub's runners run, against the
  # workflow schema (@action-validator/cli from the npm registry, which
  # scripts/setup.sh --test installs into build/tools/workflow-lint as
  # tests/workflow/package-lock.json pins it).
  set(validator ${PROJECT_SOURCE_DIR}/build/tools/workflow-lint/node_modules/.bin/action-validator)
  if(EXISTS ${validator})
    set(command ${validator} ${PROJECT_SOURCE_DIR}/.github/workflows/windows.yml)
  else()
    sorvane_failing_command(command "the workflow linter is missing: scripts/setup.sh --test installs it, then configure again")
  endif()
  add_test(NAME workflow-lint COMMAND ${command})
  set_tests_properties(workflow-lint PROPERTIES LABELS "static-analysis;workflow-lint")
endfunction()

if(NOT WIN32)
  sorvane_add_clang_tidy_tests()
  sorvane_add_clang_format_test()
  sorvane_add_script_tests()
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  sorvane_add_clang_tidy_tests()
endif()
