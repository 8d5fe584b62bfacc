// Installs on the simulated MPC: the store as shipped on the NVMe drive with its own marker, the
// real apply script started through the systemd-run stand-in, and what a test needs to watch a
// drive before and after. Every press waits first for a state that admits it: the action state
// reads 0 while the worker is busy, so the expected non-zero action means the worker is idle.
#pragma once

#include "tests/DriveTree.h"
#include "tests/e2e/drums_mpc.h"
#include "client/StoreClient.h"
#include "library/SampleLibrary.h"

#include <cstdlib>

namespace kvotest
{
inline const juce::File installedStore ("/nvme/VST2 Plugins/KVO - VST - Benchbazaar");

// A plugin folder as its maker ships it: a 32-bit ARM module header, discovery metadata and a note.
inline void writeReleaseFolder (const juce::File& folder, const juce::String& directory, const juce::String& module,
                                const juce::String& uid, const juce::String& version, bool instrument = true)
{
    std::string elf (64, '\0');
    elf.replace (0, 4, "\x7f" "ELF");
    elf[4] = 1;
    elf[5] = 1;
    elf[6] = 1;
    elf[16] = 3;
    elf[18] = 40;
    folder.getChildFile ("Plugin Skins").createDirectory();
    folder.getChildFile (module).replaceWithData (elf.data(), elf.size());
    folder.getChildFile ("plugin-meta.xml")
        .replaceWithText ("<PLUGIN file=\"%payload-path%/" + directory + "/" + module + "\" uid=\"" + uid + "\" version=\"" + version
                          + "\" name=\"" + directory + "\" manufacturer=\"KVO\" category=\"Synth\" isInstrument=\""
                          + (instrument ? "true" : "false") + "\" numOutputs=\"2\"/>");
    folder.getChildFile ("Plugin Skins/TUI.json").replaceWithText ("{}");
    folder.getChildFile ("readme.txt").replaceWithText (directory + " " + version + "\n");
}

// A public, released catalog listing.
inline juce::var entry (const juce::String& id)
{
    return kvostore::object ({ { "id", id }, { "name", "Title " + id }, { "visibility", "public" }, { "release_status", "released" } });
}

// A release the status service offers.
inline juce::var release (const juce::String& product, const juce::String& version)
{
    return kvostore::object ({ { "product", product }, { "version", version } });
}

// A package published from a release folder.
inline juce::var package (const juce::String& product, const juce::File& folder)
{
    return kvostore::object ({ { "product", product }, { "folder", folder.getFullPathName() } });
}

inline const char* const playerUid = "51575456";

// The ROM player as its maker ships it: the module, its discovery files and a note.
inline juce::var playerPackage (const juce::File& scratch, const juce::String& version)
{
    const juce::File folder = scratch.getChildFile ("tavorin-" + version);
    writeReleaseFolder (folder, "KVO - VST - KVO Tavorin", "kvo_tavorin.so", playerUid, version);
    folder.getChildFile ("plugin.json").replaceWithText ("{\"uid\": \"0x51575456\", \"version\": \"" + version + "\", \"file32\": \"kvo_tavorin.so\"}");
    folder.getChildFile ("version.xml").replaceWithText ("<VERSION number=\"" + version + "\"/>");
    return package ("tavorin", folder);
}

// The stage folders on a drive root.
inline juce::Array<juce::File> stagesOn (const juce::File& root)
{
    return root.findChildFiles (juce::File::findDirectories, false, ".kvo-store-*");
}

// The stages holding a prepared release, as opposed to what finished transactions leave.
inline juce::Array<juce::File> preparedStages (const juce::File& root)
{
    juce::Array<juce::File> prepared;
    for (const auto& stage : stagesOn (root))
        if (stage.getChildFile ("player").isDirectory())
            prepared.add (stage);
    return prepared;
}

// Polls `done` until it holds; false once `timeoutMs` has passed without it.
template <typename Condition>
bool waitUntil (Condition done, int timeoutMs = 60000)
{
    const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        juce::Thread::sleep (20);
    }
    return true;
}

