// Installs end to end on the simulated MPC: the drive picker, release preparation from the
// delivery service, Apply + Restart through the real apply script, and the store's own update.
// Each case lists the drive before and after: before Apply nothing but the stage may appear, and
// a failure leaves the drive as it was.
#include "tests/e2e/install_mpc.h"
#include "client/StoreClient.h"

namespace
{
using namespace kvotest;

// The internal drive: every sandbox here puts the store and its data on it, and two of them also
// put velbo on it, so the update and reinstall cases target it.
const juce::File nvme ("/nvme");
// These two sticks come from the "drive /media/EMPTY" and "drive /media/SMALL size=40" lines;
// SMALL's size is what lets the drovik install on it be refused for space.
const juce::File emptyStick ("/media/EMPTY");
const juce::File smallStick ("/media/SMALL");
// The sandbox line "plugin /nvme velbo version=1.2.0" puts velbo here, and the update and
// reinstall cases check the whole release in this folder.
const juce::File velboFolder ("/nvme/VST2 Plugins/KVO - VST - KVO Velbo");

// The order fixes the slots the cases press: ferrow at firstProduct, velbo at firstProduct + 1 and
// drovik at firstProduct + 2. A refresh leaves ferrow selected, as the fresh install checks.
juce::Array<juce::var> catalog()
{
    return { entry ("ferrow"), entry ("velbo"), entry ("drovik") };
}

// Publishes velbo 1.3.0 and ferrow 1.0.0 with packages, and drovik as a release without one, then
// runs the InstallInside cases in a sandbox built from these lines. Those cases share its drives,
// so each finds what the earlier ones installed: ferrow counts as current after the fresh install,
// and velbo does after the update.
TEST (InstallOnMpc, PluginsThroughThePicker)
{
    Scratch scratch;
    const juce::File velbo = scratch.folder.getChildFile ("velbo");
    const juce::File ferrow = scratch.folder.getChildFile ("ferrow");
    writeReleaseFolder (velbo, "KVO - VST - KVO Velbo", "kvo_velbo.so", "51575642", "1.3.0");
    writeReleaseFolder (ferrow, "KVO - VST - KVO Ferrow", "kvo_ferrow.so", "51574652", "1.0.0");
    const juce::var description = kvostore::object ({
        { "catalog", catalog() },
        { "releases", juce::Array<juce::var> { release ("velbo", "1.3.0"), release ("ferrow", "1.0.0"), release ("drovik", "1.0.0") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("velbo", velbo), package ("ferrow", ferrow) } },
    });
    std::vector<std::string> lines = siteLines (scratch, description);
    // velbo 1.2.0 on the NVMe drive is older than the released 1.3.0, so it is first offered as an
    // update.
    lines.insert (lines.end(), { "drive /nvme", "drive /media/EMPTY", "drive /media/SMALL size=40", "store /nvme", "data",
                                 "systemd-run start", "plugin /nvme velbo version=1.2.0" });
    KVO_RUN_IN_SANDBOX (lines, "InstallInside.*");
}

TEST (InstallInside, FreshInstallOntoAnEmptyDrive)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    // ferrow is on no drive yet, so the first selection offers to install it.
    store.refreshCatalog (installable);
    EXPECT_EQ (store.text (selectedLabel), "Title ferrow");
    const juce::StringArray before = listTree (emptyStick);

    // EMPTY has no VST2 Plugins folder, which expectOnlyAStage lets a first install add next to
    // its stage.
    store.chooseDrive (prepare, "EMPTY", installable);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    EXPECT_EQ (store.text (driveTargetLabel), "Drive: EMPTY");
    expectOnlyAStage (before, emptyStick);
    const juce::String checksums = store.stagedChecksums (emptyStick);
    // Root acts only on a stage the store recorded on the device's own storage.
    const juce::File stage = preparedStages (emptyStick)[0];
    // The record is named after the part of the stage folder's name that follows its last dash.
    // For example, a stage ending in "-42" is recorded as /data/.kvo-store-transactions/42, and
    // the record's first line must be the stage's full path.
    const juce::File record ("/data/.kvo-store-transactions/" + stage.getFileName().fromLastOccurrenceOf ("-", false, false));
    EXPECT_EQ (record.loadFileAsString().upToFirstOccurrenceOf ("\n", true, false), stage.getFullPathName() + "\n");

