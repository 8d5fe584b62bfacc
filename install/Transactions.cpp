// Root transactions: the store only stages; a script started as a transient service swaps the
// files in. `discard` drops a prepared release that no transaction has taken yet.
#include "NativeInstall.h"
#include "../plugin/Store.h"

namespace kvostore
{
void discard (Store& store)
{
    store.ready.store (false);
    store.installPhase.store (0);
    // After a hand-off the stage belongs to the script; the store only forgets it.
    if (! store.handoff && store.stage != juce::File() && store.stage.isDirectory())
        store.stage.deleteRecursively();
    store.stage = juce::File();
    store.handoff = false;
    store.library = juce::File();
    setLabel (store, layout::driveTargetLabel, {});
}
} // namespace kvostore
