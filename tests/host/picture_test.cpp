// kvo-host's picture of the screen: every control of the store has its place, the picture is written
// as SVG and PNG, and on the simulated MPC it shows the same texts as the screen text in every
// state a person meets (start, catalog, drive picker, uninstall confirmation, store-update notice,
// drum sounds).
#include "tests/e2e/install_mpc.h"
#include "tests/client/Sandbox.h"
#include "tools/host/Picture.h"
#include "tools/host/ScreenLayout.h"

#include <algorithm>
#include <map>

namespace
{
using namespace kvotest;
using namespace kvostore::layout;

// Where the layout puts parameter `index` in `role`; false when it has no place there.
bool placed (int index, kvohost::Role role)
{
    // Scans every place of the layout and, within each, its `count` items, stopping at the first
    // item whose role matches and whose parameter is `index`; a parameter placed twice is checked
    // only at its first place.
    for (const auto& place : kvohost::screenLayout())
        for (int item = 0; item < place.count; ++item)
            if (place.role == role && kvohost::itemParameter (place, item) == index)
            {
                const kvohost::Box box = kvohost::itemBox (place, item);
                // The box must lie wholly on the screen; a box that does not still counts as
                // placed, so the off-screen failure is the only one reported for that parameter.
                EXPECT_TRUE (box.x >= 0 && box.y >= 0 && box.x + box.width <= kvohost::screenWidth && box.y + box.height <= kvohost::screenHeight)
                    << enumeratorName (index) << " lies off the screen";
                return true;
            }
    return false;
}

// Every parameter whose layout role is button, label, wheel or scroll must have a place of the
// same role in the host layout; parameters of any other role are not checked here.
TEST (ScreenLayout, EveryControlAndLabelHasItsPlace)
{
    // The list shows five rows: the sixth row's parameters are never filled.
    const std::vector<int> unplaced { kitOpen5, kitPlay5, kitDownload5, kitLabel5, kitDetail5 };
    for (int index = 0; index < parameterCount; ++index)
    {
        if (std::find (unplaced.begin(), unplaced.end(), index) != unplaced.end())
            continue;
        // The role comes from the store's layout and is matched to the host's Role of the same
        // name, so a parameter placed under another role fails.
        const Role r = role (index);
        if (r == Role::button)
            EXPECT_TRUE (placed (index, kvohost::Role::button)) << enumeratorName (index);
        else if (r == Role::label)
            EXPECT_TRUE (placed (index, kvohost::Role::label)) << enumeratorName (index);
        else if (r == Role::wheel)
            EXPECT_TRUE (placed (index, kvohost::Role::wheel)) << enumeratorName (index);
        else if (r == Role::scroll)
            EXPECT_TRUE (placed (index, kvohost::Role::scroll)) << enumeratorName (index);
    }
}

TEST (Picture, WrittenByTheScreenCommand)
{
    Plugin plugin;
    Scratch scratch;
    struct Case
    {
        const char* name;    // the picture's file name
        bool written;        // the command succeeds
        const char* start;   // the file's first bytes
    };
    // The JPEG case expects the command to fail and no file to appear; its empty start prefix
    // matches the empty bytes loaded from the missing file.
    const Case cases[] = {
        { "start.svg", true, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1280\" height=\"800\"" },
        { "start.png", true, "\x89PNG\r\n\x1a\n" },
        { "start.jpg", false, "" },
    };
    for (const Case& c : cases)
    {
        const juce::File file = scratch.folder.getChildFile (c.name);
        std::string out;
        EXPECT_EQ (kvohost::runLine (plugin.session, "screen --picture '" + file.getFullPathName().toStdString() + "'", out), c.written) << c.name << ": " << out;
        // The screen text is expected in the output even when the picture is refused, as in the
        // JPEG case.
        EXPECT_NE (out.find ("status: \"Tap Refresh Store\""), std::string::npos) << c.name << ": the text comes with the picture";
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        EXPECT_EQ (file.existsAsFile(), c.written) << c.name;
        const std::string start (static_cast<const char*> (bytes.getData()), bytes.getSize());
        // `rfind (prefix, 0) == 0` is a starts-with test: it only looks for the prefix at position
        // 0.
        EXPECT_EQ (start.rfind (c.start, 0), 0u) << c.name;
        if (juce::String (c.name).endsWith (".png"))
        {
            // The PNG header's width and height, big-endian at bytes 16 and 20.
            ASSERT_GE (bytes.getSize(), 24u);
            const auto* b = static_cast<const uint8_t*> (bytes.getData());
            // Big-endian bytes 00 00 05 00 give 0x500 = 1280; the height's bytes 00 00 03 20 give
            // 0x320 = 800.
            EXPECT_EQ ((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19], 1280);
            EXPECT_EQ ((b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23], 800);
        }
    }
    // Exactly the SVG and the PNG remain, so neither the refused JPEG nor any other file is left
    // in the folder.
    EXPECT_EQ (scratch.folder.findChildFiles (juce::File::findFiles, false).size(), 2) << "nothing left beside the pictures";
}

// How the picture draws parameter `name` in `role`: "" when it does not, else the item's state or
// value as it carries them, or "drawn".
std::string drawn (const std::string& svg, const std::string& name, const std::string& role)
{
    // Only the document's direct children are searched. The result prefers `data-state`, then
    // `data-value`, then "drawn", and "no XML" keeps a parse failure apart from the "" of an
    // undrawn item.
    const auto document = juce::parseXML (juce::String::fromUTF8 (svg.c_str()));
    if (document == nullptr)
        return "no XML";
    for (const auto* item : document->getChildIterator())
        if (item->getStringAttribute ("data-param") == juce::String (name) && item->getStringAttribute ("data-role") == juce::String (role))
            return item->getStringAttribute ("data-state", item->getStringAttribute ("data-value", "drawn")).toStdString();
    return "";
}

TEST (Picture, DrawsWhatTheValuesSay)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<int, float>> values; // the rest read 0
        const char* name;                          // the item's parameter
        const char* role;                          // and role
        const char* expected;                      // what drawn() says
    };
    // Values are normalised floats: `actionState` 1/6 offers install, 2/6 a ready release and 1.0
    // an update. `touchFeedback` is (apply + 1)/206, so zero lights no button. Per these cases,
    // `selectedRow` 5/6 draws as selection "4" and `installProgress` 0.5 as phase "2".
    const Case cases[] = {
        { "install offered", { { actionState, 1 / 6.0f } }, "prepare", "button", "enabled" },
        { "no install while an update is offered", { { actionState, 1.0f } }, "prepare", "button", "disabled" },
        { "update offered", { { actionState, 1.0f } }, "updatePlugin", "button", "enabled" },
        { "a release ready", { { actionState, 2 / 6.0f } }, "apply", "button", "enabled" },
        { "the running command is lit", { { actionState, 2 / 6.0f }, { touchFeedback, (apply + 1) / 206.0f } }, "apply", "button", "pressed" },
        { "uninstall of an installed product", { { uninstallAvailable, 1.0f } }, "requestUninstall", "button", "enabled" },
        { "no picker, no drive rows", {}, "chooseDrive0", "button", "" },
        { "a picker of one drive", { { driveNotice, 1.0f }, { driveOption0, 1.0f } }, "chooseDrive0", "button", "enabled" },
        { "no second row of one drive", { { driveNotice, 1.0f }, { driveOption0, 1.0f } }, "chooseDrive1", "button", "" },
        { "the store-update notice", { { storeUpdateNotice, 1.0f } }, "acceptStoreUpdate", "button", "enabled" },
        { "the uninstall confirmation", { { uninstallNotice, 1.0f } }, "confirmUninstall", "button", "enabled" },
        { "no notice, no confirmation", {}, "confirmUninstall", "button", "" },
        { "the fifth slot selected", { { selectedRow, 5 / 6.0f } }, "selectedRow", "selection", "4" },
        { "nothing selected", {}, "selectedRow", "selection", "" },
        { "the instruments", { { kindIndex, 0.5f } }, "kindIndex", "selection", "1" },
        { "install phase 2 of 4", { { installProgress, 0.5f } }, "installProgress", "progress", "2" },
        { "a catalog of one page", {}, "catalogScroll", "scroll", "" },
        { "a catalog that scrolls", { { catalogCanScroll, 1.0f } }, "catalogWheel", "wheel", "drawn" },
        { "genres on the genre page", {}, "kitTrap", "button", "enabled" },
        { "hip-hop only when a kit has it", {}, "kitHipHop", "button", "disabled" },
        { "no genres in a list", { { kitInList, 1.0f } }, "kitTrap", "button", "" },
        { "a kit row opens", { { kitInList, 1.0f }, { kitRow0, 0.5f } }, "kitOpen0", "button", "enabled" },
        { "a kit row does not play", { { kitInList, 1.0f }, { kitRow0, 0.5f } }, "kitPlay0", "button", "" },
        { "a sound row plays", { { kitInList, 1.0f }, { kitRow0, 1.0f } }, "kitPlay0", "button", "enabled" },
        { "the drum cursor", { { kitInList, 1.0f }, { kitCursor0 + 2, 1.0f } }, "kitCursor2", "panel", "drawn" },
        { "a folder is used on the folders page", { { kitInList, 1.0f }, { kitMode, 1.0f } }, "kitUseFolder", "button", "enabled" },
    };
    for (const Case& c : cases)
    {
        // A hand-made surface with empty texts and every value zero except the case's own, so the
        // SVG is drawn from values alone.
        kvohost::Surface surface;
        surface.loaded = true;
        surface.texts.resize (parameterCount);
        surface.values.assign (parameterCount, 0.0f);
        // Each index must be below `parameterCount`, the size the values were given above.
        for (const auto& [index, value] : c.values)
            surface.values[static_cast<size_t> (index)] = value;
        EXPECT_EQ (drawn (kvohost::svg (surface), c.name, c.role), c.expected) << c.what;
    }
}

