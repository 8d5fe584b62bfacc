# The live page in headless Chromium, driven by selenium, on the simulated MPC: the walk with the
# mouse, the same walk with the keyboard alone, and the guards. One sandbox run each; only the
# plain native build has the live page.
if (KVO_HOST_SERVE)
    foreach (mode mouse keyboard guards)
        set (name browser.StorePage)
        if (NOT mode STREQUAL "mouse")
            string (TOUPPER "${mode}" upper)
            string (SUBSTRING "${mode}" 1 -1 rest)
            string (SUBSTRING "${upper}" 0 1 first)
            set (name browser.StorePage.${first}${rest})
        endif ()
        add_test (NAME ${name} COMMAND bash "${CMAKE_SOURCE_DIR}/tests/browser/run.sh" "${CMAKE_BINARY_DIR}" ${mode})
        set_tests_properties (${name} PROPERTIES LABELS browser TIMEOUT 600)
    endforeach ()
endif ()
