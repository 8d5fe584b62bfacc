file (GLOB KVO_PUBLISH_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/publish/*.cpp")
add_executable (kvo-publish ${KVO_PUBLISH_SOURCES})
target_link_libraries (kvo-publish PRIVATE kvo_store_core)
