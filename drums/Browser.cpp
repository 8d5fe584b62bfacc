// The drum browser pages.
#include "DrumKits.h"
#include "../plugin/Store.h"

namespace kvostore
{
void handleDrums (Store&, int)
{
}

void showDrums (Store&)
{
}

void idleDrums (Store&, double&)
{
}
} // namespace kvostore
