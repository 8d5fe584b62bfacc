// The VST 2.4 translation: turns the host's opcodes and callbacks into calls on the Store. Every
// callback checks the effect pointer first and ends in one catch-all, so nothing is ever thrown
// into the host.
#include "Entry.h"
#include "../client/StoreClient.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>

namespace kvostore
{
namespace
{
const char* const productName = "Benchbazaar";
const char* const vendorName = "KVO";
constexpr int32_t uniqueId = 0x51575354;
constexpr int32_t storeVersion = 5;
// A display text reaches the host in at most 24 bytes, the terminating zero included.
constexpr size_t textBytes = 24;

Store* storeOf (vst2::AEffect* effect)
{
    if (effect == nullptr || effect->magic != vst2::magic)
        return nullptr;
    return static_cast<Store*> (effect->object);
}

// Copies UTF-8 text cut to whole characters so that at most `capacity` bytes with the zero land.
void copyText (void* pointer, const juce::String& text, size_t capacity)
{
    if (pointer == nullptr)
        return;
    auto* out = static_cast<char*> (pointer);
    const char* utf8 = text.toRawUTF8();
    size_t length = std::strlen (utf8);
    if (length > capacity - 1)
    {
        length = capacity - 1;
        // Step back over continuation bytes so no character is split.
        while (length > 0 && (static_cast<unsigned char> (utf8[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy (out, utf8, length);
    out[length] = 0;
}

intptr_t answer (Store& store, int32_t opcode, int32_t index, void* pointer, float opt)
{
    switch (opcode)
    {
        case vst2::effOpen:
        case vst2::effSetProgram:
        case vst2::effSetBlockSize:
        case vst2::effMainsChanged:
            return 1;
        case vst2::effGetProgramName:
        case vst2::effGetProgramNameIndexed:
        case vst2::effGetEffectName:
        case vst2::effGetProductString:
            copyText (pointer, productName, textBytes);
            return 1;
        case vst2::effGetVendorString:
            copyText (pointer, vendorName, textBytes);
            return 1;
        case vst2::effGetParamLabel:
            copyText (pointer, {}, textBytes);
            return 1;
        case vst2::effGetParamDisplay:
        {
            // The text is built and copied under the lock so a rewrite is never read half-done.
            std::lock_guard<std::mutex> hold (store.lock);
            copyText (pointer, index >= 0 && index < layout::parameterCount ? store.labels[index] : juce::String(), textBytes);
            return 1;
        }
        case vst2::effGetParamName:
        {
            std::lock_guard<std::mutex> hold (store.lock);
            copyText (pointer, layout::parameterName (index), textBytes);
            return 1;
        }
        case vst2::effSetSampleRate:
            // NaN fails both comparisons and is ignored with the out-of-range rates.
            if (opt >= 8000.0f && opt <= 384000.0f)
                store.drums.audio.hostRate.store (static_cast<int32_t> (opt));
            return 1;
        case vst2::effGetPlugCategory:
            return vst2::categorySynth;
        case vst2::effGetVendorVersion:
            return storeVersion;
        case vst2::effGetVstVersion:
            return vst2::versionNumber;
        default:
            return 0;
    }
}

intptr_t dispatch (vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t, void* pointer, float opt)
{
    try
    {
        Store* store = storeOf (effect);
        if (store == nullptr)
            return 0;
        if (opcode == vst2::effClose)
        {
            closeStore (store);
            return 1;
        }
        return answer (*store, opcode, index, pointer, opt);
    }
    catch (...)
    {
        return 0;
    }
}

void renderBlock (vst2::AEffect* effect, float**, float** outputs, int32_t frames)
{
    Store* store = storeOf (effect);
    if (store == nullptr || outputs == nullptr || frames < 1)
        return;
    for (int channel = 0; channel < 2; ++channel)
        if (outputs[channel] != nullptr)
            std::memset (outputs[channel], 0, sizeof (float) * static_cast<size_t> (frames));
    render (store->drums.audio, outputs, frames);
}

void setParameterCallback (vst2::AEffect* effect, int32_t index, float value)
{
    try
    {
        if (Store* store = storeOf (effect))
            setParameter (*store, index, value);
    }
    catch (...)
    {
    }
}

float getParameterCallback (vst2::AEffect* effect, int32_t index)
{
    try
    {
        if (Store* store = storeOf (effect))
            return getParameter (*store, index);
    }
    catch (...)
    {
    }
    return 0.0f;
}

void fillEffect (Store& store)
{
    auto& e = store.effect;
    e.magic = vst2::magic;
    e.dispatcher = dispatch;
    e.setParameter = setParameterCallback;
    e.getParameter = getParameterCallback;
    e.numPrograms = 1;
    e.numParams = layout::parameterCount;
    e.numInputs = 0;
    e.numOutputs = 2;
    e.flags = vst2::canReplacing | vst2::isSynth;
    e.uniqueID = uniqueId;
    e.version = storeVersion;
    e.processReplacing = renderBlock;
    e.object = &store;
}
} // namespace

Store* createStore (vst2::HostCallback host, const void* moduleAddress)
{
    Dl_info info {};
    if (dladdr (moduleAddress, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0)
        return nullptr;
    // The module's own path is a name from the drive: a folder that is not UTF-8 cannot hold the store.
    const juce::String modulePath = outsideText (info.dli_fname);
    if (modulePath.isEmpty())
        return nullptr;

    auto* store = new Store();
    store->host = host;
    store->moduleFolder = juce::File (modulePath).getParentDirectory();
    store->labels[layout::kitHeading] = "Genres";
    store->labels[layout::kitStatus0] = "Choose a genre";
    store->labels[layout::kitDestination0] = "Choose download folder";
    // The effect's object is still null here, so this first status asks the host for nothing.
    status (*store, "Tap Refresh Store");
    fillEffect (*store);
    return store;
}

vst2::AEffect* pluginMain (vst2::HostCallback host, const void* moduleAddress)
{
    try
    {
        Store* store = createStore (host, moduleAddress);
        return store != nullptr ? &store->effect : nullptr;
    }
    catch (...)
    {
        return nullptr;
    }
}
} // namespace kvostore