    store.press (apply);
    store.expectStatusText ("Installed version 1.0.0. Restarting MPC.");
    store.waitIdle (installable);
    // The release lands under a VST2 Plugins folder on the chosen stick, not on the NVMe drive the
    // store runs from, and it carries ferrow's marker.
    expectWholeRelease (emptyStick.getChildFile ("VST2 Plugins/KVO - VST - KVO Ferrow"), checksums, "51574652", "1.0.0");
    expectOnlyScriptFilesInStages (emptyStick);
}

TEST (InstallInside, UpdateInPlace)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    // ferrow, which is selected first, now counts as current because the fresh install before this
    // case put it on EMPTY.
    store.refreshCatalog (current);
    store.select (firstProduct + 1, "Title velbo", update);
    // The picker names the drive velbo is on with a "Current" prefix; stageOn also checks that
    // nothing outside the stage changed.
    const juce::String checksums = stageOn (store, updatePlugin, "Current Internal NVMe", update, nvme);
    store.applyExpecting ("Updated to version 1.3.0. Restarting MPC.", update);
    expectWholeRelease (velboFolder, checksums, "51575642", "1.3.0");
    expectOnlyScriptFilesInStages (nvme);
}

TEST (InstallInside, ReinstallTheInstalledVersion)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.refreshCatalog (current);
    // velbo is at 1.3.0 after UpdateInPlace, so its action is current and only Reinstall can stage
    // it again.
    store.select (firstProduct + 1, "Title velbo", current);
    const juce::StringArray before = listTree (nvme);

    store.chooseDrive (reinstall, "Current Internal NVMe", current);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    expectOnlyAStage (before, nvme);
    const juce::String checksums = store.stagedChecksums (nvme);
    store.press (apply);
    store.expectStatusText ("Reinstalled version 1.3.0. Restarting MPC.");
    store.waitIdle (current);
    expectWholeRelease (velboFolder, checksums, "51575642", "1.3.0");
    expectOnlyScriptFilesInStages (nvme);
}

// Each case starts an install of velbo on its own drive and ends, refused, with the drive as it was.
TEST (InstallInside, RefusedPreparationsLeaveTheDriveAsItWas)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // One refused preparation: the rule the delivery service applies, the install button and
    // action offered, and the status the refusal must show in full.
    struct Case
    {
        const char* name;
        const char* rules;
        int button;
        int action;
        const char* message;
    };
    // The first rule makes the status service offer 1.4.0 while the package is still 1.3.0, so
    // velbo looks updatable and the identity check refuses it; the second serves a package too
    // short to be a valid ZIP.
    const Case cases[] = {
        { "an update to the version installed", "/api/velbo/release-status/armv7 status 200 {\"available\": true, \"schema\": 1, "
                                                "\"product\": \"velbo\", \"arch\": \"armv7\", \"version\": \"1.4.0\"}",
          updatePlugin, update, "Release identity or version mismatch" },
        { "a package cut short", "/api/velbo/package size 400", reinstall, current, "Invalid release ZIP" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The rules are set before the store loads so its first refresh already sees them, and
        // cleared at the end so the next case and later tests meet the plain service.
        setRules (c.rules);
        StoreOnMpc store;
        store.refreshCatalog (current);
        store.select (firstProduct + 1, "Title velbo", c.action);
        const juce::StringArray before = listTree (nvme);
        store.chooseDrive (c.button, "Current Internal NVMe", c.action);
        // chooseDrive waited for idle before choosing the row; this wait covers the refused
        // preparation itself.
        store.waitIdle (c.action);
        // statusText joins the three label lines, so the whole message is compared exactly.
        EXPECT_EQ (store.statusText(), c.message);
        expectUnchanged (before, nvme);
        setRules ("");
    }
}