// The texts the picture shows for parameters, sorted: a drive row's two path lines count as one,
// as the screen text joins them.
std::vector<std::string> pictureTexts (const std::string& svg)
{
    // Unlike drawn(), labels are collected at any depth. They are keyed by parameter name, so a
    // later label of the same parameter replaces an earlier one.
    const auto document = juce::parseXML (juce::String::fromUTF8 (svg.c_str()));
    std::map<juce::String, juce::String> labels;
    if (document == nullptr)
        return { "the picture is no XML" };
    std::function<void (const juce::XmlElement&)> collect = [&] (const juce::XmlElement& element) {
        if (element.hasTagName ("g") && element.getStringAttribute ("data-role") == "label")
            labels[element.getStringAttribute ("data-param")] = element.getAllSubText();
        for (const auto* child : element.getChildIterator())
            collect (*child);
    };
    collect (*document);
    // For each drive row the end line is appended to its path line and then erased. The end is
    // erased even when there is no path line, so an end line never counts on its own.
    for (int row = 0; row < driveRows; ++row)
    {
        const juce::String path = enumeratorName (drivePath0 + row), end = enumeratorName (drivePathEnd0 + row);
        if (labels.count (path) != 0)
            labels[path] += labels[end];
        labels.erase (end);
    }
    std::vector<std::string> texts;
    // Empty labels are dropped, just as screenTexts skips an empty pair of quotes, so an unused
    // row adds nothing to either side.
    for (const auto& [name, text] : labels)
        if (text.isNotEmpty())
            texts.push_back (text.toStdString());
    // Sorting removes the layout's order from the comparison, but duplicates stay, so each text
    // must appear as often on both sides.
    std::sort (texts.begin(), texts.end());
    return texts;
}

