// The drum browser end to end: the real module in kvo-host on the simulated MPC, its catalog
// and previews served by kvo-service from a tree kvo-publish wrote.
#include "tests/e2e/drums_mpc.h"
#include "tests/drums/Waves.h"
#include "install/NativeInstall.h"
#include "plugin/Store.h"

#include <set>

#include <functional>

namespace
{
using namespace kvotest;

juce::var sound (const juce::String& id, const juce::String& name, const juce::String& group)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", id);
    object->setProperty ("name", name);
    object->setProperty ("group", group);
    object->setProperty ("ms", 20);
    object->setProperty ("rate", 8000);
    return object;
}

juce::var kit (const juce::String& id, const juce::String& name, const juce::String& genre, const juce::Array<juce::var>& sounds)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", id);
    object->setProperty ("name", name);
    object->setProperty ("genre", genre);
    object->setProperty ("samples", sounds);
    return object;
}

// Twelve trap kits; one boom-bap kit of 20 kicks and 5 snares; one hip-hop kit; no rap kits.
juce::var browserDescription (const juce::File& preview)
{
    juce::Array<juce::var> kits;
    for (int i = 1; i <= 12; ++i)
        kits.add (kit ("trap-" + juce::String (i), "Trap Kit " + juce::String (i), "trap", { sound ("k", "Kick", "") }));
    juce::Array<juce::var> big;
    for (int i = 1; i <= 20; ++i)
        big.add (sound ("kick-" + juce::String (i), "Kick " + juce::String (i), "Drums / Kicks"));
    big.add (sound ("snare-long", "Snare Hit Extra Crunchy Layer 1", "Drums / Snares"));
    for (int i = 2; i <= 5; ++i)
        big.add (sound ("snare-" + juce::String (i), "Snare " + juce::String (i), "Drums / Snares"));
    if (preview != juce::File())
        big.getReference (0).getDynamicObject()->setProperty ("file", preview.getFullPathName());
    kits.add (kit ("big-kit", "Big Kit", "boom-bap", big));
    kits.add (kit ("hh-kit", "HH Kit", "hip-hop", { sound ("k", "Kick", "") }));
    auto* description = new juce::DynamicObject();
    description->setProperty ("kits", kits);
    return description;
}

std::vector<int16_t> previewSamples()
{
    std::vector<int16_t> samples (300);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t> (1000 + 37 * static_cast<int> (i));
    return samples;
}

// Removes what `drop` names from the served catalog.
void rewriteCatalog (const juce::File& tree, const std::function<bool (const juce::var& kit, const juce::var& sound)>& drop)
{
    const juce::File file = tree.getChildFile ("drum-kits/catalog-v2.json");
    juce::var document = juce::JSON::parse (file);
    juce::Array<juce::var> kits;
    for (const juce::var& k : *document["kits"].getArray())
    {
        if (drop (k, juce::var()))
            continue;
        juce::Array<juce::var> sounds;
        for (const juce::var& s : *k["samples"].getArray())
            if (! drop (k, s))
                sounds.add (s);
        k.getDynamicObject()->setProperty ("samples", sounds);
        kits.add (k);
    }
    document.getDynamicObject()->setProperty ("kits", kits);
    file.replaceWithText (juce::JSON::toString (document));
}

// The browser's tree, with a known preview for the first kick.
juce::File browserTree (const juce::File& folder)
{
    const juce::File preview = folder.getChildFile ("preview.wav");
    const juce::MemoryBlock wave = monoWave (previewSamples(), 44100);
    preview.replaceWithData (wave.getData(), wave.getSize());
    return drumTree (folder, browserDescription (preview));
}

TEST (DrumBrowserOnMpc, PagesWheelAndAudition)
{
    Scratch scratch;
    const juce::File tree = browserTree (scratch.folder);
    const juce::File rules = scratch.folder.getChildFile ("rules");
    rules.replaceWithText ("/drum-kits/catalog-v2.json first 1 delay 500\n"
                           "/drum-kits/catalog-v2.json first 1 status 500 {\"error\": \"Drum service down\"}\n");
    ::setenv ("KVO_DRUM_TREE", tree.getFullPathName().toRawUTF8(), 1);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() + " rules=" + rules.getFullPathName().toStdString() },
                        "DrumBrowserInside.PagesWheelAndAudition");
}