TEST (InstallInside, CancelWhileDownloading)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // The stall keeps the download open long enough to cancel it while it is still in the download
    // phase.
    setRules ("/api/velbo/package stall 1000");
    StoreOnMpc store;
    store.refreshCatalog (current);
    store.select (firstProduct + 1, "Title velbo", current);
    const juce::StringArray before = listTree (nvme);

    store.chooseDrive (reinstall, "Current Internal NVMe", current);
    // A progress of 0.25 marks the download phase, the same value the interrupted-download cases
    // wait for.
    store.expectValue (installProgress, 0.25f, 60000);
    // pressNow is used because press first waits for an idle state, and the worker reports none
    // while it downloads.
    store.pressNow (cancel);
    store.expectValue (installProgress, 0.0f, 60000);
    store.expectStatusText ("Cancelled");
    store.waitIdle (current);
    // Cancelling takes back what the preparation wrote, so only finished stages may differ from
    // before.
    expectUnchanged (before, nvme);
    setRules ("");
}

TEST (InstallInside, DriveTooSmall)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.refreshCatalog (current);
    // drovik is installed nowhere, so its action is installable and Prepare opens the picker with
    // SMALL listed.
    store.select (firstProduct + 2, "Title drovik", installable);
    const juce::StringArray before = listTree (smallStick);
    store.chooseDrive (prepare, "SMALL", installable);
    store.expectStatusText ("Not enough plugin drive space");
    store.waitIdle (installable);
    // The drive's plugin folder, made before the space is known, goes again with the refusal.
    expectUnchanged (before, smallStick);
}

// An SD card as MPC users format it: no folder swap in one rename, so the script's exFAT path runs,
// and the sandbox's restart line, so the screen after Apply + Restart is the reloaded store's.
TEST (InstallOnMpc, ExfatThroughApplyAndRestart)
{
    // The same plugins without drovik, on an exFAT SD card holding velbo 1.2.0, plus the restart
    // line, so the script's restart reloads this store.
    Scratch scratch;
    const juce::File velbo = scratch.folder.getChildFile ("velbo");
    const juce::File ferrow = scratch.folder.getChildFile ("ferrow");
    writeReleaseFolder (velbo, "KVO - VST - KVO Velbo", "kvo_velbo.so", "51575642", "1.3.0");
    writeReleaseFolder (ferrow, "KVO - VST - KVO Ferrow", "kvo_ferrow.so", "51574652", "1.0.0");
    const juce::var description = kvostore::object ({
        { "catalog", catalog() },
        { "releases", juce::Array<juce::var> { release ("velbo", "1.3.0"), release ("ferrow", "1.0.0") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("velbo", velbo), package ("ferrow", ferrow) } },
    });
    std::vector<std::string> lines = siteLines (scratch, description);
    // Large enough for ferrow's required free space.
    lines.insert (lines.end(), { "drive /nvme", "drive /sdcard exfat size=400", "store /nvme", "data", "systemd-run start", "restart",
                                 "plugin /sdcard velbo version=1.2.0" });
    KVO_RUN_IN_SANDBOX (lines, "ExfatInside.*");
}

TEST (ExfatInside, InstalledReleaseShownAfterTheRestart)
{
    KVO_INSIDE_SANDBOX_ONLY();
    struct Case
    {
        const char* name;
        int slot;
        const char* title;
        int button;
        int action;
        const char* row;
        const char* folder;
        const char* uid;
        const char* version;
    };
    // Both cases use the SD card: ferrow goes there fresh through the row named "SD card", and
    // velbo, already there, is updated through the row marked as its current drive.
    const Case cases[] = {
        { "a fresh install", firstProduct, "Title ferrow", prepare, installable, "SD card", "KVO - VST - KVO Ferrow", "51574652",
          "1.0.0" },
        { "an update in place", firstProduct + 1, "Title velbo", updatePlugin, update, "Current SD card", "KVO - VST - KVO Velbo",
          "51575642", "1.3.0" },
    };
    const juce::File sdcard ("/sdcard");
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        StoreOnMpc store;
        refreshAndSelect (store, c.slot, c.title, c.action);
        const juce::StringArray before = listTree (sdcard);

        store.chooseDrive (c.button, c.row, c.action);
        store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
        store.waitIdle (applyRestart);
        expectOnlyAStage (before, sdcard);
        const juce::String checksums = store.stagedChecksums (sdcard);

        // The script's restart closes this store while its worker waits for the result, so the
        // result may never show: the reloaded store's first screen is what the musician sees.
        const int restarts = store.session.restarts;
        store.press (apply);
        // The reloaded store opens on its first screen rather than on the script's result.
        store.expectLabel (statusLabel, "Tap Refresh Store");
        EXPECT_EQ (store.session.restarts, restarts + 1);
        // After the reload, a refresh finds the release on the card and offers it as current.
        refreshAndSelect (store, c.slot, c.title, current);
        store.expectLabel (installedLabel, std::string (c.version) + " installed");

        const juce::File target = sdcard.getChildFile ("VST2 Plugins").getChildFile (c.folder);
        expectWholeRelease (target, checksums, c.uid, c.version);
        expectOnlyScriptFilesInStages (sdcard);
    }
}

