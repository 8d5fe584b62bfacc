# The publisher's Ed25519 public key, compiled into the store: the only key signed documents are
# accepted against. A release build must name the real key; test and demo builds make a
# throwaway pair in the build folder and hand its secret half only to kvo-publish, the tests and
# the benchmarks (KVO_PUBLISHER_SECRET, a file path). No key ever lives in the source tree.
option (KVO_RELEASE_BUILD "A build for the device: requires KVO_PUBLISHER_KEY" OFF)
set (KVO_PUBLISHER_KEY "" CACHE STRING "publisher's Ed25519 public key, 64 hexadecimal digits")

set (KVO_PUBLISHER_SECRET_FILE "")
if (KVO_PUBLISHER_KEY STREQUAL "")
    if (KVO_RELEASE_BUILD)
        message (FATAL_ERROR "A release build needs the publisher's key: -DKVO_PUBLISHER_KEY=<64 hex digits>")
    endif ()
    set (keyFolder "${CMAKE_BINARY_DIR}/publisher-key")
    set (KVO_PUBLISHER_SECRET_FILE "${keyFolder}/publisher.secret")
    if (NOT EXISTS "${keyFolder}/secret.der")
        find_program (KVO_OPENSSL openssl REQUIRED)
        file (MAKE_DIRECTORY "${keyFolder}")
        file (CHMOD "${keyFolder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
        execute_process (COMMAND "${KVO_OPENSSL}" genpkey -algorithm ed25519 -outform DER -out "${keyFolder}/secret.der"
                         RESULT_VARIABLE failed)
        execute_process (COMMAND "${KVO_OPENSSL}" pkey -inform DER -in "${keyFolder}/secret.der" -pubout -outform DER
                                 -out "${keyFolder}/public.der" RESULT_VARIABLE failedPublic)
        if (failed OR failedPublic)
            file (REMOVE "${keyFolder}/secret.der")
            message (FATAL_ERROR "Cannot make the throwaway publisher key with ${KVO_OPENSSL}")
        endif ()
    endif ()
    # PKCS#8 DER of an Ed25519 key: a fixed 16-byte prefix, then the 32-byte seed.
    file (READ "${keyFolder}/secret.der" secretDer HEX)
    string (SUBSTRING "${secretDer}" 32 64 seed)
    file (WRITE "${KVO_PUBLISHER_SECRET_FILE}" "${seed}\n")
    file (CHMOD "${KVO_PUBLISHER_SECRET_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
    # SubjectPublicKeyInfo DER: a fixed 12-byte prefix, then the 32-byte key.
    file (READ "${keyFolder}/public.der" publicDer HEX)
    string (SUBSTRING "${publicDer}" 24 64 publicKey)
    set (KVO_PUBLISHER_KEY_VALUE "${publicKey}")
else ()
    set (KVO_PUBLISHER_KEY_VALUE "${KVO_PUBLISHER_KEY}")
endif ()

string (TOLOWER "${KVO_PUBLISHER_KEY_VALUE}" KVO_PUBLISHER_KEY_VALUE)
if (NOT KVO_PUBLISHER_KEY_VALUE MATCHES "^[0-9a-f]+$")
    message (FATAL_ERROR "KVO_PUBLISHER_KEY must be 64 hexadecimal digits")
endif ()
string (LENGTH "${KVO_PUBLISHER_KEY_VALUE}" keyLength)
if (NOT keyLength EQUAL 64)
    message (FATAL_ERROR "KVO_PUBLISHER_KEY must be 64 hexadecimal digits")
endif ()
string (REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," keyBytes "${KVO_PUBLISHER_KEY_VALUE}")
target_compile_definitions (kvo_store_core PRIVATE "KVO_PUBLISHER_KEY=${keyBytes}")

# The secret half goes to the publisher tool, tests and benchmarks, once every target exists.
function (kvo_publisher_secret)
    if (KVO_PUBLISHER_SECRET_FILE STREQUAL "")
        return ()
    endif ()
    get_property (targets DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach (target ${targets})
        if (target MATCHES "^(kvo-publish|test_.*|bench_.*|fuzz_.*)$")
            target_compile_definitions (${target} PRIVATE "KVO_PUBLISHER_SECRET=\"${KVO_PUBLISHER_SECRET_FILE}\"")
        endif ()
    endforeach ()
endfunction ()
cmake_language (DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kvo_publisher_secret)