// The quoted texts of the screen text, sorted.
std::vector<std::string> screenTexts (const std::string& screen)
{
    std::vector<std::string> texts;
    // Quotes are paired in order: the search resumes after each closing quote. For `a: "x" b: ""`
    // the result is just "x". An unmatched last quote ends the scan.
    for (size_t open = screen.find ('"'); open != std::string::npos; open = screen.find ('"', open))
    {
        const size_t close = screen.find ('"', open + 1);
        if (close == std::string::npos)
            break;
        if (close > open + 1)
            texts.push_back (screen.substr (open + 1, close - open - 1));
        open = close + 1;
    }
    std::sort (texts.begin(), texts.end());
    return texts;
}

void expectPictureShowsTheScreen (kvohost::Session& session, const char* state)
{
    // One capture feeds both the SVG and the screen text, so the two always describe the same
    // state.
    const kvohost::Surface surface = kvohost::capture (session);
    const std::string screen = kvohost::screen (surface);
    EXPECT_EQ (pictureTexts (kvohost::svg (surface)), screenTexts (screen)) << state << "\n" << screen;
}

TEST (PictureInside, ShowsTheScreenTextsInEachState)
{
    // The body only runs inside the sandbox started by PictureOnMpc, which supplies the drives,
    // the installed store and Velbo, and KVO_PICTURE_TREE.
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    expectPictureShowsTheScreen (store.session, "start");

    store.refreshCatalog (installable);
    // The second catalog entry is Velbo, installed at 1.2.0 while 1.3.0 is released, so it is
    // offered as an update.
    store.select (firstProduct + 1, "KVO Velbo", update);
    store.expectLabel (updateVersion, "1.3.0 update available");
    expectPictureShowsTheScreen (store.session, "catalog with Velbo selected");

    store.press (updatePlugin);
    store.expectValue (driveNotice, 1.0f);
    // The two drive lines, /nvme and /sdcard, fill one page of the picker.
    store.expectLabel (drivePageLabel, "1-2 of 2");
    expectPictureShowsTheScreen (store.session, "drive picker");
    store.press (cancelDrivePicker);
    store.expectValue (driveNotice, 0.0f);

    store.press (requestUninstall);
    store.expectValue (uninstallNotice, 1.0f);
    expectPictureShowsTheScreen (store.session, "uninstall confirmation");
    store.press (dismissUninstall);
    store.expectValue (uninstallNotice, 0.0f);

    store.press (kitTrap);
    store.expectLabel (kitHeading, "Trap");
    store.press (kitOpen0);
    // Opening the genre's first row moves `kitMode` to 0.4 (the kit list); opening the kit's row
    // moves it to 0.6 (its sounds), whose first is "Kick".
    store.expectValue (kitMode, 0.4f);
    store.press (kitOpen0);
    store.expectValue (kitMode, 0.6f);
    store.expectLabel (kitLabel0, "Kick");
    expectPictureShowsTheScreen (store.session, "drum sounds");

    // The maker publishes store 1.1.0: a manual check opens the notice.
    const juce::File listing = juce::File (std::getenv ("KVO_PICTURE_TREE")).getChildFile ("v1/store/armv7/current");
    // Raising the quoted store version in the served listing above the installed 1.0.0 makes the
    // manual check find a newer store.
    ASSERT_TRUE (listing.replaceWithText (listing.loadFileAsString().replace ("\"1.0.0\"", "\"1.1.0\"")));
    store.press (checkStoreUpdate);
    store.expectValue (storeUpdateNotice, 1.0f);
    expectPictureShowsTheScreen (store.session, "store-update notice");
}

