// The catalog browser page.
#include "StoreCatalog.h"
#include "../plugin/Store.h"

namespace kvostore
{
void publishBrowser (Store&)
{
    // The page's slots, labels and selection are published here once the catalog page exists.
}
} // namespace kvostore
