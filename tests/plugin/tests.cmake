# The shipped module's ELF shape; sanitizer builds link their runtimes dynamically, so only the
# plain builds are checked.
if (NOT KVO_SANITIZE)
    if (CMAKE_SYSTEM_PROCESSOR MATCHES "arm")
        set (kvo_machine arm)
    else ()
        set (kvo_machine x86-64)
    endif ()
    add_test (NAME ModuleElfShape COMMAND bash "${CMAKE_SOURCE_DIR}/tests/plugin/check-module.sh"
              "${KVO_PRODUCT_DIR}/kvo_store.so" ${kvo_machine})
    set_tests_properties (ModuleElfShape PROPERTIES LABELS plugin)
endif ()
