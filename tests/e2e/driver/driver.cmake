# The driver, one source per part (driver.h lists them), built alike by the
# tree of each build: sorvane_driver in tests/e2e, and sorvane_driver32 in
# tests/pe32, the one the test kit carries to 32-bit Windows.
set(SORVANE_DRIVER_SOURCES common.cpp input.cpp kit.cpp main.cpp program.cpp registry.cpp reports.cpp runner.cpp
    saved_policy.cpp saved_policy_file.cpp scenario_file.cpp start_up_timing.cpp stop.cpp sandbox_document.cpp
    sandbox_file.cpp)
list(TRANSFORM SORVANE_DRIVER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)

function(sorvane_add_driver target)
  add_executable(${target} ${SORVANE_DRIVER_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE ${SORVANE_WIN_DEFINITIONS})
  target_link_libraries(${target} PRIVATE sorvane_options user32 advapi32 psapi shell32 ole32 uuid)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -municode)
endfunction()