// Waits until every transaction the systemd-run stand-in started has ended: the script goes on
// after writing its result (it clears the stage and closes its journal).
inline bool transactionsEnded (int timeoutMs = 60000)
{
    const juce::File standIn (std::getenv ("SYSTEMD_RUN_STANDIN_DIR"));
    return waitUntil (
        [&standIn]
        {
            for (const auto& pidFile : standIn.findChildFiles (juce::File::findFiles, false, "*.pid"))
            {
                const juce::String stat = juce::File ("/proc/" + pidFile.loadFileAsString().trim() + "/stat").loadFileAsString();
                if (stat.isNotEmpty() && stat.fromLastOccurrenceOf (")", false, false).trim()[0] != 'Z')
                    return false;
            }
            return true;
        },
        timeoutMs);
}

// Waits until the package being downloaded to a stage on `root` has received its first bytes:
// the download phase begins before the file is opened.
inline bool downloadReceiving (const juce::File& root)
{
    return waitUntil (
        [&root]
        {
            for (const auto& stage : stagesOn (root))
                if (stage.getChildFile ("release.zip").getSize() > 0)
                    return true;
            return false;
        });
}

// What finished transactions leave of their stages (the script, its token and its result), which
// the recovery run at the start of every install clears.
inline juce::StringArray withoutFinishedStages (juce::StringArray paths)
{
    for (int i = paths.size(); --i >= 0;)
    {
        const juce::String inside = paths[i].fromFirstOccurrenceOf ("/", false, false);
        if (paths[i].startsWith (".kvo-store-") && (inside.isEmpty() || inside == "apply.sh" || inside == "stage-token" || inside == "result"))
            paths.remove (i);
    }
    return paths;
}

// A refused or cancelled operation leaves the drive as it was, but for the finished stages
// the recovery before it may have cleared.
inline void expectUnchanged (const juce::StringArray& before, const juce::File& root)
{
    EXPECT_EQ (treeChanges (withoutFinishedStages (before), withoutFinishedStages (listTree (root))), "");
}

// The store loaded from its drive, with a managed marker naming `version`. Without the sandbox's
// "restart" line the restart (a systemctl stand-in) restarts nothing, since this host session is the MPC
// software; with it, the script's restart closes this session's store and loads it again.
struct StoreOnMpc : Plugin
{
    explicit StoreOnMpc (const juce::String& version = "1.0.0")
    {
        kvohost::unload (session);
        EXPECT_TRUE (installedStore.getChildFile (".kvo-managed").replaceWithText ("51575354\n" + version + "\n", false, false, "\n"));
        EXPECT_EQ (kvohost::load (session, (installedStore.getFullPathName() + "/kvo_store.so").toStdString()), "");
    }

    std::string statusText() { return text (statusLabel) + text (statusLabel + 1) + text (statusLabel + 2); }

    // Waits for a status message, which the page cuts over three lines of 23 characters.
    void expectStatusText (const std::string& message, int timeoutMs = 60000)
    {
        const juce::String whole = juce::String::fromUTF8 (message.c_str());
        expectLabel (statusLabel, whole.substring (0, 23).toStdString(), timeoutMs);
        expectLabel (statusLabel + 1, whole.substring (23, 46).toStdString(), timeoutMs);
        expectLabel (statusLabel + 2, whole.substring (46, 69).toStdString(), timeoutMs);
    }

    // The worker is idle with `action` offered for the selection.
    void waitIdle (int action, int timeoutMs = 60000) { expectValue (actionState, static_cast<float> (action) / 6.0f, timeoutMs); }

    void refreshCatalog (int firstAction)
    {
        press (refresh);
        expectLabel (statusLabel, "Store catalog refreshed", 60000);
        waitIdle (firstAction);
    }