TEST (DrumBrowserInside, PagesWheelAndAudition)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    Plugin plugin;
    const juce::File tree (std::getenv ("KVO_DRUM_TREE"));

    // The first load is slow and fails: the kits page stays empty with the service's text.
    plugin.press (kitTrap);
    plugin.expectStatus ("Loading kits...");
    plugin.expectStatus ("Drum service down");
    EXPECT_FLOAT_EQ (plugin.value (kitMode), 0.2f);
    EXPECT_EQ (plugin.text (kitRange), "");

    // The next press tries again; twelve kits page by five.
    plugin.press (kitTrap);
    plugin.expectLabel (kitRange, "1" + dash() + "5 of 12");
    EXPECT_EQ (plugin.text (kitHeading), "Trap");
    EXPECT_EQ (plugin.text (kitLabel0), "Trap Kit 1");
    EXPECT_EQ (plugin.text (kitDetail0), "1 sounds");
    plugin.press (kitNext);
    plugin.expectLabel (kitRange, "6" + dash() + "10 of 12");
    plugin.press (kitNext);
    plugin.expectLabel (kitRange, "8" + dash() + "12 of 12");
    EXPECT_FLOAT_EQ (plugin.value (kitScroll), 0.0f);
    EXPECT_FLOAT_EQ (plugin.value (kitCanScroll), 1.0f);

    plugin.press (kitRap);
    plugin.expectStatus ("No kits in this genre yet");
    EXPECT_EQ (plugin.text (kitRange), "");

    // Groups are named after their last level; "All sounds" comes first.
    plugin.press (kitBoomBap);
    plugin.expectLabel (kitRange, "1" + dash() + "1 of 1");
    plugin.press (kitOpen0);
    plugin.expectLabel (kitRange, "1" + dash() + "3 of 3");
    EXPECT_EQ (plugin.text (kitHeading), "Big Kit");
    EXPECT_EQ (plugin.text (kitLabel0), "All sounds");
    EXPECT_EQ (plugin.text (kitDetail0), "25 sounds");
    EXPECT_EQ (plugin.text (kitLabel1), "Kicks");
    EXPECT_EQ (plugin.text (kitDetail1), "20 sounds");
    EXPECT_EQ (plugin.text (kitLabel2), "Snares");
    EXPECT_FLOAT_EQ (plugin.value (kitCanScroll), 0.0f);
    EXPECT_FLOAT_EQ (plugin.value (kitScroll), 1.0f);

    // Scroll bar at 0.5 over 25 rows: position 10.
    plugin.press (kitOpen0);
    plugin.expectLabel (kitRange, "1" + dash() + "5 of 25");
    kvohost::write (plugin.session, kitScroll, 0.5f);
    plugin.expectLabel (kitRange, "11" + dash() + "15 of 25");

    // Kicks: play row 4, then three wheel steps move the cursor to row 7 and the window to 3.
    plugin.press (kitBack);
    plugin.expectValue (kitMode, 0.4f);
    plugin.press (kitOpen1);
    plugin.expectLabel (kitRange, "1" + dash() + "5 of 20");
    EXPECT_EQ (plugin.text (kitHeading), "Kicks");
    EXPECT_EQ (plugin.text (kitDetail0), "Drums / Kicks");
    plugin.press (kitPlay4);
    plugin.expectStatus ("Playing Kick 5");
    EXPECT_FLOAT_EQ (plugin.value (kitCursor4), 1.0f);
    kvohost::wheel (plugin.session, kitWheel, 3);
    plugin.expectLabel (kitRange, "4" + dash() + "8 of 20");
    EXPECT_FLOAT_EQ (plugin.value (kitCursor4), 1.0f);
    plugin.expectStatus ("Playing Kick 8");

    // Two display lines for a long name.
    plugin.press (kitBack);
    plugin.expectValue (kitMode, 0.4f);
    plugin.press (kitOpen2);
    plugin.expectLabel (kitHeading, "Snares");
    EXPECT_EQ (plugin.text (kitLabel0), "Snare Hit Extra");
    EXPECT_EQ (plugin.text (kitNameTail0), "Crunchy Layer 1");

    // Refresh after the group vanished: back to the groups; after the kit vanished: the kits.
    rewriteCatalog (tree, [] (const juce::var&, const juce::var& s) { return s["group"].toString() == "Drums / Snares"; });
    plugin.press (kitRefresh);
    plugin.expectStatus ("Kits refreshed");
    EXPECT_FLOAT_EQ (plugin.value (kitMode), 0.4f);
    EXPECT_EQ (plugin.text (kitRange), "1" + dash() + "2 of 2");
    rewriteCatalog (tree, [] (const juce::var& k, const juce::var& s) { return s.isVoid() && k["id"].toString() == "big-kit"; });
    plugin.press (kitRefresh);
    plugin.expectValue (kitMode, 0.2f);
    EXPECT_EQ (plugin.text (kitStatus0), "Kits refreshed");
    EXPECT_EQ (plugin.text (kitRange), "");
}

