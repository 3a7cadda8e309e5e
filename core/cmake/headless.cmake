# The headless driver's test runs the built driver: build it first. The targets are defined
# after this file is read, hence the deferred call.
cmake_language(DEFER CALL add_dependencies headless_test corvantiquell-headless)
# So does the x11 test of an exit during the engine's launch.
cmake_language(DEFER CALL add_dependencies engine_exit_test corvantiquell-headless)