// The published package with one file's bytes changed after the maker signed it.
void changeAfterSigning (const juce::File& zip, const juce::String& file)
{
    // The builder holds every entry in memory, so the package can be deleted and rewritten from
    // it.
    juce::ZipFile::Builder builder;
    {
        // The source lives in an inner scope, so it is gone before the file is deleted below.
        juce::ZipFile source (zip);
        for (int i = 0; i < source.getNumEntries(); ++i)
        {
            const juce::ZipFile::ZipEntry* item = source.getEntry (i);
            std::unique_ptr<juce::InputStream> in (source.createStreamForEntry (i));
            juce::MemoryBlock bytes;
            ASSERT_NE (in, nullptr);
            in->readIntoMemoryBlock (bytes);
            // Appending seven bytes makes this file differ from what was signed, so verifying
            // drovik fails with "Release file checksum failed"; the other entries are copied
            // unchanged.
            if (item->filename.endsWith (file))
                bytes.append ("changed", 7);
            // Entries are written with compression level 0 and keep their names and times.
            builder.addEntry (new juce::MemoryInputStream (bytes, true), 0, item->filename, item->fileTime);
        }
    }
    // juce::FileOutputStream writes after the end of an existing file, so the old package is
    // deleted first.
    ASSERT_TRUE (zip.deleteFile());
    juce::FileOutputStream out (zip);
    ASSERT_TRUE (out.openedOk() && builder.writeToStream (out, nullptr));
}

// Preparations that fail or are cut short, and the segmented package: velbo and pell are
// installed on the NVMe drive, ferrow's package is large enough to be caught while verifying, and
// drovik's was changed after signing.
TEST (InstallOnMpc, InterruptedAndSegmentedPreparations)
{
    // velbo is released at the installed 1.2.0, so it stays current; pell 1.0.0 on the drive is
    // older than the released 1.1.0, so it is offered as an update.
    Scratch scratch;
    const juce::File velbo = scratch.folder.getChildFile ("velbo");
    const juce::File ferrow = scratch.folder.getChildFile ("ferrow");
    const juce::File drovik = scratch.folder.getChildFile ("drovik");
    const juce::File pell = scratch.folder.getChildFile ("pell");
    writeReleaseFolder (velbo, "KVO - VST - KVO Velbo", "kvo_velbo.so", "51575642", "1.2.0");
    writeReleaseFolder (ferrow, "KVO - VST - KVO Ferrow", "kvo_ferrow.so", "51574652", "1.0.0");
    writeReleaseFolder (drovik, "KVO - VST - KVO Drovik", "kvo_drovik.so", "51447276", "1.0.0");
    writeReleaseFolder (pell, "KVO - VST - Pell Racks", "kvo_pell.so", "5157504c", "1.1.0");
    {
        // Random bytes do not compress, so verifying them takes long enough to be seen.
        juce::FileOutputStream samples (ferrow.getChildFile ("Plugin Skins/samples.bin"));
        // A fixed seed makes the noise, and so the package, the same on every run: 96 blocks of
        // 65536 four-byte words come to 96 × 262144 = 25165824 bytes.
        juce::Random random (11);
        std::vector<int32_t> block (65536);
        for (int i = 0; i < 96; ++i)
        {
            for (auto& word : block)
                word = random.nextInt();
            samples.write (block.data(), block.size() * sizeof (int32_t));
        }
    }
    auto segmented = package ("pell", pell);
    // With "parts" set to 6, pell's package is published in parts, which the cases below reach
    // through package-part paths.
    segmented.getDynamicObject()->setProperty ("parts", 6);
    const juce::var description = kvostore::object ({
        { "catalog", juce::Array<juce::var> { entry ("ferrow"), entry ("velbo"), entry ("drovik"), entry ("pell") } },
        { "releases", juce::Array<juce::var> { release ("velbo", "1.2.0"), release ("ferrow", "1.0.0"), release ("drovik", "1.0.0"),
                                               release ("pell", "1.1.0") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("velbo", velbo), package ("ferrow", ferrow), package ("drovik", drovik),
                                               segmented } },
    });
    std::vector<std::string> lines = siteLines (scratch, description);
    // The change is made in the published tree after publish, so the service sends a package whose
    // contents no longer match what was signed.
    changeAfterSigning (scratch.folder.getChildFile ("tree/api/drovik/package"), "readme.txt");
    // No plugin line names STICK, so it holds none of the products.
    lines.insert (lines.end(), { "drive /nvme", "drive /media/STICK", "store /nvme", "data", "systemd-run start",
                                 "plugin /nvme velbo version=1.2.0", "plugin /nvme pell version=1.0.0" });
    KVO_RUN_IN_SANDBOX (lines, "PreparationInside.*");
}

