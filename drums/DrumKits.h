// Drum kits: the drum catalog and the store-state file, the drum browser pages, the audition
// player and the downloads. This folder (drums/) may call client/ and install/ (drives, safe
// entry names). The audition player is the only code the audio thread runs.
#pragma once

#include "../plugin/StoreLayout.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kvostore
{
struct Store;

// One sound of a kit.
struct DrumSound
{
    juce::String id;          // unique within its kit
    juce::String name;        // display name, also the preferred file name
    juce::String group;       // levels joined by " / "; the browser shows the last
    juce::String extension;   // "wav" or "mp3"
};

// One kit of the drum catalog.
struct DrumKit
{
    juce::String id;                  // unique within the catalog
    juce::String name;                // display name, also the preferred folder name
    juce::String genre;               // one of the four genre slugs
    std::vector<DrumSound> sounds;    // in document order, never empty
};

enum class KitPage : int
{
    genres = 0,
    kits = 1,
    groups = 2,
    sounds = 3,
    drives = 4,
    folders = 5
};

// One row of the current drum list, rebuilt by every page publish.
struct KitRow
{
    juce::String name;     // shown on two lines
    juce::String detail;   // the detail line
    int32_t index = -1;    // kit or sound position on the kits and sounds pages, else -1
    juce::File folder;     // the folder a drives or folders row stands for
    juce::String group;    // the full group a groups row selects; empty for all sounds
};

// The preview player shared by the worker and the audio thread.
struct DrumAudition
{
    std::mutex lock;                          // guards pcm, rate and position
    juce::MemoryBlock pcm;                    // mono signed 16-bit samples
    std::atomic<bool> active { false };       // playback is running
    std::atomic<int32_t> hostRate { 44100 };  // the host's sample rate in Hz
    int32_t rate = 44100;                     // the preview's sample rate in Hz
    double position = 0.0;                    // read position in preview frames
};

struct DrumBrowser
{
    KitPage page = KitPage::genres;              // page shown
    KitPage returnTo = KitPage::genres;          // page to return to from the folder chooser
    int32_t position = 0;                        // first visible row
    int32_t selected = -1;                       // catalog position of the chosen kit
    int32_t cursor = 0;                          // highlighted row
    juce::String genre;                          // chosen genre slug
    juce::String group;                          // chosen group; empty for all sounds
    juce::String message { "Choose a genre" };   // status message of the browser
    juce::File destination;                      // chosen download folder
    juce::File root;                             // drive opened in the folder chooser
    juce::File browsing;                         // folder shown on the folders page
    bool loaded = false;                         // a catalog has been loaded
    std::vector<DrumKit> catalog;                // the drum catalog
    std::vector<KitRow> rows;                    // current rows
    DrumAudition audio;                          // preview player
    std::atomic<bool> cancelled { false };       // stop request for the running drum command
    std::atomic<bool> busy { false };            // a drum command is running
    WheelInput wheel;                            // turns of the drum wheel
    std::atomic<float> scrollRequest { -1.0f };  // pending scroll-bar position; negative: none
};

// Decodes a preview WAV into mono 16-bit samples and reports its sample rate.
juce::MemoryBlock parseDrumWave (const juce::MemoryBlock& bytes, int32_t& rate);

// Starts a decoded preview; nothing changes when decoding throws.
void load (DrumAudition& audio, const juce::MemoryBlock& bytes);

// Cuts playback at once and releases the samples.
void stop (DrumAudition& audio);

// Fills up to `frames` samples of both outputs on the audio thread: try-lock, no allocation.
void render (DrumAudition& audio, float** outputs, int32_t frames);
} // namespace kvostore

namespace kvostore
{
// Runs one drum command on the worker.
void handleDrums (Store& store, int action);

// Publishes the drum browser's page into the parameter bank.
void showDrums (Store& store);

// The drum part of the worker's idle pass: scroll bar, wheel and the deferred preview.
void idleDrums (Store& store, double& wheelAuditionAt);
} // namespace kvostore