TEST (DrumBrowserOnMpc, AuditionReachesTheAudioOutput)
{
    Scratch scratch;
    const juce::File tree = browserTree (scratch.folder);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumBrowserInside.AuditionReachesTheAudioOutput");
}

TEST (DrumBrowserInside, AuditionReachesTheAudioOutput)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Plugin plugin;
    kvohost::startAudio (plugin.session, 44100, 256);
    plugin.press (kitBoomBap);
    plugin.expectLabel (kitRange, "1" + dash() + "1 of 1");
    plugin.press (kitOpen0);
    plugin.expectLabel (kitRange, "1" + dash() + "3 of 3");
    plugin.press (kitOpen1);
    plugin.expectLabel (kitHeading, "Kicks");
    {
        std::lock_guard<std::mutex> hold (plugin.session.captureLock);
        plugin.session.capture.clear();
        plugin.session.capturing = true;
    }
    plugin.press (kitPlay0);
    plugin.expectStatus ("Playing Kick 1");

    // The preview and one frame of silence after it, however slowly the audio thread runs.
    const std::vector<int16_t> samples = previewSamples();
    auto heard = [&] {
        const std::vector<float>& captured = plugin.session.capture;
        const auto first = std::find_if (captured.begin(), captured.end(), [] (float v) { return v != 0.0f; });
        return static_cast<size_t> (captured.end() - first);
    };
    for (const auto deadline = juce::Time::getMillisecondCounter() + patience;;)
    {
        {
            std::lock_guard<std::mutex> hold (plugin.session.captureLock);
            if (heard() > samples.size() || juce::Time::getMillisecondCounter() > deadline)
                break;
        }
        juce::Thread::sleep (5);
    }
    kvohost::stopAudio (plugin.session);

    std::lock_guard<std::mutex> hold (plugin.session.captureLock);
    const std::vector<float>& captured = plugin.session.capture;
    const auto first = std::find_if (captured.begin(), captured.end(), [] (float v) { return v != 0.0f; });
    ASSERT_GT (heard(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_FLOAT_EQ (first[static_cast<std::ptrdiff_t> (i)], samples[i] * 0.000030517578125f) << "frame " << i;
    EXPECT_FLOAT_EQ (first[static_cast<std::ptrdiff_t> (samples.size())], 0.0f);
}

TEST (DrumBrowserOnMpc, FolderChooserOverRealDrives)
{
    Scratch scratch;
    const juce::File tree = drumTree (scratch.folder, browserDescription (juce::File()));
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumBrowserInside.FolderChooserOverRealDrives");
}

TEST (DrumBrowserInside, FolderChooserOverRealDrives)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    const juce::File stick = drives.add ("STICK");
    drives.add ("LOCKED", true);
    drives.add ("TWIN", false, drives.work.getChildFile ("STICK").getFullPathName().toStdString());
    for (const char* folder : { "Kits", ".hidden" })
        stick.getChildFile (folder).createDirectory();
    ASSERT_EQ (::symlink ("/tmp", stick.getChildFile ("link").getFullPathName().toRawUTF8()), 0);
    {
        Plugin plugin;
        plugin.press (kitTrap);
        plugin.expectLabel (kitRange, "1" + dash() + "5 of 12");

        // The read-only drive is absent and the same volume mounted twice is listed once.
        plugin.press (kitChooseFolder);
        plugin.expectLabel (kitHeading, "Choose download drive");
        EXPECT_EQ (plugin.text (kitStatus0), "Choose an MPC drive");
        EXPECT_EQ (plugin.text (kitRange), "1" + dash() + "1 of 1");
        EXPECT_EQ (plugin.text (kitLabel0), "STICK");
        EXPECT_EQ (plugin.text (kitDetail0), "/media/STICK");

        // Hidden folders and links are left out; back at the top goes to the drives, then home.
        plugin.press (kitOpen0);
        plugin.expectLabel (kitHeading, "STICK");
        EXPECT_EQ (plugin.text (kitRange), "1" + dash() + "1 of 1");
        EXPECT_EQ (plugin.text (kitLabel0), "Kits");
        EXPECT_EQ (plugin.text (kitDetail0), "Open folder");
        plugin.press (kitOpen0);
        plugin.expectLabel (kitHeading, "Kits");
        EXPECT_EQ (plugin.text (kitDestination0), "/media/STICK/Kits");
        plugin.press (kitBack);
        plugin.expectLabel (kitHeading, "STICK");
        plugin.press (kitBack);
        plugin.expectLabel (kitHeading, "Choose download drive");
        plugin.press (kitBack);
        plugin.expectLabel (kitHeading, "Trap");

        plugin.chooseFolder (0, { "Kits" });
        EXPECT_FLOAT_EQ (plugin.value (kitMode), 0.2f);
        EXPECT_EQ (plugin.text (kitDestination0), "/media/STICK/Kits");
        EXPECT_EQ (juce::File ("/data/.kvo-store-state/drum-kit-folder").loadFileAsString(), "/media/STICK/Kits");

        // An unplugged drive cannot be saved; the page stays.
        plugin.press (kitChooseFolder);
        plugin.expectLabel (kitHeading, "Choose download drive");
        plugin.press (kitOpen0);
        plugin.expectLabel (kitHeading, "STICK");
        drives.unplug (stick);
        plugin.press (kitUseFolder);
        plugin.expectStatus ("Drive or folder unavailable");
        EXPECT_FLOAT_EQ (plugin.value (kitMode), 1.0f);
    }
    drives.add ("STICK");

    // A new instance restores the remembered folder with its first catalog load.
    Plugin reloaded;
    EXPECT_NE (reloaded.text (kitDestination0), "/media/STICK/Kits");
    reloaded.press (kitTrap);
    reloaded.expectLabel (kitRange, "1" + dash() + "5 of 12");
    EXPECT_EQ (reloaded.text (kitDestination0), "/media/STICK/Kits");
}
// The chooser never offers a folder where a kit could become a plugin or meddle with the store's
// own, nor one below it; a remembered folder below one is not restored. Ordinary folders that
// merely hold such a word are offered and saved.
TEST (DrumBrowserOnMpc, ReservedFoldersAreNotOffered)
{
    Scratch scratch;
    const juce::File tree = drumTree (scratch.folder, browserDescription (juce::File()));
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumBrowserInside.ReservedFoldersAreNotOffered");
}

