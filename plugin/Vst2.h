// The VST 2.4 declarations the store shares with its host: the effect record, the callback types
// and the opcode numbers it uses, written from the published layout. The record is checked at
// compile time against both pointer widths, since the device runs the 32-bit layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vst2
{
struct AEffect;

using Dispatcher = intptr_t (*) (AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt);
using HostCallback = intptr_t (*) (AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt);
using Process = void (*) (AEffect* effect, float** inputs, float** outputs, int32_t frames);
using ProcessDouble = void (*) (AEffect* effect, double** inputs, double** outputs, int32_t frames);
using SetParameter = void (*) (AEffect* effect, int32_t index, float value);
using GetParameter = float (*) (AEffect* effect, int32_t index);
using PluginMain = AEffect* (*) (HostCallback host);

constexpr int32_t magic = 0x56737450;            // "VstP"
constexpr int32_t canReplacing = 1 << 4;
constexpr int32_t isSynth = 1 << 8;
constexpr int32_t versionNumber = 2400;

// Dispatcher opcodes (effect side).
enum Opcode : int32_t
{
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    effGetProgramNameIndexed = 29,
    effGetPlugCategory = 35,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effGetVstVersion = 58,
};

// Host callback opcodes.
enum HostOpcode : int32_t
{
    audioMasterVersion = 1,
    audioMasterUpdateDisplay = 42,
};

constexpr int32_t categorySynth = 2;

struct AEffect
{
    int32_t magic;
    Dispatcher dispatcher;
    Process process;                 // the old accumulating callback, unused
    SetParameter setParameter;
    GetParameter getParameter;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;
    intptr_t reserved1;
    intptr_t reserved2;
    int32_t initialDelay;
    int32_t realQualities;
    int32_t offQualities;
    float ioRatio;
    void* object;
    void* user;
    int32_t uniqueID;
    int32_t version;
    Process processReplacing;
    ProcessDouble processDoubleReplacing;
    char future[56];
};

// The same record with pointers of a chosen width, so both layouts are checked on every build.
template <typename Pointer>
struct EffectLayout
{
    int32_t magic;
    Pointer dispatcher, process, setParameter, getParameter;
    int32_t numPrograms, numParams, numInputs, numOutputs, flags;
    Pointer reserved1, reserved2;
    int32_t initialDelay, realQualities, offQualities;
    float ioRatio;
    Pointer object, user;
    int32_t uniqueID, version;
    Pointer processReplacing, processDoubleReplacing;
    char future[56];
};

// ARM EABI and x86-64 both align a pointer to its own size.
struct alignas (4) Pointer32 { uint32_t bits; };
struct alignas (8) Pointer64 { uint64_t bits; };

using Layout32 = EffectLayout<Pointer32>;
using Layout64 = EffectLayout<Pointer64>;

static_assert (offsetof (Layout32, dispatcher) == 4 && offsetof (Layout64, dispatcher) == 8);
static_assert (offsetof (Layout32, getParameter) == 16 && offsetof (Layout64, getParameter) == 32);
static_assert (offsetof (Layout32, numPrograms) == 20 && offsetof (Layout64, numPrograms) == 40);
static_assert (offsetof (Layout32, flags) == 36 && offsetof (Layout64, flags) == 56);
static_assert (offsetof (Layout32, reserved1) == 40 && offsetof (Layout64, reserved1) == 64);
static_assert (offsetof (Layout32, initialDelay) == 48 && offsetof (Layout64, initialDelay) == 80);
static_assert (offsetof (Layout32, ioRatio) == 60 && offsetof (Layout64, ioRatio) == 92);
static_assert (offsetof (Layout32, object) == 64 && offsetof (Layout64, object) == 96);
static_assert (offsetof (Layout32, uniqueID) == 72 && offsetof (Layout64, uniqueID) == 112);
static_assert (offsetof (Layout32, processReplacing) == 80 && offsetof (Layout64, processReplacing) == 120);
static_assert (offsetof (Layout32, future) == 88 && offsetof (Layout64, future) == 136);
static_assert (sizeof (Layout32) == 144 && sizeof (Layout64) == 192);

using NativeLayout = EffectLayout<std::conditional_t<sizeof (void*) == 4, Pointer32, Pointer64>>;
static_assert (sizeof (AEffect) == sizeof (NativeLayout));
static_assert (offsetof (AEffect, object) == offsetof (NativeLayout, object));
static_assert (offsetof (AEffect, uniqueID) == offsetof (NativeLayout, uniqueID));
static_assert (offsetof (AEffect, processReplacing) == offsetof (NativeLayout, processReplacing));
static_assert (offsetof (AEffect, future) == offsetof (NativeLayout, future));
} // namespace vst2
