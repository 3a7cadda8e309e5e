# The session load measurement drives the built headless program against the test fakes; the
# benchmark targets are defined after the area rules, hence the deferred calls.
cmake_language(DEFER CALL target_link_libraries bench_headless_session_load PRIVATE cqfakes)
cmake_language(DEFER CALL add_dependencies bench_headless_session_load corvantiquell-headless)
# The detector benchmark writes its screenshot answer with the fakes' data URL helper.
cmake_language(DEFER CALL target_link_libraries bench_detector_frame PRIVATE cqfakes)
# The JSON readers' benchmark builds its colliding keys as the tests do.
cmake_language(DEFER CALL target_link_libraries bench_json_readers PRIVATE cqfakes)
# Takes the real-OBS screenshot that the two benchmarks read (bench/fixtures/take_obs_screenshot.sh).
add_executable(take-obs-screenshot ${CMAKE_CURRENT_SOURCE_DIR}/../bench/fixtures/take_obs_screenshot.cpp)
target_link_libraries(take-obs-screenshot PRIVATE cqcore)
set_target_properties(take-obs-screenshot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# Both benchmarks measure that screenshot.
set(CQ_BENCH_FIXTURE_DIR CQ_BENCH_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../bench/fixtures")
cmake_language(DEFER CALL target_compile_definitions bench_headless_session_load PRIVATE
    ${CQ_BENCH_FIXTURE_DIR})
cmake_language(DEFER CALL target_compile_definitions bench_detector_frame PRIVATE
    ${CQ_BENCH_FIXTURE_DIR})
# The measurement of large calls in flight drives a headless program against the fake backend.
cmake_language(DEFER CALL target_link_libraries bench_commands_in_flight_memory PRIVATE cqfakes)
cmake_language(DEFER CALL add_dependencies bench_commands_in_flight_memory corvantiquell-headless)
# Large messages in a row: the session of the load measurement, with the shapes of the road tests.
cmake_language(DEFER CALL target_link_libraries bench_large_messages_in_a_row PRIVATE cqfakes)
cmake_language(DEFER CALL add_dependencies bench_large_messages_in_a_row corvantiquell-headless)
cmake_language(DEFER CALL target_compile_definitions bench_large_messages_in_a_row PRIVATE
    ${CQ_BENCH_FIXTURE_DIR})