TEST (DrumBrowserInside, ReservedFoldersAreNotOffered)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    const juce::File stick = drives.add ("STICK");
    for (const char* folder : { "VST2 Plugins/Kits", "synths..", "kvo_tavorin_library", ".kvo-store-state", ".kvo-store-0123456789abcdef01234567",
                                "My Synths Kits", "VST2 Plugins (2)" })
        ASSERT_TRUE (stick.getChildFile (folder).createDirectory().wasOk()) << folder;
    juce::File ("/data/.kvo-store-state").createDirectory();
    juce::File ("/data/.kvo-store-state/drum-kit-folder").replaceWithText ("/media/STICK/VST2 Plugins/Kits");

    Plugin plugin;
    plugin.press (kitTrap);
    plugin.expectLabel (kitRange, "1" + dash() + "5 of 12");
    EXPECT_EQ (plugin.text (kitDestination0) + plugin.text (kitDestination1), "Choose a download folder");

    plugin.press (kitChooseFolder);
    plugin.expectLabel (kitHeading, "Choose download drive");
    plugin.press (kitOpen0);
    plugin.expectLabel (kitHeading, "STICK");
    EXPECT_EQ (plugin.text (kitRange), "1" + dash() + "2 of 2") << kvohost::screen (plugin.session);
    const std::set<std::string> offered { plugin.text (kitLabel0), plugin.text (kitLabel1) };
    EXPECT_EQ (offered, (std::set<std::string> { "My Synths Kits", "VST2 Plugins (2)" }));
    plugin.press (kitBack);
    plugin.expectLabel (kitHeading, "Choose download drive");
    plugin.press (kitBack);
    plugin.expectLabel (kitHeading, "Trap");

    plugin.chooseFolder (0, { "My Synths Kits" });
    EXPECT_EQ (plugin.text (kitDestination0) + plugin.text (kitDestination1), "/media/STICK/My Synths Kits");
}
// Folder names from a stick mounted with another character set, and bytes no character set
// makes: the chooser lists only the names that are UTF-8 and opens them; the rest are skipped.
TEST (DrumBrowserOnMpc, NamesThatAreNotUtf8AreSkipped)
{
    Scratch scratch;
    const juce::File tree = drumTree (scratch.folder, browserDescription (juce::File()));
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumBrowserInside.NamesThatAreNotUtf8AreSkipped");
}

