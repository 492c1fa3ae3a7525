# Sorvane's window written the plain way: the yardstick that tells what
# Sorvane's own structure costs at start-up. Built and linked as Sorvane is,
# app/terminate.cpp and app/stack_guard.cpp included: the same trimmed C++
# runtime error paths and the same stack guard. Included by the tree of each
# build (tests/e2e, tests/pe32), so each build's settings make it.
set(floor_guard ${PROJECT_SOURCE_DIR}/app/stack_guard.cpp)
add_executable(sorvane_floor_window WIN32 ${CMAKE_CURRENT_LIST_DIR}/floor_window.cpp
               ${CMAKE_CURRENT_LIST_DIR}/floor_window.rc ${PROJECT_SOURCE_DIR}/app/terminate.cpp ${floor_guard})
# The guard's compile options as Sorvane's build gives them (source properties
# belong to the folder that sets them).
get_source_file_property(guard_options ${floor_guard} DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
if(guard_options)
  set_source_files_properties(${floor_guard} PROPERTIES COMPILE_OPTIONS "${guard_options}")
endif()
target_include_directories(sorvane_floor_window PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(sorvane_floor_window PRIVATE ${SORVANE_WIN_DEFINITIONS})
target_link_libraries(sorvane_floor_window PRIVATE sorvane_options gdi32 user32 advapi32)
target_link_options(sorvane_floor_window PRIVATE ${SORVANE_LINK_OPTIONS} -s -Wl,--gc-sections)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/floor_window.rc APPEND PROPERTY INCLUDE_DIRECTORIES
             ${PROJECT_BINARY_DIR})
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/floor_window.rc APPEND PROPERTY OBJECT_DEPENDS
             ${PROJECT_BINARY_DIR}/generated/sorvane.manifest ${PROJECT_SOURCE_DIR}/app/icon/sorvane.ico)