TEST (PreparationInside, ReinstallOnADriveWithoutTheProduct)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File stick ("/media/STICK");
    StoreOnMpc store;
    refreshAndSelect (store, firstProduct + 1, "Title velbo", current);
    const juce::StringArray before = listTree (stick);
    const juce::StringArray nvmeBefore = listTree (nvme);

    // Reinstall opens the picker. STICK lacks velbo, so instead of a space figure its row says the
    // reinstall belongs on the current drive.
    store.press (reinstall);
    store.expectValue (driveNotice, 1.0f);
    const int row = store.driveRow ("STICK");
    ASSERT_LT (row, driveRows);
    EXPECT_EQ (store.text (driveSpace0 + row), "Update on current drive");
    store.press (chooseDrive0 + row);
    // Choosing that row is refused with the same text and leaves the picker open, so it is closed
    // with its own cancel button.
    store.expectStatusText ("Update on current drive");
    EXPECT_EQ (store.value (driveNotice), 1.0f);
    store.press (cancelDrivePicker);
    store.expectValue (driveNotice, 0.0f);
    store.waitIdle (current);
    expectUnchanged (before, stick);
    expectUnchanged (nvmeBefore, nvme);
}

TEST (PreparationInside, SegmentedPackage)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File pell = nvme.getChildFile ("VST2 Plugins/KVO - VST - Pell Racks");
    // The marker is read first, so the test can show that the refused update leaves pell's version
    // as it was.
    const juce::String marker = pell.getChildFile (".kvo-managed").loadFileAsString();
    {
        // A part that is wrong every time is given up after its third attempt.
        setRules ("/api/pell/package-part/2 status 200 not the part");
        // This store lives in the inner scope, so it is destroyed before the second run loads its
        // own.
        StoreOnMpc store;
        refreshAndSelect (store, firstProduct + 3, "Title pell", update);
        const juce::StringArray before = listTree (nvme);
        store.chooseDrive (updatePlugin, "Current Internal NVMe", update);
        store.expectStatusText ("Incomplete release segment");
        store.waitIdle (update);
        expectUnchanged (before, nvme);
        EXPECT_EQ (pell.getChildFile (".kvo-managed").loadFileAsString(), marker);
        // Three requests: the first attempt and two more before giving up.
        EXPECT_EQ (requestsFor ("/api/pell/package-part/2"), 3);
    }
    // A part that fails once is fetched again on its own, and the package installs.
    setRules ("/api/pell/package-part/1 first 1 status 503");
    // This count is taken before the run, since the earlier run already requested the same part.
    const int partRequests = requestsFor ("/api/pell/package-part/1");
    StoreOnMpc store;
    refreshAndSelect (store, firstProduct + 3, "Title pell", update);
    const juce::StringArray before = listTree (nvme);
    store.chooseDrive (updatePlugin, "Current Internal NVMe", update);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    // Two more requests: the one answered with 503 and the single refetch of that part alone.
    EXPECT_EQ (requestsFor ("/api/pell/package-part/1"), partRequests + 2);
    expectOnlyAStage (before, nvme);
    const juce::String checksums = store.stagedChecksums (nvme);

    store.press (apply);
    store.expectStatusText ("Updated to version 1.1.0. Restarting MPC.");
    store.waitIdle (update);
    expectWholeRelease (pell, checksums, "5157504c", "1.1.0");
    expectOnlyScriptFilesInStages (nvme);
    setRules ("");
}

