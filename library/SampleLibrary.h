// The ROM player's sample library: where the library folder lives and what a complete one
// holds, its staging from signed segments beside the player, and the player's current-version
// query. This folder (library/) may call client/, catalog/ and install/.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace kvostore
{
inline constexpr const char* tavorinLibraryName = "KVO_Tavorin_Library";             // below a drive root
inline constexpr const char* tavorinLibraryMarker = ".kvo-tavorin-library";          // inside a library folder
inline constexpr const char* tavorinLibraryPreference = "tavorin-library-path.txt";  // inside the player's folder
#ifndef KVO_TAVORIN_ROM_BYTES
#define KVO_TAVORIN_ROM_BYTES 134217728
#endif
inline constexpr int64_t tavorinRomBytes = KVO_TAVORIN_ROM_BYTES;                    // "ROM-decoded.bin", exactly

// The files every library holds, regular and not empty.
extern const char* const requiredLibraryFiles[17];

// An installed player as inspected before it is updated, repaired or removed.
struct ExistingTavorin
{
    juce::String version;           // from its "plugin.json"
    juce::StringArray checksums;    // "sha256  name" of its player files, in a fixed order
    juce::StringArray signedFiles;  // "sha256  name" of the other files its signed record lists, found unchanged
};

// The folder holds every required file, a ROM of the exact size and the factory chunks its count
// names. Reads sizes only. Never throws.
bool libraryComplete (const juce::File& folder);

// An archive entry name a library archive may hold: a required file, a numbered factory chunk or
// a plainly named expansion bank. Never throws.
bool allowedLibraryFile (const juce::String& name);

// The library folder of the player in `target`. With `existing`, the player's preference file
// must lead to a present, complete, marked library; without, a marked library on any drive is
// used, or else a new one goes onto the player's drive. Throws "Tavorin library path missing",
// "Tavorin library path invalid", "Existing Tavorin library is incomplete", "Multiple Tavorin
// libraries are present", "Existing Tavorin library is unavailable".
juce::File tavorinLibraryFor (const juce::File& target, bool existing);

// Checks an installed player against its signed integrity record. With `repairPlayer`, a missing
// or changed binary is tolerated. The record's other files that are in place unchanged are the
// player's own too, so that however it was installed none of them is taken for the user's. Throws "Tavorin folder is not safe to update", "Existing
// Tavorin manifest is unavailable", "Existing Tavorin files failed verification", "Existing
// Tavorin has the wrong architecture" and the errors of verifySigned.
ExistingTavorin inspectTavorin (const juce::File& target, const juce::String& arch, bool repairPlayer);

// What a library archive may hold and how its signed segments are fetched.
inline constexpr int libraryPartCount = 32;                  // most segments of a library
inline constexpr int64_t libraryPartLimit = 67108864;        // largest library segment
inline constexpr int libraryEntryLimit = 12000;              // most entries of a library archive
inline constexpr int64_t libraryBytesLimit = 2147483648LL;   // largest sum of a library's entry sizes
inline constexpr int64_t libraryMargin = 33554432;           // kept free beyond an unpacked library
inline constexpr int64_t playerPackageLimit = 67108864;      // largest player release archive

// Downloads the player's release archive of `version` for `arch` into `archive`; release
// preparation verifies and extracts it like any release. Transport errors pass through.
void downloadTavorinPlayer (const juce::String& arch, const juce::String& version, const juce::File& archive,
                            const std::atomic<bool>& cancel);

// Downloads the current library named by its signed document, in checksummed segments, into
// `stage`: "library" ends up complete and marked, "library-checksums" lists every file of it,
// and the reassembled archive is gone. Failures leave partial files for the stage's discard.
void stageTavorinLibrary (const juce::File& stage, const std::atomic<bool>& cancel,
                          const std::function<void (const juce::String&)>& status);

// Checks every entry of a library archive against the library's name and size rules, then
// extracts it into the empty folder `library` and proves it complete. Returns the checksum line
// of each extracted file, in archive order.
juce::StringArray extractTavorinLibrary (const juce::File& archive, const juce::File& library,
                                         const std::atomic<bool>& cancel);

// The player's current version for an architecture, from the updates service. Throws
// "Invalid Tavorin version response" when the answer breaks the document rules; transport
// errors pass through.
juce::String latestTavorinVersion (const juce::String& arch, const std::atomic<bool>& cancel);

// The version a current-release document names for arch, checked as latestTavorinVersion does.
juce::String tavorinVersionFrom (const juce::var& document, const juce::String& arch);
} // namespace kvostore
