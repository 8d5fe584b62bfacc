# Integrity records of installed players are signed by kvo-publish at test time.
if (TARGET kvo-publish)
    add_dependencies (test_library kvo-publish)
endif ()