TEST (DrumBrowserInside, NamesThatAreNotUtf8AreSkipped)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    const juce::File stick = drives.add ("STICK");
    // A whole drive whose mount point is Latin-1: the kernel prints those bytes in the mount table.
    const std::string latin = drives.work.getFullPathName().toStdString() + "/latin";
    ASSERT_EQ (::mkdir (latin.c_str(), 0755), 0);
    ASSERT_EQ (::mkdir ("/media/Voil\xe0", 0755), 0);
    drives.bind (latin, "/media/Voil\xe0");

    const struct
    {
        const char* what;
        std::string name;
        bool listed;
    } rows[] = {
        { "Latin-1", "Voil\xe0", false },
        { "UTF-8", "Voil\xc3\xa0", true },
        { "four-byte character", "Kit \xf0\x9f\xa5\x81", true },
        { "cut inside a character", "Kit\xe2\x82", false },
        { "lone continuation byte", "\x80", false },
        { "overlong slash", "a\xc0\xaf", false },
        { "surrogate", "s\xed\xa0\x80", false },
        { "past U+10FFFF", "p\xf4\x90\x80\x80", false },
    };
    std::set<std::string> expected;
    for (const auto& row : rows)
    {
        ASSERT_EQ (::mkdir ((stick.getFullPathName().toStdString() + "/" + row.name).c_str(), 0755), 0) << row.what;
        if (row.listed)
            expected.insert (row.name);
    }

    // The drive list both pickers read has the stick and not the Latin-1 drive.
    std::string roots;
    for (const kvostore::Drive& drive : kvostore::drives())
        roots += drive.folder.getFullPathName().toStdString() + ";";
    EXPECT_EQ (roots, "/media/STICK;");

    Plugin plugin;
    plugin.press (kitTrap);
    plugin.expectLabel (kitRange, "1" + dash() + "5 of 12");
    plugin.press (kitChooseFolder);
    plugin.expectLabel (kitHeading, "Choose download drive");
    EXPECT_EQ (plugin.text (kitRange), "1" + dash() + "1 of 1");
    EXPECT_EQ (plugin.text (kitLabel0), "STICK");
    plugin.press (kitOpen0);
    plugin.expectLabel (kitHeading, "STICK");
    EXPECT_EQ (plugin.text (kitRange), "1" + dash() + "2 of 2");
    const std::set<std::string> shown { plugin.text (kitLabel0), plugin.text (kitLabel1) };
    EXPECT_EQ (shown, expected);

    // Each listed name opens as itself and can be saved as the download folder.
    const int row = plugin.text (kitLabel0) == "Voil\xc3\xa0" ? 0 : 1;
    plugin.press (kitOpen0 + row);
    plugin.expectLabel (kitHeading, "Voil\xc3\xa0");
    EXPECT_EQ (plugin.text (kitDestination0), "/media/STICK/Voil\xc3\xa0");
    plugin.press (kitUseFolder);
    plugin.expectStatus ("Download folder saved");
    EXPECT_EQ (plugin.text (kitDestination0), "/media/STICK/Voil\xc3\xa0");
}
// The chosen kit is followed by its id: a refresh from inside the folder chooser that moves or
// removes kits never swaps in the kit now at its old position, and Choose Folder pressed inside
// the chooser never makes Back loop.
TEST (DrumBrowserOnMpc, ChooserKeepsTheChosenKit)
{
    Scratch scratch;
    const juce::File tree = drumTree (scratch.folder, browserDescription (juce::File()));
    ::setenv ("KVO_DRUM_TREE", tree.getFullPathName().toRawUTF8(), 1);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumBrowserInside.ChooserKeepsTheChosenKit");
}

