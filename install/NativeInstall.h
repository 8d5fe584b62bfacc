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
