# The catalog tests write their service trees with kvo-publish and serve them with kvo-service.
add_dependencies (test_catalog kvo-publish)
if (TARGET kvo-service)
    add_dependencies (test_catalog kvo-service)
endif ()
