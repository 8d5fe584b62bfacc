# The live page in headless Chromium, driven by selenium, on the simulated MPC. One sandbox run;
# only the plain native build has the live page.
if (KVO_HOST_SERVE)
    add_test (NAME browser.StorePage COMMAND bash "${CMAKE_SOURCE_DIR}/tests/browser/run.sh" "${CMAKE_BINARY_DIR}")
    set_tests_properties (browser.StorePage PROPERTIES LABELS browser TIMEOUT 600)
endif ()
