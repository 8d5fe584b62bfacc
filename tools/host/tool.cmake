# kvo-host's picture and live page. The screen layout is a table of designated initialisers, so
# the host's own code is C++20; the store it loads stays C++17.
set_target_properties (kvo_host_core PROPERTIES CXX_STANDARD 20)
