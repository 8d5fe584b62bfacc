// The ROM player with its factory library, end to end on the simulated MPC: the player from its
// updates service, the library in 32 signed segments, both moved in by the real apply script.
// Each case lists the drives before and after: before Apply only the stage may appear, a refusal
// leaves the drives as they were, and after every success the library is whole and marked.
#include "tests/e2e/install_mpc.h"
#include "tests/library/library_fixtures.h"
#include "library/SampleLibrary.h"

#include <sys/stat.h>

namespace
{
using namespace kvotest;

const juce::File nvme ("/nvme");
const juce::File emptyStick ("/media/EMPTY");
const juce::File smallStick ("/media/SMALL");
const juce::File player ("/media/EMPTY/VST2 Plugins/KVO - VST - KVO Tavorin");
const juce::File library ("/media/EMPTY/KVO_Tavorin_Library");
// The library as the maker publishes it: version 7 in 32 segments, or as `make` says.
juce::var libraryEntry (const juce::String& version, const juce::var& make = kvostore::object ({}))
{
    return kvostore::object ({ { "make", make }, { "version", version }, { "parts", 32 } });
}

juce::File tree()
{
    return juce::File (std::getenv ("KVO_TAVORIN_TREE"));
}

// The current-release document of the player service, as the test moves it on.
void offerPlayer (const juce::String& version)
{
    const juce::var current = kvostore::object ({ { "schema", 1 }, { "product", "tavorin" }, { "arch", "armv7" }, { "version", version } });
    ASSERT_TRUE (tree().getChildFile ("v1/tavorin/armv7/current").replaceWithText (juce::JSON::toString (current, true)));
}

// The envelope kvo-publish signs for the payload, as the maker would.
juce::var signedEnvelope (const juce::var& payload)
{
    const juce::File work (std::getenv ("KVO_SANDBOX_WORK"));
    work.getChildFile ("payload.json").replaceWithText (juce::JSON::toString (payload, true));
    EXPECT_EQ (publish ({ "sign", work.getChildFile ("payload.json").getFullPathName(), work.getChildFile ("envelope.json").getFullPathName() }), "");
    return juce::JSON::parse (work.getChildFile ("envelope.json").loadFileAsString());
}

juce::var libraryDocument()
{
    return juce::JSON::parse (tree().getChildFile ("v1/tavorin/library/current").loadFileAsString());
}

std::string oneLine (const juce::var& json)
{
    return juce::JSON::toString (json, true).toStdString();
}

// The library folder's identity, to show it was kept in place rather than replaced.
ino_t libraryInode()
{
    struct stat info {};
    EXPECT_EQ (::stat (library.getFullPathName().toRawUTF8(), &info), 0);
    return info.st_ino;
}

std::vector<std::string> playerSite (const Scratch& scratch, const juce::Array<juce::var>& players)
{
    const juce::var description = kvostore::object ({
        { "catalog", juce::Array<juce::var> { entry ("tavorin"), entry ("velbo") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "tavorin", kvostore::object ({ { "version", "2.0.0" } }) },
        { "packages", players },
        { "library", libraryEntry ("7") },
    });
    std::vector<std::string> lines = siteLines (scratch, description);
    setenv ("KVO_TAVORIN_TREE", scratch.folder.getChildFile ("tree").getFullPathName().toRawUTF8(), 1);
    return lines;
}
} // namespace

TEST (TavorinOnMpc, PlayerWithItsLibrary)
{
    Scratch scratch;
    std::vector<std::string> lines =
        playerSite (scratch, { playerPackage (scratch.folder, "2.0.0"), playerPackage (scratch.folder, "2.1.0") });
    lines.insert (lines.end(), { "drive /nvme", "drive /media/EMPTY", "store /nvme", "data", "systemd-run start" });
    KVO_RUN_IN_SANDBOX (lines, "TavorinInside.*");
}

// A fresh install onto a drive with nothing on it; one library segment fails once and is fetched
// again on its own.
TEST (TavorinInside, FreshInstallWithItsLibrary)
{
    KVO_INSIDE_SANDBOX_ONLY();
    setRules ("/v1/tavorin/library/7/07.bin first 1 status 503");
    StoreOnMpc store;
    store.refreshCatalog (installable);
    EXPECT_EQ (store.text (selectedLabel), "Title tavorin");
    const juce::StringArray before = listTree (emptyStick);

    store.chooseDrive (prepare, "EMPTY", installable);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    EXPECT_EQ (requestsFor ("/v1/tavorin/library/7/07.bin"), 2);
    EXPECT_EQ (requestsFor ("/v1/tavorin/library/7/31.bin"), 1);
    for (const auto& path : listTree (emptyStick))
        EXPECT_TRUE (before.contains (path) || path.startsWith (".kvo-store-") || path == "VST2 Plugins/") << path;
    const auto stage = preparedStages (emptyStick)[0];
    EXPECT_FALSE (stage.getChildFile ("library.zip").exists());
    EXPECT_FALSE (stage.getChildFile ("segment.bin").exists());
    EXPECT_TRUE (kvostore::libraryComplete (stage.getChildFile ("library")));
    EXPECT_EQ (stage.getChildFile ("player/tavorin-library-path.txt").loadFileAsString(), library.getFullPathName() + "\n");
    const juce::String checksums = store.stagedChecksums (emptyStick);
    const juce::String libraryChecksums = stagedLibraryChecksums (emptyStick);

    store.press (apply);
    store.expectStatusText ("Installed version 2.0.0. Restarting MPC.");
    // Without the MPC's restart the page stays as it was until the next refresh.
    store.waitIdle (installable);
    expectWholeRelease (player, checksums, playerUid, "2.0.0");
    expectWholeLibrary (library, libraryChecksums, "7");
    ASSERT_TRUE (transactionsEnded());
    EXPECT_EQ (withoutFinishedStages (listTree (emptyStick)).joinIntoString (" ").contains (".kvo-store-"), false);
    setRules ("");
}

// Builds on the install above: a repair and an update replace only the player and keep the
// library in place, a player already current is left alone, and a downgrade is refused.
TEST (TavorinInside, InstalledPlayerKeepsItsLibrary)
{
    KVO_INSIDE_SANDBOX_ONLY();
    ASSERT_TRUE (library.isDirectory()) << "needs the fresh install";
    const ino_t kept = libraryInode();
    const juce::StringArray libraryBefore = listTree (library);
    StoreOnMpc store;
    store.refreshCatalog (current);
    {
        SCOPED_TRACE ("repair");
        store.chooseDrive (reinstall, "Current EMPTY", current);
        store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
        store.waitIdle (applyRestart);
        const auto stage = preparedStages (emptyStick)[0];
        EXPECT_FALSE (stage.getChildFile ("library").exists()) << "the library in place is not staged again";
        EXPECT_TRUE (stage.getChildFile ("previous-player-checksums").existsAsFile());
        const juce::String checksums = store.stagedChecksums (emptyStick);
        EXPECT_TRUE (checksums.contains ("  tavorin-library-path.txt\n"));
        store.press (apply);
        store.expectStatusText ("Reinstalled version 2.0.0. Restarting MPC.");
        store.waitIdle (current);
        expectWholeRelease (player, checksums, playerUid, "2.0.0");
    }
    {
        // The service withdrew the update the page showed: nothing is downloaded or staged.
        SCOPED_TRACE ("up to date");
        offerPlayer ("2.1.0");
        store.refreshCatalog (update);
        offerPlayer ("2.0.0");
        const juce::StringArray before = listTree (emptyStick);
        store.chooseDrive (updatePlugin, "Current EMPTY", update);
        store.expectStatusText ("Tavorin is ready. Open it from External VST Plugins.");
        store.expectLabel (installedLabel, "Up to date 2.0.0");
        store.waitIdle (current);
        EXPECT_EQ (requestsFor ("/v1/tavorin/armv7/2.0.0.zip"), 2) << "the install and the repair only";
        expectUnchanged (before, emptyStick);
    }
    {
        // The player as another installer leaves it, without the store's marker and file list: its
        // own files are known by its signed record, so none of them is kept as the user's.
        SCOPED_TRACE ("update of a player installed by other means");
        ASSERT_TRUE (player.getChildFile (".kvo-managed").deleteFile() && player.getChildFile (".kvo-files").deleteFile());
        offerPlayer ("2.1.0");
        store.refreshCatalog (update);
        store.chooseDrive (updatePlugin, "Current EMPTY", update);
        store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
        store.waitIdle (applyRestart);
        const juce::String checksums = store.stagedChecksums (emptyStick);
        store.press (apply);
        store.expectStatusText ("Updated to version 2.1.0. Restarting MPC.");
        store.waitIdle (update);
        expectWholeRelease (player, checksums, playerUid, "2.1.0");
    }
    {
        SCOPED_TRACE ("downgrade");
        offerPlayer ("1.9.0");
        store.press (refresh);
        store.expectLabel (statusLabel, "Store catalog refreshed");
        const juce::StringArray before = listTree (emptyStick);
        store.press (reinstall);
        store.expectValue (driveNotice, 1.0f);
        const int row = store.driveRow ("Current EMPTY");
        ASSERT_LT (row, driveRows);
        store.press (chooseDrive0 + row);
        store.expectStatusText ("Tavorin downgrade refused");
        ASSERT_TRUE (transactionsEnded());
        expectUnchanged (before, emptyStick);
        offerPlayer ("2.1.0");
    }
    EXPECT_EQ (libraryInode(), kept);
    EXPECT_EQ (listTree (library), libraryBefore);
    EXPECT_TRUE (kvostore::libraryComplete (library));
}

TEST (TavorinOnMpc, RefusedLibraries)
{
    Scratch scratch;
    std::vector<std::string> lines = playerSite (scratch, { playerPackage (scratch.folder, "2.0.0") });
    // Two more libraries the maker would never publish, moved into the served tree by the cases.
    for (const auto& [name, make] : { std::pair<const char*, juce::var> { "8", kvostore::object ({ { "add", "notes.txt" } }) },
                                      std::pair<const char*, juce::var> { "9", kvostore::object ({ { "omit", "va-harmonics.bin" } }) } })
    {
        const juce::File site = scratch.folder.getChildFile (juce::String ("library-") + name + ".json");
        site.replaceWithText (juce::JSON::toString (kvostore::object ({ { "library", libraryEntry (name, make) } })));
        ASSERT_EQ (publish ({ "site", site.getFullPathName(), scratch.folder.getChildFile (juce::String ("tree-") + name).getFullPathName() }), "");
    }
    lines.insert (lines.end(), { "drive /nvme", "drive /media/EMPTY", "drive /media/SMALL size=100", "store /nvme", "data", "systemd-run start" });
    KVO_RUN_IN_SANDBOX (lines, "TavorinRefusalsInside.*");
}

// Each case starts a fresh install that the library refuses: it ends with its message, the
// drives as they were and the worker free for the next one.
TEST (TavorinRefusalsInside, EachEndsWithItsMessageAndNothingWritten)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::var document = libraryDocument();
    const juce::var payload = document["payload"];
    const auto partSize = [&] (int i) { return payload["parts"][i]["size"].toString(); };
    const auto signedLike = [&] (const juce::String& member, const juce::var& value)
    {
        juce::var forged = juce::JSON::parse (juce::JSON::toString (payload));
        forged.getDynamicObject()->setProperty (member, value);
        return signedEnvelope (forged);
    };
    juce::var wrongSignature = juce::JSON::parse (juce::JSON::toString (document));
    wrongSignature.getDynamicObject()->setProperty ("signature", signedLike ("version", "70")["signature"]);
    const juce::var part = kvostore::object ({ { "size", 60000000 }, { "sha256", juce::String::repeatedString ("a", 64) } });
    const juce::var tooLarge = signedLike ("parts", juce::Array<juce::var> { part, part });
    const auto serve = [] (const juce::String& version)
    {
        const juce::File from = tree().getSiblingFile ("tree-" + version).getChildFile ("v1/tavorin/library");
        from.getChildFile (version).copyDirectoryTo (tree().getChildFile ("v1/tavorin/library/" + version));
        from.getChildFile ("current").copyFileTo (tree().getChildFile ("v1/tavorin/library/current"));
    };
    const juce::String served = tree().getChildFile ("v1/tavorin/library/current").loadFileAsString();
    const auto restore = [&] { tree().getChildFile ("v1/tavorin/library/current").replaceWithText (served); };

