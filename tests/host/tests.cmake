# The picture tests on the simulated MPC write their service tree with kvo-publish and serve it
# with kvo-service.
if (TARGET test_host)
    add_dependencies (test_host kvo-publish)
    if (TARGET kvo-service)
        add_dependencies (test_host kvo-service)
    endif ()
endif ()
