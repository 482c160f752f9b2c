# Helpers shared by every package folder.

# Put before a test's command: the test runs with a fresh temporary folder of
# its own inside the one it is given (see the script).
set(CORVANTA_OWN_TMPDIR ${PROJECT_SOURCE_DIR}/tools/testpeers/own-tmpdir.sh)

# corvanta_packages(dir ...): adds the listed package folders of the current
# folder, in order (lowest layer first). A listed folder without a
# CMakeLists.txt is a configure error, never a silent skip: a new package is
# added by listing its folder here once.
function(corvanta_packages)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "package folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir} is listed but has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# corvanta_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...] [ENV K=V ...])
# Builds one GoogleTest executable and registers its cases with CTest.
function(corvanta_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT CORVANTA_TESTS)
    # Still defined, so that a package may add to it, but never built.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CORVANTA_TSAN)
    # Suppressions for glibc's own hand-overs (read by ThreadSanitizer).
    target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # The test knows its time-out, so that a hang can report itself before it.
  list(APPEND props ENVIRONMENT_MODIFICATION "CORVANTA_TEST_TIMEOUT=set:${T_TIMEOUT}")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  # The case list is read when the tests run: on a loaded machine a large
  # sanitized binary can take longer than CMake's 5 s default to list them.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()

# corvanta_bench(NAME name SOURCES ... LIBS ...)
function(corvanta_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVANTA_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# corvanta_fuzz(NAME name SOURCES ... LIBS ...): a libFuzzer target, added to
# fuzz_all. Its folder may hold a corpus/ with seed inputs.
function(corvanta_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVANTA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${F_NAME})
endfunction()

# corvanta_tool(name): the test helper folder tools/<name>, added once, from
# whichever package needs it first (tools/ itself comes after the packages).
# A helper reached that early links only libraries from outside the tree,
# `base`, `platform` and other such helpers.
function(corvanta_tool name)
  get_property(added GLOBAL PROPERTY CORVANTA_TOOL_${name})
  if(added)
    return()
  endif()
  set_property(GLOBAL PROPERTY CORVANTA_TOOL_${name} TRUE)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tools/${name}/CMakeLists.txt)
    message(FATAL_ERROR "corvanta_tool: tools/${name}/CMakeLists.txt does not exist")
  endif()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/${name} ${CMAKE_BINARY_DIR}/tools/${name})
endfunction()

# corvanta_local_resolvers(): called last in a folder whose tests start the
# window. The window's reachability check at start opens connections to
# public DNS resolvers; under these tests it probes this machine's loopback
# instead, so nothing leaves the machine.
function(corvanta_local_resolvers)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "CORVANTA_UI_RESOLVERS=127.0.0.1,127.0.0.1,127.0.0.1")
  endforeach()
endfunction()

# corvanta_bind_adapter_libraries(<program>): links a program the way the
# service program is linked: the adapter library and netshim as shared
# libraries found beside the program (RUNPATH $ORIGIN, copied there after each
# build) and every imported name bound at load, so a missing library or name
# stops the program before any of its code runs.
function(corvanta_bind_adapter_libraries prog)
  # The program exports the library's callbacks whether or not its own code
  # reaches them yet.
  target_link_libraries(${prog} PRIVATE tun)
  target_link_options(${prog} PRIVATE LINKER:--undefined=SvcAddInterface LINKER:--undefined=SvcDeleteInterface
    LINKER:--undefined=SvcRouteEventCallback LINKER:--undefined=SvcUpdateInterface)
  set_target_properties(${prog} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  target_link_options(${prog} PRIVATE LINKER:-z,now LINKER:--enable-new-dtags LINKER:--no-as-needed)
  get_target_property(dir ${prog} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${prog} BINARY_DIR)
  endif()
  add_custom_target(${prog}_adapter_libraries
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:TalvoDriverInterface> $<TARGET_FILE:netshim> ${dir}
    DEPENDS TalvoDriverInterface netshim
    VERBATIM)
  add_dependencies(${prog} ${prog}_adapter_libraries)
endfunction()
