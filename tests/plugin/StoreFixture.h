// An in-process Store built by the library itself, for surface and worker tests that need to
// set modal flags directly. The worker is not started unless a test asks for it.
#pragma once

#include "plugin/Entry.h"

#include <gtest/gtest.h>

namespace kvostore::testing
{
struct HostLog
{
    static inline std::atomic<int> refreshes { 0 };

    static intptr_t callback (vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
    {
        if (opcode == vst2::audioMasterUpdateDisplay)
            ++refreshes;
        return 0;
    }
};

inline Store* makeStore()
{
    static int anchor = 0;
    return createStore (HostLog::callback, &anchor);
}

// Presses go straight into the command cell, with no worker to take them.
inline Store* makeStoreWithoutWorker()
{
    Store* store = makeStore();
    store->workerStarted = true;
    return store;
}

inline void closeWithoutWorker (Store* store)
{
    store->workerStarted = false;
    closeStore (store);
}

inline std::string label (Store& store, int index)
{
    char text[64] = {};
    store.effect.dispatcher (&store.effect, vst2::effGetParamDisplay, index, 0, text, 0.0f);
    return text;
}
} // namespace kvostore::testing
