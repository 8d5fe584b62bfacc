// Listing a drive before and after an operation, so a test can name every path it left behind.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace kvotest
{
// Every path below root, folders marked with a trailing "/", sorted; links are not followed.
inline juce::StringArray listTree (const juce::File& root)
{
    juce::StringArray paths;
    for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
        paths.add (entry.getFile().getRelativePathFrom (root) + (entry.isDirectory() ? "/" : ""));
    paths.sort (false);
    return paths;
}

// The paths of `after` that `before` lacks ("+ ") and those it lost ("- "), one a line.
inline std::string treeChanges (const juce::StringArray& before, const juce::StringArray& after)
{
    std::string changes;
    for (const auto& path : after)
        if (! before.contains (path))
            changes += "+ " + path.toStdString() + "\n";
    for (const auto& path : before)
        if (! after.contains (path))
            changes += "- " + path.toStdString() + "\n";
    return changes;
}
} // namespace kvotest
