# The GUI program with a page driver added (test tooling, never installed) and the page's
# window tests that run it.

add_executable(corvantiquell-page-driver tests/shell/page_driver_main.cpp)
target_link_libraries(corvantiquell-page-driver PRIVATE cqshell cqpage)

function(cq_link_page_window_tests)
    if(TARGET page_window_test)
        target_sources(page_window_test PRIVATE tests/shell/x_session.cpp
            tests/shell/session_bus.cpp)
        add_dependencies(page_window_test corvantiquell-page-driver)
    endif()
endfunction()
cmake_language(DEFER CALL cq_link_page_window_tests)
