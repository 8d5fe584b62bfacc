// Installation, update and removal: drives and install folders, the drive picker, signed
// documents and packages, verification, preparation, root transactions, uninstall, the store's
// self-update and the version texts. This folder (install/) may call client/ and catalog/.
#pragma once

#include "../catalog/StoreCatalog.h"

#include <juce_core/juce_core.h>

namespace kvostore
{
struct Store;

// One row of the drive picker.
struct InstallDrive
{
    juce::File folder;      // drive root
    juce::String issue;     // empty when the drive can be chosen, else the reason shown
    bool current = false;   // this root holds the product's existing install
};

// The planned uninstall.
struct Removal
{
    const Product* product = nullptr;   // what is removed; null when nothing is planned
    juce::File target;                  // the product's install folder
    juce::File library;                 // sample library removed with it; empty keeps it
    juce::StringArray checksums;        // "sha256  relative/name" per installed file
};

// Drops a prepared release and, unless a transaction owns it, its stage folder. Never throws.
void discard (Store& store);
} // namespace kvostore

namespace kvostore
{
// The architecture this build names in every request, manifest check and identity record.
juce::String storeArch();

// Three dot-separated fields of 1 to 6 decimal digits each; leading zeros allowed.
bool validVersion (const juce::String& text);

// The candidate is strictly newer, comparing the fields numerically (a missing field reads as
// 0). Callers check both texts with validVersion first.
bool versionIsNewer (const juce::String& candidate, const juce::String& installed);

// A document member read as an integer ("schema" and the like): numbers truncate toward zero
// (0 beyond the 64-bit range), texts read their leading sign and digits, anything else reads 0.
int64_t jsonInteger (const juce::var& value);
} // namespace kvostore
