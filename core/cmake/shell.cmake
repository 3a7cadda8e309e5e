# The GUI shell (GTK 3 + WebKitGTK 4.1), the embedded page and icon tables, the GUI program
# build/bin/corvantiquell and the shell's test program build/bin/corvantiquell-probe.

set(CQ_REPO_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/..)

# Host tool: compresses files with Brotli into a C++ table.
add_executable(page-embedder tools/page_embedder/page_embedder.cpp)
target_link_libraries(page-embedder PRIVATE PkgConfig::BROTLI)
set_target_properties(page-embedder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# cq_embed_files(<target> <function> <folder> <names...>): a static library holding the
# table of those files of <folder> that exist (the glob re-runs configuration when one appears).
function(cq_embed_files target function folder)
    set(present)
    set(deps)
    file(GLOB existing CONFIGURE_DEPENDS ${folder}/*)
    foreach(name ${ARGN})
        if(EXISTS ${folder}/${name})
            list(APPEND present ${name})
            list(APPEND deps ${folder}/${name})
        endif()
    endforeach()
    set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
        COMMAND page-embedder ${out} ${function} ${folder} ${present}
        DEPENDS page-embedder ${deps}
        COMMENT "Embedding ${folder}: ${present}"
        VERBATIM)
    add_library(${target} STATIC ${out})
    target_include_directories(${target} PUBLIC src)
    target_link_libraries(${target} PUBLIC PkgConfig::GUI)
endfunction()

cq_embed_files(cqpage cq::shell::app_page_files ${CQ_REPO_ROOT}/src index.html app.js style.css)
cq_embed_files(cqicons cq::shell::app_icon_files ${CMAKE_CURRENT_SOURCE_DIR}/icons 32x32.png)
cq_embed_files(cqprobepage cq::shell::probe_page_files ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/page
    index.html app.js style.css)

# The menu of the StatusNotifier tray item, exported over D-Bus.
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)

file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
add_library(cqshell STATIC ${SHELL_SOURCES})
target_include_directories(cqshell PUBLIC src)
target_link_libraries(cqshell PUBLIC cqcore cqicons PkgConfig::GUI PRIVATE PkgConfig::DBUSMENU)
# Under ThreadSanitizer every program that loads the GUI libraries leaves the accesses they make
# unchecked (why in sanitize/tsan.supp).
if(CQ_SANITIZE STREQUAL "thread")
    target_sources(cqshell INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/sanitize/tsan_gui_options.cpp)
endif()

add_executable(corvantiquell src/main/main.cpp)
target_link_libraries(corvantiquell PRIVATE cqshell cqpage cqallocator)

# The shell over a stand-in dispatcher and a fixture page, for the window tests.
add_executable(corvantiquell-probe tests/shell/probe_main.cpp)
target_link_libraries(corvantiquell-probe PRIVATE cqshell cqprobepage)

# Plays a desktop's proxy from XEmbed icons to StatusNotifier items, for the tray tests.
add_executable(fake-xembed-proxy tests/shell/fake_xembed_proxy_main.cpp)
target_link_libraries(fake-xembed-proxy PRIVATE PkgConfig::GUI PkgConfig::X11)
# Its bus connections run on GIO's own thread, as the GUI programs' do.
if(CQ_SANITIZE STREQUAL "thread")
    target_sources(fake-xembed-proxy PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/sanitize/tsan_gui_options.cpp)
endif()

# Hands functions from worker threads to the main loop, for the race check of that hand-over.
add_executable(main-thread-check tests/shell/main_thread_check_main.cpp)
target_link_libraries(main-thread-check PRIVATE cqshell)

# Shell tests link the shell and both page tables; they are defined later by the test glob.
function(cq_link_shell_tests)
    foreach(t shell_config_test shell_commands_test shell_window_test shell_tray_test)
        if(TARGET ${t})
            target_link_libraries(${t} PRIVATE cqshell cqpage cqprobepage)
            add_dependencies(${t} corvantiquell corvantiquell-probe)
            if(NOT t STREQUAL "shell_config_test")
                target_sources(${t} PRIVATE tests/shell/x_session.cpp tests/shell/session_bus.cpp
                    tests/shell/gui_program.cpp)
            endif()
            if(t STREQUAL "shell_tray_test")
                target_sources(${t} PRIVATE tests/shell/sni_watcher.cpp
                    tests/shell/window_manager.cpp tests/shell/xembed_proxy.cpp)
                add_dependencies(${t} fake-xembed-proxy)
            endif()
        endif()
    endforeach()
    if(TARGET main_thread_test)
        add_dependencies(main_thread_test main-thread-check)
    endif()
endfunction()
cmake_language(DEFER CALL cq_link_shell_tests)