TEST (DrumBrowserInside, ChooserKeepsTheChosenKit)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    drives.add ("STICK").getChildFile ("Kits").createDirectory();
    const juce::File tree (std::getenv ("KVO_DRUM_TREE"));
    const auto dropKits = [&tree] (const juce::StringArray& ids) {
        rewriteCatalog (tree, [ids] (const juce::var& k, const juce::var& s) { return s.isVoid() && ids.contains (k["id"].toString()); });
    };
    Plugin plugin;
    plugin.press (kitTrap);
    plugin.expectLabel (kitRange, "1" + dash() + "5 of 12");
    plugin.press (kitOpen2);
    plugin.expectLabel (kitHeading, "Trap Kit 3");

    // Choose Folder again on the drives page and on a folder page: Back still leads to the kit.
    plugin.press (kitChooseFolder);
    plugin.expectLabel (kitHeading, "Choose download drive");
    plugin.press (kitChooseFolder);
    plugin.press (kitOpen0);
    plugin.expectLabel (kitHeading, "STICK");
    plugin.press (kitChooseFolder);
    plugin.expectLabel (kitHeading, "Choose download drive");
    plugin.press (kitBack);
    plugin.expectLabel (kitHeading, "Trap Kit 3");
    EXPECT_FLOAT_EQ (plugin.value (kitMode), 0.4f);

    // Kits before it vanish while the chooser is open: Back shows the same kit, not the one now third.
    plugin.press (kitChooseFolder);
    plugin.expectLabel (kitHeading, "Choose download drive");
    dropKits ({ "trap-1", "trap-2" });
    plugin.press (kitRefresh);
    plugin.expectStatus ("Kits refreshed");
    plugin.press (kitBack);
    plugin.expectLabel (kitHeading, "Trap Kit 3");
    EXPECT_EQ (plugin.text (kitLabel0), "All sounds");

    // The kit itself vanishes: Back lands on the genre's kits, never on an empty kit page.
    plugin.press (kitChooseFolder);
    plugin.expectLabel (kitHeading, "Choose download drive");
    dropKits ({ "trap-3" });
    plugin.press (kitRefresh);
    plugin.expectStatus ("Kits refreshed");
    plugin.press (kitBack);
    plugin.expectLabel (kitHeading, "Trap");
    EXPECT_EQ (plugin.text (kitRange), "1" + dash() + "5 of 9");
    EXPECT_EQ (plugin.text (kitLabel0), "Trap Kit 4");
}
// A stop that lands just after the worker ended the command it was meant for leaves the flag
// raised; neither the next command nor a wheel preview may end as cancelled because of it.
TEST (DrumBrowserOnMpc, AStopLeftRaisedReachesNoLaterCommand)
{
    Scratch scratch;
    const juce::File tree = browserTree (scratch.folder);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumBrowserInside.AStopLeftRaisedReachesNoLaterCommand");
}

TEST (DrumBrowserInside, AStopLeftRaisedReachesNoLaterCommand)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Plugin plugin;
    // No timing places a press in that gap reliably, so the flag is raised in the loaded instance,
    // whose record begins with the effect the host holds.
    auto raiseStop = [&plugin] { reinterpret_cast<kvostore::Store*> (plugin.session.effect)->drums.cancelled.store (true); };
    plugin.press (kitBoomBap);
    plugin.expectLabel (kitRange, "1" + dash() + "1 of 1");
    plugin.press (kitOpen0);
    plugin.expectLabel (kitRange, "1" + dash() + "3 of 3");
    plugin.press (kitOpen1);
    plugin.expectLabel (kitHeading, "Kicks");

    raiseStop();
    plugin.press (kitPlay0);
    plugin.expectStatus ("Playing Kick 1");
    raiseStop();
    kvohost::wheel (plugin.session, kitWheel, 1);
    plugin.expectStatus ("Playing Kick 2");
}
} // namespace
