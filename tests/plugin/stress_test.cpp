// Control, audio and worker threads at once: meant for the ThreadSanitizer build, where any race
// between the host's threads and the worker is reported.
#include "tools/host/Host.h"
#include "tests/client/Sandbox.h"
#include "plugin/StoreLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kvostore::layout;

TEST (StressInside, ControlAudioAndWorkerThreadsTogether)
{
    // Started on the simulated MPC by LoadedModuleOnMpc: its presses reach for the services.
    KVO_INSIDE_SANDBOX_ONLY();
    kvohost::Session session;
    ASSERT_EQ (kvohost::load (session, KVO_MODULE_PATH), "");
    kvohost::startAudio (session, 48000, 128);
    const int presses[] = { refresh, cancel, kitTrap, kitBack, allKinds, next, checkStoreUpdate, kitStop, kitRefresh };
    for (int round = 0; round < 300; ++round)
    {
        kvohost::press (session, presses[round % 9]);
        kvohost::wheel (session, round % 2 ? catalogWheel : kitWheel, round % 5 - 2);
        kvohost::write (session, catalogScroll, (round % 10) / 10.0f);
        for (int i = 0; i < parameterCount; i += 7)
        {
            kvohost::value (session, i);
            kvohost::display (session, i);
        }
        kvohost::dispatch (session, vst2::effSetSampleRate, 0, 0, nullptr, round % 2 ? 44100.0f : 48000.0f);
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
    kvohost::stopAudio (session);
    EXPECT_GT (session.blocks.load(), 0);
    kvohost::unload (session);
}
