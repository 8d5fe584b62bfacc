# kvo-service runs on the development machine only (the sandbox starts it beside the tests), so
# a cross build leaves it out.
find_path (KVO_HTTPLIB_INCLUDE httplib.h)
find_library (KVO_HTTPLIB_LIBRARY cpp-httplib)
find_package (OpenSSL QUIET)

if (NOT CMAKE_CROSSCOMPILING AND KVO_HTTPLIB_INCLUDE AND KVO_HTTPLIB_LIBRARY AND OpenSSL_FOUND)
    file (GLOB KVO_SERVICE_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/service/*.cpp")
    add_executable (kvo-service ${KVO_SERVICE_SOURCES})
    target_compile_definitions (kvo-service PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
    target_include_directories (kvo-service SYSTEM PRIVATE "${KVO_HTTPLIB_INCLUDE}")
    target_link_libraries (kvo-service PRIVATE kvo_store_core "${KVO_HTTPLIB_LIBRARY}" OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif ()
