# Capture engine: X11 window access and the packaged engine folder beside the program.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xau)
target_link_libraries(cqcore PUBLIC PkgConfig::XCB)

set(CQ_ENGINE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/resources/capture-engine)
set(CQ_ENGINE_DST ${CMAKE_BINARY_DIR}/bin/resources/capture-engine)
# Copied on every build (it is tiny) so that removed files do not linger in the copy.
add_custom_target(capture_engine_resources ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CQ_ENGINE_DST}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CQ_ENGINE_SRC} ${CQ_ENGINE_DST}
    VERBATIM)

# Tests that need a display run under their own `xvfb-run -a`, in private PID and network
# namespaces. Those that listen on the packaged engine's fixed port need the namespaces and are
# skipped without them; the others then run in the shared ones. A skipped test says why.
set(CQ_FIXED_PORT_X11_TESTS engine_launch_test real_engine_test engine_exit_test)
file(GLOB CQ_X11_TESTS CONFIGURE_DEPENDS tests/x11/*_test.cpp)
foreach(src ${CQ_X11_TESTS})
    get_filename_component(name ${src} NAME_WE)
    cq_add_test_program(${name} ${src})
    set(mode --display)
    if(NOT name IN_LIST CQ_FIXED_PORT_X11_TESTS)
        list(APPEND mode --best-effort)
    endif()
    add_test(NAME ${name} COMMAND ${CQ_RUN_ISOLATED} ${mode} $<TARGET_FILE:${name}>
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE ${CQ_SKIPPED}
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()

# The benchmark of very long saved clip paths drives the headless program and the fake OBS.
cmake_language(DEFER CALL target_link_libraries bench_long_saved_paths PRIVATE cqfakes)
cmake_language(DEFER CALL add_dependencies bench_long_saved_paths corvantiquell-headless)
# So does the benchmark of a very long recording folder from the user's own OBS.
cmake_language(DEFER CALL target_link_libraries bench_long_record_dir PRIVATE cqfakes)
cmake_language(DEFER CALL add_dependencies bench_long_record_dir corvantiquell-headless)