// Each case starts a preparation that fails or is cut short; it ends with its message (or, when
// the plugin is closed, silently) and the drives as they were. A dropped connection shows the
// network library's own text, which counts the bytes missing, so messages are compared by their start.
TEST (PreparationInside, InterruptedPreparations)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // How a case is cut short: none leaves the failure to the service or the package, unplug
    // detaches the drive mid-download, and close unloads the plugin.
    enum Interruption
    {
        none,
        unplug,
        close
    };
    struct Case
    {
        const char* name;
        const char* rules;
        int slot;
        const char* title;
        int button;
        int action;
        const char* row;
        const char* drive;
        float phase; // the progress to wait for before the interruption
        Interruption interruption;
        const char* message;
    };
    // A progress of 0.25 marks the download and 0.5 the verification; the close cases carry no
    // message because their loop ends before any status is read.
    const Case cases[] = {
        { "the connection dropped mid-download", "/api/velbo/package truncate 300", firstProduct + 1, "Title velbo", reinstall, current,
          "Current Internal NVMe", "/nvme", 0.0f, none, "transfer closed with " },
        { "a file changed after signing", "", firstProduct + 2, "Title drovik", prepare, installable, "Internal NVMe", "/nvme", 0.0f, none,
          "Release file checksum failed" },
        { "closed while downloading", "/api/velbo/package stall 1000", firstProduct + 1, "Title velbo", reinstall, current,
          "Current Internal NVMe", "/nvme", 0.25f, close, "" },
        { "closed while verifying", "", firstProduct, "Title ferrow", prepare, installable, "Internal NVMe", "/nvme", 0.5f, close, "" },
        // Last: the stick stays unplugged.
        { "the drive unplugged during the download", "/api/ferrow/package trickle 4000000", firstProduct, "Title ferrow", prepare,
          installable, "STICK", "/media/STICK", 0.25f, unplug, "Invalid release ZIP" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        setRules (c.rules);
        StoreOnMpc store;
        refreshAndSelect (store, c.slot, c.title, c.action);
        const juce::File drive (c.drive);
        const juce::StringArray before = listTree (drive);
        const juce::StringArray nvmeBefore = listTree (nvme);

        store.chooseDrive (c.button, c.row, c.action);
        if (c.phase > 0.0f)
            store.expectValue (installProgress, c.phase);
        if (c.interruption == close)
        {
            // Unloading mid-operation stands for the musician closing the plugin.
            kvohost::unload (store.session);
            // A close deletes nothing: the next start's refresh sweeps the stage it left.
            StoreOnMpc next;
            refreshAndSelect (next, c.slot, c.title, c.action);
            // Only this drive is compared, because in both close cases it is /nvme itself.
            expectUnchanged (before, drive);
            continue;
        }
        if (c.interruption == unplug)
        {
            // Waiting for bytes in the zip makes the unmount land during the download rather than
            // before the file is opened.
            ASSERT_TRUE (downloadReceiving (drive)) << kvohost::screen (store.session);
            // MNT_DETACH detaches the mount at once, even while the download still holds its file
            // open.
            ASSERT_EQ (::umount2 (c.drive, MNT_DETACH), 0);
        }
        store.waitIdle (c.action);
        EXPECT_TRUE (juce::String (store.statusText()).startsWith (c.message)) << kvohost::screen (store.session);
        expectUnchanged (before, drive);
        expectUnchanged (nvmeBefore, nvme);
        // The worker takes the next press.
        store.press (refresh);
        store.expectLabel (statusLabel, "Store catalog refreshed");
    }
    setRules ("");
}

