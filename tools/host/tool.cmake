# kvo-host's picture and live page. The screen layout is a table of designated initialisers, so
# the host's own code is C++20; the store it loads stays C++17.
set_target_properties (kvo_host_core PROPERTIES CXX_STANDARD 20)

# The live page (--serve) uses Debian's cpp-httplib, as kvo-service does. Only the plain native
# builds have it: the library is neither cross-built nor instrumented for the sanitizers.
find_path (KVO_HTTPLIB_INCLUDE httplib.h)
find_library (KVO_HTTPLIB_LIBRARY cpp-httplib)
find_package (OpenSSL QUIET)
if (NOT CMAKE_CROSSCOMPILING AND NOT KVO_SANITIZE AND NOT KVO_FUZZ AND KVO_HTTPLIB_INCLUDE AND KVO_HTTPLIB_LIBRARY AND OpenSSL_FOUND)
    set (KVO_HOST_SERVE ON)
    # The library was built with these, and its classes' layout follows them.
    set_source_files_properties ("${CMAKE_SOURCE_DIR}/tools/host/Serve.cpp" PROPERTIES COMPILE_DEFINITIONS
        "KVO_HOST_SERVE=1;CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT;CPPHTTPLIB_BROTLI_SUPPORT")
    target_include_directories (kvo_host_core SYSTEM PRIVATE "${KVO_HTTPLIB_INCLUDE}")
    target_link_libraries (kvo_host_core PUBLIC "${KVO_HTTPLIB_LIBRARY}" OpenSSL::SSL OpenSSL::Crypto)
else ()
    set (KVO_HOST_SERVE OFF)
endif ()
