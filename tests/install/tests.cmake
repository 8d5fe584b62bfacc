# Package and envelope fixtures are made by kvo-publish at test time.
if (TARGET kvo-publish)
    add_dependencies (test_install kvo-publish)
endif ()
