# The clip upload benchmark drives the fake backend from the test fakes; the benchmark targets
# are defined after the area rules, so the link is added once the whole file has been read.
cmake_language(DEFER CALL target_link_libraries bench_clip_upload_memory PRIVATE cqfakes)
