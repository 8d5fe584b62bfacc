// Drum kits: the drum catalog and the store-state file, the drum browser pages, the audition
// player and the downloads. This folder (drums/) may call client/, install/ (drives, safe entry
// names) and library/ (the library folder's name). The audition player is the only code the
// audio thread runs.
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
    juce::String id;       // the kit or sound a kits or sounds row stands for, else empty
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
    juce::String selected;                       // id of the chosen kit, followed across refreshes; empty for none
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

// Starts a decoded preview unless `cancel` (when given) is raised; nothing changes when decoding
// throws. The check and the start are one step under the player's lock, so a stop that raises
// the flag and then stops the player can never be followed by this preview starting.
void load (DrumAudition& audio, const juce::MemoryBlock& bytes, const std::atomic<bool>* cancel = nullptr);

// Cuts playback at once and releases the samples.
void stop (DrumAudition& audio);

// Fills up to `frames` samples of both outputs on the audio thread: try-lock, no allocation.
void render (DrumAudition& audio, float** outputs, int32_t frames);
} // namespace kvostore

namespace kvostore
{
// Runs one drum command on the worker.
void handleDrums (Store& store, int action);

// A row name on two display lines: the first at most 23 bytes, broken at a late space.
struct NameLines
{
    juce::String first;    // the first line
    juce::String second;   // the rest, leading white space removed, at most 23 characters
};
NameLines splitName (const juce::String& name);

// Publishes the drum browser's page into the parameter bank.
void showDrums (Store& store);

// The drum part of the worker's idle pass: scroll bar, wheel and the deferred preview.
void idleDrums (Store& store, double& wheelAuditionAt);
} // namespace kvostore

namespace kvostore
{
// The kits of a catalog document ("schema" 1), in document order; throws on the first broken rule.
std::vector<DrumKit> parseDrumKits (const juce::var& document);

// "/drum-kits/" + kit id + "/" + rest; throws "Invalid drum kit ID" for a malformed id.
juce::String drumEndpoint (const juce::String& kitId, const juce::String& rest);

// True when a name may be used as a file or folder name on any MPC drive.
bool drumFilename (const juce::String& name);

// True for a name the store or its transaction scripts treat as their own on a drive: a leading
// "." (stages, markers, the store's state) or, case-blind and without trailing dots, "VST2
// Plugins", "Synths" or the ROM player's library folder. Downloads never land under one.
bool reservedDrumName (const juce::String& name);

// True when a component of the folder's path below the drive root is reserved ("VST2 Plugins/Kits",
// "synths./808"): a kit saved there could become a plugin the host loads as root.
bool reservedDrumFolder (const juce::File& root, const juce::File& folder);

// Fetches, checks and installs the drum catalog, then restores the remembered download folder.
void loadDrumCatalog (Store& store);

// True for a writable folder on a mounted drive that resolves to itself, below no reserved name.
bool verifiedDrumFolder (const juce::File& folder);

// The file holding a state text, in ".kvo-store-state" under "/data" or the store's own drive.
juce::File storeStateFile (const Store& store, const juce::String& key);

// The trimmed state text; empty for a missing, linked, special or oversized file. Never throws.
juce::String readStoreState (const juce::File& file);

// Replaces the state text atomically (exclusive temporary file, one write, rename).
void saveStoreState (const juce::File& file, const juce::String& text);

// Fetches a sound's preview and starts it; a wheel preview overtaken by a new turn is dropped.
void auditionDrum (DrumBrowser& drums, const DrumKit& kit, const DrumSound& sound, bool wheel);

// Opens the folder chooser on the drive list.
void kitBrowseDestination (DrumBrowser& drums);

// Serialises the choice of a free name and the final move of drum downloads across instances.
extern std::mutex publishLock;

// Saves the whole kit (sound null) or one sound into the download folder under a free name.
void downloadDrums (DrumBrowser& drums, const DrumKit& kit, const DrumSound* sound);

// Downloads the kit's file at `path` into target, at most `limit` bytes.
void fetchDrumFile (DrumBrowser& drums, const DrumKit& kit, const juce::String& path, const juce::File& target,
                    uint64_t limit);

// Checks the kit archive and writes its files below output, polling cancel.
void unpackDrumKit (const juce::File& compressed, const juce::File& output, const std::atomic<bool>& cancel);

// Moves a file or folder to `to` only if nothing has that name: renameat2 without replacing,
// else a second link, else an exclusive placeholder moved onto. 0, or the error (EEXIST: taken).
int moveWithoutReplacing (const juce::File& from, const juce::File& to);

// The first name of base + suffix that is free in folder ("Kit", "Kit2", "Kit 808_2", "Drums (3)").
juce::String firstFreeName (const juce::File& folder, const juce::String& base, const juce::String& suffix);
} // namespace kvostore