// Publishes store 1.1.0 with both scripts from the product directory. The marker StoreOnMpc writes
// says 1.0.0, so each refresh offers the newer store.
TEST (InstallOnMpc, StoreUpdate)
{
    Scratch scratch;
    const juce::File next = scratch.folder.getChildFile ("store");
    writeReleaseFolder (next, "KVO - VST - Benchbazaar", "kvo_store.so", "51575354", "1.1.0");
    // This plugin.json names only the module.
    next.getChildFile ("plugin.json").replaceWithText ("{\"file32\": \"kvo_store.so\"}");
    // A store release ships both transaction scripts; whatever else the installed folder holds is the user's.
    for (const char* script : { "apply-store-release.sh", "remove-store-plugin.sh" })
        juce::File (KVO_PRODUCT_DIR).getChildFile (script).copyFileTo (next.getChildFile (script));
    const juce::var description = kvostore::object ({
        { "catalog", catalog() },
        { "releases", juce::Array<juce::var> { release ("ferrow", "1.0.0") } },
        { "store", kvostore::object ({ { "version", "1.1.0" } }) },
        { "packages", juce::Array<juce::var> { package ("kvo-store", next) } },
    });
    std::vector<std::string> lines = siteLines (scratch, description);
    // There are no plugin lines, so the store is the only product on the drive.
    lines.insert (lines.end(), { "drive /nvme", "store /nvme", "data", "systemd-run start" });
    KVO_RUN_IN_SANDBOX (lines, "StoreUpdateInside.*");
}

TEST (StoreUpdateInside, PluginInstallRefusedWhileANewerStoreIsOffered)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.press (refresh);
    // A refresh alone raises the offer.
    store.expectValue (storeUpdateNotice, 1.0f, 60000);
    store.expectLabel (storeUpdateHeading, "Update Available");
    store.expectLabel (storeUpdateVersion, "Version 1.1.0");
    store.expectLabel (storeCheckResult, "New version: 1.1.0");
    store.waitIdle (installable);
    // Dismissing hides the offer but does not lift the refusal tested below.
    store.press (dismissStoreUpdate);
    store.expectValue (storeUpdateNotice, 0.0f);
    store.waitIdle (installable);
    const juce::StringArray before = listTree (nvme);

    // Prepare is refused before the picker opens, and the offer returns with the heading "Update
    // Required".
    store.press (prepare);
    store.expectStatusText ("Update the Store before installing plugins.");
    store.expectValue (storeUpdateNotice, 1.0f);
    store.expectLabel (storeUpdateHeading, "Update Required");
    store.waitIdle (installable);
    // driveNotice at 0 shows the picker never opened, which is why the drive stays unchanged.
    EXPECT_EQ (store.value (driveNotice), 0.0f);
    expectUnchanged (before, nvme);
}

// Last in its sandbox: the store that runs afterwards is the fake one just installed.
TEST (StoreUpdateInside, SelfUpdateThroughApply)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.press (refresh);
    store.expectValue (storeUpdateNotice, 1.0f, 60000);
    store.waitIdle (installable);
    const juce::StringArray before = listTree (nvme);

    // Accepting the offer stages the store's own release instead of opening the picker.
    store.press (acceptStoreUpdate);
    store.expectStatusText ("Store update verified. Save, stop playback and tap Apply + Restart");
    store.waitIdle (applyRestart);
    EXPECT_EQ (store.value (storeUpdateNotice), 0.0f);
    expectOnlyAStage (before, nvme);
    const juce::String checksums = store.stagedChecksums (nvme);

    store.press (apply);
    store.expectStatusText ("Updated to version 1.1.0. Restarting MPC.");
    store.waitIdle (installable);
    // The checked folder is the store's own, and no user files are passed, so it must hold only
    // the release and its marker.
    expectWholeRelease (installedStore, checksums, "51575354", "1.1.0");
    expectOnlyScriptFilesInStages (nvme);
}
} // namespace
