# The session load measurement drives the built headless program against the test fakes; the
# benchmark targets are defined after the area rules, hence the deferred calls.
cmake_language(DEFER CALL target_link_libraries bench_headless_session_load PRIVATE cqfakes)
cmake_language(DEFER CALL add_dependencies bench_headless_session_load corvantiquell-headless)
# The detector benchmark builds its busy frame with the fakes' image generator.
cmake_language(DEFER CALL target_link_libraries bench_detector_frame PRIVATE cqfakes)
