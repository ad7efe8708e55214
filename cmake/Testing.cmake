# brenvik_add_unit_test(<name> SOURCES <files...> LIBS <targets...> [RESOURCES])
# One GoogleTest executable per library; every test case becomes a CTest test labelled "unit".
function(brenvik_add_unit_test name)
  cmake_parse_arguments(ARG "RESOURCES" "" "SOURCES;LIBS" ${ARGN})
  # With the virtual tape library, its clock and loaded library are checked after every test.
  if("vtl" IN_LIST ARG_LIBS)
    list(APPEND ARG_LIBS vtl_state_probe)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  if(ARG_RESOURCES)
    brenvik_embed_resources(${name})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