    struct Case
    {
        const char* name;
        juce::String rules;
        std::function<void()> make, undo;
        const char* row;
        const char* message;
    };
    const auto nothing = [] {};
    const Case cases[] = {
        { "a segment one byte short every time", "/v1/tavorin/library/7/05.bin size " + juce::String (partSize (5).getLargeIntValue() - 1),
          nothing, nothing, "EMPTY", "Incomplete release segment" },
        { "a segment whose checksum never matches",
          "/v1/tavorin/library/7/06.bin status 200 x\n/v1/tavorin/library/7/06.bin size " + partSize (6), nothing, nothing, "EMPTY",
          "Incomplete release segment" },
        { "the library document forged", "/v1/tavorin/library/current status 200 " + oneLine (wrongSignature), nothing, nothing,
          "EMPTY", "Publisher signature failed" },
        { "a library document for another product",
          "/v1/tavorin/library/current status 200 " + oneLine (signedLike ("product", "KVO Velbo")), nothing, nothing, "EMPTY",
          "Signed release identity mismatch" },
        { "a library document with another purpose",
          "/v1/tavorin/library/current status 200 " + oneLine (signedLike ("purpose", "player-integrity")), nothing, nothing, "EMPTY",
          "Signed release identity mismatch" },
        { "not enough space for the library", "/v1/tavorin/library/current status 200 " + oneLine (tooLarge), nothing, nothing, "SMALL",
          "Not enough space to download" },
        { "the library destination taken by a file", "", [] { library.replaceWithText ("mine"); }, [] { library.deleteFile(); },
          "EMPTY", "Tavorin library destination is in use" },
        { "the library destination taken by a link", "", [] { kvotest::link (nvme, library); }, [] { library.deleteFile(); }, "EMPTY",
          "Tavorin library destination is in use" },
        // A folder of the library's name without its mark is not a library: it is refused before the
        // library is downloaded, not by the transaction afterwards.
        { "the library destination taken by a bare folder", "", [] { library.getChildFile ("mine.txt").create(); },
          [] { library.deleteRecursively(); }, "EMPTY", "Tavorin library destination is in use" },
        { "an archive entry the library does not name", "", [&] { serve ("8"); }, restore, "EMPTY", "Unsafe Tavorin library file" },
        { "a signed library incomplete after extraction", "", [&] { serve ("9"); }, restore, "EMPTY",
          "Tavorin factory library is incomplete" },
    };
    StoreOnMpc store;
    store.refreshCatalog (installable);
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        setRules (c.rules);
        c.make();
        const juce::File drive = juce::String (c.row) == "SMALL" ? smallStick : emptyStick;
        const juce::StringArray before = listTree (drive);
        const juce::StringArray nvmeBefore = listTree (nvme);
        store.chooseDrive (prepare, c.row, installable);
        store.expectStatusText (c.message);
        store.waitIdle (installable);
        expectUnchanged (before, drive);
        expectUnchanged (nvmeBefore, nvme);
        c.undo();
    }
    setRules ("");
}

TEST (TavorinRefusalsInside, CancelWhileTheLibraryDownloads)
{
    KVO_INSIDE_SANDBOX_ONLY();
    setRules ("/v1/tavorin/library/7/03.bin stall 1000");
    StoreOnMpc store;
    store.refreshCatalog (installable);
    const juce::StringArray before = listTree (emptyStick);
    store.chooseDrive (prepare, "EMPTY", installable);
    store.expectStatusText ("Downloading part 4 of 32");
    store.pressNow (cancel);
    store.expectValue (installProgress, 0.0f);
    store.expectStatusText ("Cancelled");
    store.waitIdle (installable);
    expectUnchanged (before, emptyStick);
    setRules ("");
}