    void select (int slot, const std::string& name, int action)
    {
        press (slot);
        expectLabel (selectedLabel, name);
        waitIdle (action);
    }

    // The picker's row shown under `name`; driveRows when none is.
    int driveRow (const std::string& name)
    {
        int row = 0;
        while (row < driveRows && (value (driveOption0 + row) < 0.5f || text (driveName0 + row) != name))
            ++row;
        EXPECT_LT (row, driveRows) << "no drive row " << name << "\n" << kvohost::screen (session);
        return row;
    }

    // Opens the picker with an install button and chooses the row shown under `name`.
    void chooseDrive (int button, const std::string& name, int action)
    {
        press (button);
        expectValue (driveNotice, 1.0f, 60000);
        waitIdle (action);
        const int row = driveRow (name);
        ASSERT_LT (row, driveRows);
        press (chooseDrive0 + row);
        expectValue (driveNotice, 0.0f);
    }

    // Apply + Restart, and the script's result.
    void applyExpecting (const std::string& message, int action)
    {
        press (apply);
        expectStatusText (message);
        waitIdle (action);
    }

    // The prepared release's checksum list, copied before the script clears the stage.
    juce::String stagedChecksums (const juce::File& root)
    {
        const auto stages = preparedStages (root);
        EXPECT_EQ (stages.size(), 1) << kvohost::screen (session);
        return stages.isEmpty() ? juce::String() : stages[0].getChildFile ("checksums").loadFileAsString();
    }
};

// The installed folder holds exactly the listed files, the marker and the user's files named, and
// sha256sum accepts the list there.
inline void expectWholeRelease (const juce::File& target, const juce::String& checksums, const juce::String& uid,
                                const juce::String& version, const juce::StringArray& userFiles = {})
{
    const juce::File list = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("installed-checksums");
    ASSERT_TRUE (list.replaceWithText (checksums, false, false, "\n"));
    EXPECT_EQ (shell ("cd '" + target.getFullPathName().toStdString() + "' && sha256sum --quiet --strict -c '"
                      + list.getFullPathName().toStdString() + "'"),
               0);
    juce::StringArray listed;
    for (const auto& line : juce::StringArray::fromLines (checksums.trimEnd()))
        listed.add (line.fromFirstOccurrenceOf ("  ", false, false));
    listed.add (".kvo-managed");
    listed.addArray (userFiles);
    juce::StringArray files;
    for (const auto& path : listTree (target))
        if (! path.endsWith ("/"))
            files.add (path);
    listed.sort (false);
    EXPECT_EQ (files, listed);
    EXPECT_EQ (target.getChildFile (".kvo-managed").loadFileAsString(), uid + "\n" + version + "\n");
}
// Publishes the description with the packages' folders into scratch/tree, served by kvo-service
// with a rules file that starts empty, or by nginx (server "nginx"), which takes no fault rules.
inline std::vector<std::string> siteLines (const Scratch& scratch, const juce::var& description, const std::string& server = "kvo-service")
{
    const juce::File text = scratch.folder.getChildFile ("site.json");
    text.replaceWithText (juce::JSON::toString (description));
    const juce::File tree = scratch.folder.getChildFile ("tree");
    EXPECT_EQ (publish ({ "site", text.getFullPathName(), tree.getFullPathName() }), "");
    if (server != "kvo-service")
        return { "service " + tree.getFullPathName().toStdString() + " server=" + server };
    const juce::File rules = scratch.folder.getChildFile ("rules");
    rules.replaceWithText ("");
    setenv ("KVO_INSTALL_RULES", rules.getFullPathName().toRawUTF8(), 1);
    return { "service " + tree.getFullPathName().toStdString() + " rules=" + rules.getFullPathName().toStdString() };
}

