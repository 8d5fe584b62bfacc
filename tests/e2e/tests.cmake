# The end-to-end tests write their service trees with kvo-publish and serve them with kvo-service
# inside kvo-sandbox.
if (TARGET test_e2e)
    add_dependencies (test_e2e kvo-publish)
    if (TARGET kvo-service)
        add_dependencies (test_e2e kvo-service)
    endif ()
endif ()
