# The store's dependencies, installed by cmake/setup.sh and never copied into the tree: JUCE's
# core module built as a static library against the system zlib, static libsodium (Ed25519) and
# static libcrypto (SHA-256 on the processor's fastest path).
set (KVO_JUCE_MODULES "${CMAKE_SOURCE_DIR}/.deps/juce/modules" CACHE PATH "JUCE module sources")
if (NOT EXISTS "${KVO_JUCE_MODULES}/juce_core/juce_core.cpp")
    message (FATAL_ERROR "JUCE module sources are missing: run 'bash cmake/setup.sh' first")
endif ()

find_library (KVO_ZLIB_STATIC NAMES libz.a REQUIRED)
find_library (KVO_SODIUM_STATIC NAMES libsodium.a REQUIRED)
find_path (KVO_SODIUM_INCLUDE sodium.h REQUIRED)
find_library (KVO_CRYPTO_STATIC NAMES libcrypto.a REQUIRED)
find_path (KVO_OPENSSL_INCLUDE openssl/sha.h REQUIRED)
# The configuration header is per architecture (under the multiarch include folder).
find_path (KVO_OPENSSL_CONFIGURATION openssl/configuration.h REQUIRED)
find_path (KVO_CURL_INCLUDE curl/curl.h REQUIRED)

add_library (juce_core STATIC "${KVO_JUCE_MODULES}/juce_core/juce_core.cpp")
target_include_directories (juce_core SYSTEM PUBLIC "${KVO_JUCE_MODULES}")
target_compile_definitions (juce_core PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=0
    JUCE_DONT_DECLARE_PROJECTINFO=1
    JUCE_MODULE_AVAILABLE_juce_core=1
    JUCE_USE_CURL=0
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_DISABLE_ASSERTIONS=1
    JUCE_DISPLAY_SPLASH_SCREEN=0)
target_compile_options (juce_core PRIVATE -w)
# JUCE's JSON number parser overflows a signed integer on absurd numbers; that is JUCE's to mend,
# and our own code stays under the undefined-behaviour checks.
if (KVO_FUZZ OR KVO_SANITIZE STREQUAL "address")
    target_compile_options (juce_core PRIVATE -fno-sanitize=undefined)
endif ()
target_link_libraries (juce_core PUBLIC "${KVO_ZLIB_STATIC}" Threads::Threads ${CMAKE_DL_LIBS})

add_library (sodium_static INTERFACE)
target_include_directories (sodium_static SYSTEM INTERFACE "${KVO_SODIUM_INCLUDE}")
target_link_libraries (sodium_static INTERFACE "${KVO_SODIUM_STATIC}")

add_library (crypto_static INTERFACE)
target_include_directories (crypto_static SYSTEM INTERFACE "${KVO_OPENSSL_CONFIGURATION}" "${KVO_OPENSSL_INCLUDE}")
target_link_libraries (crypto_static INTERFACE "${KVO_CRYPTO_STATIC}" Threads::Threads ${CMAKE_DL_LIBS})