// The site lines of a catalog offering only velbo 1.3.0, published from `velbo`.
inline std::vector<std::string> velboSiteLines (const Scratch& scratch, const juce::File& velbo)
{
    const juce::var description = kvostore::object ({
        { "catalog", juce::Array<juce::var> { entry ("velbo") } },
        { "releases", juce::Array<juce::var> { release ("velbo", "1.3.0") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("velbo", velbo) } },
    });
    return siteLines (scratch, description);
}

inline void setRules (const juce::String& rules)
{
    juce::File (std::getenv ("KVO_INSTALL_RULES")).replaceWithText (rules, false, false, "\n");
}

// What a finished transaction may leave of its stage: the script's own copy, its token and a result.
inline void expectOnlyScriptFilesInStages (const juce::File& root)
{
    ASSERT_TRUE (transactionsEnded());
    for (const auto& stage : stagesOn (root))
        for (const auto& path : listTree (stage))
            EXPECT_TRUE (path == "apply.sh" || path == "stage-token" || path == "result") << stage.getFullPathName() << "/" << path;
}

// Before Apply: the only change on the drive is one stage folder (and the "VST2 Plugins" folder
// a first install needs), holding no downloaded archive.
inline void expectOnlyAStage (const juce::StringArray& before, const juce::File& root)
{
    for (const auto& path : listTree (root))
        EXPECT_TRUE (before.contains (path) || path.startsWith (".kvo-store-") || path == "VST2 Plugins/")
            << "written outside the stage: " << path;
    const auto stages = preparedStages (root);
    ASSERT_EQ (stages.size(), 1);
    EXPECT_FALSE (stages[0].getChildFile ("release.zip").exists());
    EXPECT_FALSE (stages[0].getChildFile ("segment.bin").exists());
    const juce::String checksums = stages[0].getChildFile ("checksums").loadFileAsString();
    EXPECT_TRUE (checksums.endsWith ("\n"));
    EXPECT_FALSE (checksums.contains (".kvo-managed"));
}

// Chooses the drive shown as `row` with an install button and waits until the release is staged
// there and nothing else on the drive changed; returns the staged checksum list.
inline juce::String stageOn (StoreOnMpc& store, int button, const std::string& row, int action, const juce::File& root)
{
    const juce::StringArray before = listTree (root);
    store.chooseDrive (button, row, action);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    expectOnlyAStage (before, root);
    return store.stagedChecksums (root);
}

inline void refreshAndSelect (StoreOnMpc& store, int slot, const std::string& title, int action)
{
    store.press (refresh);
    store.expectLabel (statusLabel, "Store catalog refreshed");
    store.select (slot, title, action);
}

// The stage's library lists, copied before the script takes the stage.
inline juce::String stagedLibraryChecksums (const juce::File& root)
{
    const auto stages = preparedStages (root);
    EXPECT_EQ (stages.size(), 1);
    return stages.isEmpty() ? juce::String() : stages[0].getChildFile ("library-checksums").loadFileAsString();
}

// The library in place holds exactly the staged files, each as staged, and is complete and marked.
inline void expectWholeLibrary (const juce::File& library, const juce::String& checksums, const juce::String& version)
{
    const juce::File list = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("library-checksums");
    ASSERT_TRUE (list.replaceWithText (checksums, false, false, "\n"));
    EXPECT_EQ (shell ("cd '" + library.getFullPathName().toStdString() + "' && sha256sum --quiet --strict -c '"
                      + list.getFullPathName().toStdString() + "'"),
               0);
    int files = 0;
    for (const auto& path : listTree (library))
        files += path.endsWith ("/") ? 0 : 1;
    EXPECT_EQ (files, juce::StringArray::fromLines (checksums.trimEnd()).size());
    EXPECT_TRUE (kvostore::libraryComplete (library));
    EXPECT_EQ (library.getChildFile (kvostore::tavorinLibraryMarker).loadFileAsString(), "KVO Tavorin library " + version + "\n");
}
} // namespace kvotest
