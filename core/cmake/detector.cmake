# Death detector: the template generator (a host tool) and the templates built into cqcore.
set(CQ_TEMPLATE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/assets/templates)

# Regenerate the committed images with: build/bin/template-generator core/assets/templates
add_executable(template-generator ${CQ_TEMPLATE_DIR}/template_generator.cpp)
target_link_libraries(template-generator PRIVATE PkgConfig::SPNG)

set(CQ_TEMPLATES_SOURCE ${CMAKE_BINARY_DIR}/generated/detector/detector_templates_data.cpp)
add_custom_command(
    OUTPUT ${CQ_TEMPLATES_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DA_PNG=${CQ_TEMPLATE_DIR}/template_a.png
            -DB_PNG=${CQ_TEMPLATE_DIR}/template_b.png -DOUT=${CQ_TEMPLATES_SOURCE}
            -P ${CQ_TEMPLATE_DIR}/embed_templates.cmake
    DEPENDS ${CQ_TEMPLATE_DIR}/template_a.png ${CQ_TEMPLATE_DIR}/template_b.png
            ${CQ_TEMPLATE_DIR}/embed_templates.cmake
    COMMENT "Embedding the detector templates"
    VERBATIM)
target_sources(cqcore PRIVATE ${CQ_TEMPLATES_SOURCE})

# The quick PNG road inflates with ISA-L.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
target_link_libraries(cqcore PUBLIC PkgConfig::ISAL)

# The image code's results must be bit-exact: no contraction, no fast-math, whatever the flags.
set(CQ_DETECTOR_SOURCES base64_strict detector_core detector_edge image_pipeline png_decode
    triangle_resize)
list(TRANSFORM CQ_DETECTOR_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/detector/)
list(TRANSFORM CQ_DETECTOR_SOURCES APPEND .cpp)
set_source_files_properties(${CQ_DETECTOR_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")

# The quick PNG road's inflater is judged against zlib itself, the general decoder's, and the
# fakes compress with it.
find_package(ZLIB REQUIRED)
cmake_language(DEFER CALL target_link_libraries cqfakes PUBLIC ZLIB::ZLIB)
