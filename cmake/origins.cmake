# The service origins compiled into the store: "https://" + host, no path, no trailing slash.
# One service serves the plugin catalog and the drum kits, so the catalog origin is also the
# drum kit origin. Neutral defaults; a product build sets its own.
set (KVO_CATALOG_ORIGIN "https://catalog.kvo.example" CACHE STRING "plugin catalog and drum kit service")
set (KVO_DELIVERY_ORIGIN "https://delivery.kvo.example" CACHE STRING "release status and package service")
set (KVO_UPDATES_ORIGIN "https://updates.kvo.example" CACHE STRING "store and ROM-player update service")

foreach (origin KVO_CATALOG_ORIGIN KVO_DELIVERY_ORIGIN KVO_UPDATES_ORIGIN)
    if (NOT "${${origin}}" MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
        message (FATAL_ERROR "${origin} must be https:// followed by a bare host: ${${origin}}")
    endif ()
endforeach ()
target_compile_definitions (kvo_store_core PRIVATE
    KVO_CATALOG_ORIGIN="${KVO_CATALOG_ORIGIN}"
    KVO_DELIVERY_ORIGIN="${KVO_DELIVERY_ORIGIN}"
    KVO_UPDATES_ORIGIN="${KVO_UPDATES_ORIGIN}")

# The host names the sandbox maps to loopback and names in its server certificate.
set (KVO_SERVICE_HOSTS "")
foreach (origin "${KVO_CATALOG_ORIGIN}" "${KVO_DELIVERY_ORIGIN}" "${KVO_UPDATES_ORIGIN}")
    string (REGEX REPLACE "^https://([^:/]+).*$" "\\1" host "${origin}")
    list (APPEND KVO_SERVICE_HOSTS "${host}")
endforeach ()
list (REMOVE_DUPLICATES KVO_SERVICE_HOSTS)
