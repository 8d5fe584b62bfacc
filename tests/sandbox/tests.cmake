# The sandbox's shell halves and stand-ins pass shellcheck (the transaction scripts have their own check).
if (KVO_SANITIZE OR CMAKE_CROSSCOMPILING)
    return ()
endif ()
file (GLOB kvo_sandbox_shell CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/sandbox/*.sh")
add_test (NAME sandbox.shellcheck COMMAND shellcheck ${kvo_sandbox_shell})
