# Package and envelope fixtures are made by kvo-publish at test time.
if (TARGET kvo-publish)
    add_dependencies (test_install kvo-publish)
endif ()

# The known answers again on each processor path of the hashing: on 32-bit ARM, qemu-arm's CPU
# models give the NEON code (Cortex-A9, Cortex-A15) and the ARMv8 SHA-256 instructions ("max"),
# and libcrypto's capability mask the integer code; on x86-64 the mask turns off the SHA
# extensions, then every vector path.
if (CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set (KVO_SHA256_PATHS
        "cortex-a9|QEMU_CPU=cortex-a9,KVO_SHA256_PATH=NEON"
        "cortex-a15|QEMU_CPU=cortex-a15,KVO_SHA256_PATH=NEON"
        "armv8-crypto|QEMU_CPU=max,KVO_SHA256_PATH=ARMv8 SHA-256 instructions"
        "integer|QEMU_CPU=cortex-a9,OPENSSL_armcap=0,KVO_SHA256_PATH=integer ARM code")
elseif (NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set (KVO_SHA256_PATHS
        "no-sha-extensions|OPENSSL_ia32cap=:~0x20000000,KVO_SHA256_PATH=x86-64 AVX2"
        "integer|OPENSSL_ia32cap=~0xffffffffffffffff:~0xffffffffffffffff,KVO_SHA256_PATH=x86-64 integer or SSSE3 code")
endif ()
foreach (path ${KVO_SHA256_PATHS})
    # One entry per path: its name, then its environment, joined by "|" and "," (a ";" would split the entry).
    string (REGEX REPLACE "[|,]" ";" fields "${path}")
    list (POP_FRONT fields name)
    add_test (NAME FileSha256.KnownAnswersOn.${name} COMMAND test_install --gtest_filter=FileSha256.KnownAnswers)
    set_tests_properties (FileSha256.KnownAnswersOn.${name} PROPERTIES LABELS install ENVIRONMENT "${fields}")
endforeach ()