TEST (PictureOnMpc, ShowsTheScreenTextsInEachState)
{
    Scratch scratch;
    // The catalog mixes a description past four lines, a name holding & and <, which the SVG must
    // escape for its text to match the screen's, a category, and coming-soon entries.
    const juce::var site = parse (R"({
        "catalog": [
            {"id": "ferrow", "name": "KVO Ferrow", "visibility": "public", "release_status": "released", "description": "A PCM instrument"},
            {"id": "velbo", "name": "KVO Velbo", "visibility": "public", "release_status": "released",
             "description": "A motion synth: eight voices, morphing wavetables and a long tail that goes on past four lines of text"},
            {"id": "drovik", "name": "KVO Drovik", "visibility": "public", "release_status": "released", "category": "Mixing Effect"},
            {"id": "kessa", "name": "Kessa & <Friends>", "visibility": "public", "release_status": "released"},
            {"id": "ostrel", "name": "Ostrel", "visibility": "public", "release_status": "coming-soon"},
            {"id": "sarn", "name": "Sarn", "visibility": "public", "release_status": "coming-soon"},
            {"id": "pell", "name": "Pell Racks", "visibility": "public", "release_status": "released"}
        ],
        "releases": [{"product": "velbo", "version": "1.3.0"}, {"product": "ferrow", "version": "2.1.0"}],
        "store": {"version": "1.0.0"}
    })");
    // Two short 8 kHz samples under one trap kit; the snare's long name tests how a long label is
    // drawn against the screen text.
    const juce::var drums = parse (R"({"kits": [{"id": "808", "name": "808 Kit", "genre": "trap", "samples": [
        {"id": "kick", "name": "Kick", "group": "Drums / Kicks", "ms": 20, "rate": 8000},
        {"id": "snare", "name": "Snare Hit Extra Crunchy Layer 1", "group": "Drums / Snares", "ms": 20, "rate": 8000}]}]})");
    std::vector<std::string> lines = siteLines (scratch, site);
    const juce::File tree = drumTree (scratch.folder, drums);
    // Set before the sandbox starts so that the inner test can find the served tree and edit the
    // store listing.
    setenv ("KVO_PICTURE_TREE", tree.getFullPathName().toRawUTF8(), 1);
    // Two drives, store 1.0.0 on /nvme and Velbo 1.2.0 installed there: this is what makes the
    // update, the drive picker and the uninstall states reachable.
    for (const char* line : { "drive /nvme", "drive /sdcard", "store /nvme version=1.0.0", "data", "plugin /nvme velbo version=1.2.0" })
        lines.push_back (line);
    // Runs the PictureInside tests inside the sandbox built from these lines.
    KVO_RUN_IN_SANDBOX (lines, "PictureInside.*");
}
} // namespace
