# kvo-sandbox in the build folder: a small launcher that hands the script in the source tree the
# service hosts compiled into this build and the kvo-service to start. A cross build has no
# kvo-service of its own: it uses the release preset's (build/release) unless
# KVO_SERVICE_PROGRAM names another.
set (KVO_SERVICE_PROGRAM "" CACHE FILEPATH "kvo-service started by the sandbox (default: this build's)")
if (KVO_SERVICE_PROGRAM)
    set (kvo_service_program "${KVO_SERVICE_PROGRAM}")
elseif (TARGET kvo-service)
    set (kvo_service_program "$<TARGET_FILE:kvo-service>")
elseif (CMAKE_CROSSCOMPILING)
    set (kvo_service_program "${CMAKE_SOURCE_DIR}/build/release/kvo-service")
else ()
    set (kvo_service_program "")
endif ()
list (JOIN KVO_SERVICE_HOSTS " " kvo_service_hosts)
file (GENERATE OUTPUT "${CMAKE_BINARY_DIR}/kvo-sandbox" CONTENT "#!/usr/bin/env bash
export KVO_SERVICE_HOSTS='${kvo_service_hosts}'
export KVO_SERVICE_PROGRAM=\"\${KVO_SERVICE_PROGRAM:-${kvo_service_program}}\"
export KVO_PRODUCT_DIR=\"\${KVO_PRODUCT_DIR:-${KVO_PRODUCT_DIR}}\"
exec bash '${CMAKE_SOURCE_DIR}/tools/sandbox/kvo-sandbox.sh' \"$@\"
"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
