// The drum browser on the simulated MPC: service trees written by kvo-publish outside, drives
// mounted inside the sandbox's private mount namespace, and the real module in kvo-host.
#pragma once

#include "tests/Tools.h"
#include "tests/client/Sandbox.h"
#include "tools/host/Host.h"
#include "plugin/StoreLayout.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kvotest
{
using namespace kvostore::layout;

// Runs kvo-publish with the words; its output on failure.
inline std::string publish (const juce::StringArray& words)
{
    juce::StringArray command = builtProgram ("kvo-publish");
    command.addArray (words);
    const ToolRun run = runTool (command);
    return run.exitCode == 0 ? std::string() : (run.exitCode < 0 ? "cannot start kvo-publish" : run.output.toStdString());
}

// A scratch folder for the outer test, removed at the end.
struct Scratch
{
    juce::File folder = juce::File::createTempFile ("kvo-drums-e2e");
    Scratch() { folder.createDirectory(); }
    ~Scratch() { folder.deleteRecursively(); }
};

// Writes the description and publishes it into folder/tree.
inline juce::File drumTree (const juce::File& folder, const juce::var& description)
{
    const juce::File text = folder.getChildFile ("drums.json");
    text.replaceWithText (juce::JSON::toString (description));
    const juce::File tree = folder.getChildFile ("tree");
    EXPECT_EQ (publish ({ "drums", text.getFullPathName(), tree.getFullPathName() }), "");
    return tree;
}

inline juce::var parse (const std::string& json)
{
    return juce::JSON::parse (juce::String::fromUTF8 (json.c_str()));
}

inline int shell (const std::string& command)
{
    return std::system (command.c_str());
}

// Drives of the simulated MPC, inside the sandbox only: bind mounts of scratch folders under
// /media (a private tmpfs), small loop-mounted ext4 images, and /data for the store state.
struct Drives
{
    juce::File work = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("drives");
    std::vector<std::string> mounted;

    Drives()
    {
        work.createDirectory();
        EXPECT_EQ (::mount ("kvo-media", "/media", "tmpfs", 0, nullptr), 0);
        mounted.push_back ("/media");
        // The state folder's home; an empty mount point on the development machine otherwise.
        ::mkdir ("/data", 0755);
        work.getChildFile ("data").createDirectory();
        bind (work.getChildFile ("data").getFullPathName().toStdString(), "/data");
    }

    ~Drives()
    {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
            ::umount2 (it->c_str(), MNT_DETACH);
    }

    void bind (const std::string& from, const std::string& to)
    {
        ASSERT_EQ (::mount (from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
        mounted.push_back (to);
    }

    // /media/NAME over a fresh folder (or over `backing`), read-only when asked.
    juce::File add (const std::string& name, bool readOnly = false, const std::string& backing = "")
    {
        const juce::File folder = backing.empty() ? work.getChildFile (juce::String (name)) : juce::File (juce::String (backing));
        folder.createDirectory();
        const std::string point = "/media/" + name;
        ::mkdir (point.c_str(), 0755);
        bind (folder.getFullPathName().toStdString(), point);
        if (readOnly)
            EXPECT_EQ (::mount (nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        return juce::File (juce::String (point));
    }

    // /media/NAME on a loop-mounted ext4 image of `megabytes`.
    juce::File loop (const std::string& name, int megabytes)
    {
        const std::string image = work.getChildFile (juce::String (name) + ".img").getFullPathName().toStdString();
        const std::string point = "/media/" + name;
        ::mkdir (point.c_str(), 0755);
        EXPECT_EQ (shell ("truncate -s " + std::to_string (megabytes) + "M '" + image + "' && mkfs.ext4 -q -F '" + image
                          + "' && mount -o loop '" + image + "' '" + point + "'"),
                   0);
        mounted.push_back (point);
        return juce::File (juce::String (point));
    }

    void unplug (const juce::File& drive)
    {
        ::umount2 (drive.getFullPathName().toRawUTF8(), MNT_DETACH);
    }
};

// How long a test waits for a state before it fails: long enough for a loaded machine running
// the ARM build under the emulator; a passing test never waits it out.
constexpr int patience = 120000;

// One loaded store in kvo-host.
struct Plugin
{
    kvohost::Session session;

    Plugin() { EXPECT_EQ (kvohost::load (session, KVO_MODULE_PATH), ""); }
    ~Plugin() { kvohost::unload (session); }

    // Presses as a person does: once the store is idle, and only counting a press the worker took.
    void press (int index)
    {
        EXPECT_TRUE (kvohost::pressAdmitted (session, index, patience))
            << "the store did not take the press of " << kvostore::layout::enumeratorName (index) << "\n"
            << kvohost::screen (session);
    }

    // A press sent whatever the store is doing, for stops and cancels while a command runs.
    void pressNow (int index) { kvohost::press (session, index); }
    std::string text (int index) { return kvohost::display (session, index); }
    float value (int index) { return kvohost::value (session, index); }

    // Waits for a label; on a miss the failure shows the whole screen.
    void expectLabel (int index, const std::string& expected, int timeoutMs = patience)
    {
        EXPECT_TRUE (kvohost::waitLabel (session, index, expected, timeoutMs))
            << kvostore::layout::enumeratorName (index) << " is \"" << text (index) << "\", not \"" << expected << "\"\n"
            << kvohost::screen (session);
    }

    // Waits for a status message, cut over the three 23-character lines as the page shows it.
    void expectStatus (const std::string& message, int timeoutMs = patience)
    {
        const juce::String text = juce::String::fromUTF8 (message.c_str());
        expectLabel (kitStatus0, text.substring (0, 23).toStdString(), timeoutMs);
        EXPECT_EQ (this->text (kitStatus1), text.substring (23, 46).toStdString());
    }

    void expectValue (int index, float expected, int timeoutMs = patience)
    {
        EXPECT_TRUE (kvohost::waitValue (session, index, expected, timeoutMs))
            << kvostore::layout::enumeratorName (index) << " is " << value (index) << ", not " << expected << "\n"
            << kvohost::screen (session);
    }

    // Chooses a download folder through the chooser: drive row, then folder rows by name.
    void chooseFolder (int driveRow, const std::vector<std::string>& folders)
    {
        press (kitChooseFolder);
        expectLabel (kitHeading, "Choose download drive");
        press (kitOpen0 + driveRow);
        expectValue (kitMode, 1.0f);
        for (const std::string& name : folders)
        {
            const std::string before = text (kitHeading);
            int row = 0;
            while (row < 5 && text (kitLabel0 + row) != name)
                ++row;
            ASSERT_LT (row, 5) << kvohost::screen (session);
            press (kitOpen0 + row);
            expectLabel (kitHeading, name);
        }
        press (kitUseFolder);
        expectStatus ("Download folder saved");
    }
};

// How many requests the service logged for the route.
inline int requestsFor (const juce::String& route)
{
    int count = 0;
    for (const auto& line : juce::StringArray::fromLines (juce::File (std::getenv ("KVO_SERVICE_LOG")).loadFileAsString()))
        count += line.isNotEmpty() && juce::JSON::parse (line)["route"].toString() == route ? 1 : 0;
    return count;
}

inline std::string dash()
{
    return "\xe2\x80\x93";
}
} // namespace kvotest
