// The store's screen on the MPC: the catalog and its product panel on the left, the drum browser on
// the right, the drive picker and the two notices over the catalog. Only this file places things.
#include "ScreenLayout.h"
#include "../../plugin/StoreLayout.h"

#include <cmath>
#include <sstream>
#include <utility>

namespace kvohost
{
namespace
{
using namespace kvostore::layout;

// Each When tests one parameter: holds rounds it to one of `choices` positions and accepts it when
// that position's bit is set in `accepted`. With perItem, item k reads parameter + k.
const When pickerOpen { .parameter = driveNotice };
const When updateNoticeOpen { .parameter = storeUpdateNotice };
const When uninstallNoticeOpen { .parameter = uninstallNotice };
const When catalogScrolls { .parameter = catalogCanScroll };
const When driveRowShown { .parameter = driveOption0, .perItem = true };
// Install is offered while the action state is at the installable or install position.
const When offersInstall { .parameter = actionState, .choices = storeActionChoices, .accepted = 1u << installable | 1u << install };
const When offersUpdate { .parameter = actionState, .choices = storeActionChoices, .accepted = 1u << update };
const When offersApply { .parameter = actionState, .choices = storeActionChoices, .accepted = 1u << applyRestart };
const When removable { .parameter = uninstallAvailable };
// Accepts only position 0, so the genre buttons show while no kit list is open.
const When onGenres { .parameter = kitInList, .accepted = 1u << 0 };
const When inList { .parameter = kitInList };
const When hipHopOffered { .parameter = kitHasHipHop };
// kitRow: 0 an empty slot, 0.5 a row to open, 1 a sound.
const When rowFilled { .parameter = kitRow0, .choices = 3, .accepted = 1u << 1 | 1u << 2, .perItem = true };
// kitRow reads 0, 0.5 and 1, which map to positions 0, 1 and 2: a row with 0.5 shows Open, while a
// row with 1 shows Play and Get, which share Open's box.
const When rowOpens { .parameter = kitRow0, .choices = 3, .accepted = 1u << 1, .perItem = true };
const When rowIsSound { .parameter = kitRow0, .choices = 3, .accepted = 1u << 2, .perItem = true };
// Row k's frame reads kitCursor0 + k, so each row has its own cursor parameter.
const When cursorHere { .parameter = kitCursor0, .perItem = true };
const When kitScrolls { .parameter = kitCanScroll };
// kitMode: genres, kits, groups, sounds, drives, folders.
const When kitWhole { .parameter = kitMode, .choices = 6, .accepted = 1u << 2 | 1u << 3 };
const When kitFolders { .parameter = kitMode, .choices = 6, .accepted = 1u << 5 };

// Catalog tiles: three lines of two.
const Box tile { 16, 68, 252, 130 };
const int tileDx = 258, tileDy = 140;

// Lists places in painting order. A shade and its overlay come after the catalog they cover, which
// the SVG's stacking, the page's covered test and offeredButtons all depend on.
std::vector<Place> makeLayout()
{
    // Rows of items step by dx across columns and dy down lines. A place with fifth gets its
    // parameters from catalogParameter; the rest count up from parameter.
    return {
        // The catalog page.
        { .box = { 0, 0, screenWidth, screenHeight }, .style = Style::backdrop },
        { .box = { 0, 0, 852, 800 }, .style = Style::screen },
        { .role = Role::button, .parameter = refresh, .box = { 16, 12, 150, 40 }, .text = "Refresh Store" },
        { .role = Role::button, .parameter = allKinds, .count = 3, .box = { 180, 12, 104, 40 }, .columns = 3, .dx = 108, .text = "All|Instruments|Effects" },
        { .role = Role::selection, .parameter = kindIndex, .count = 3, .box = { 180, 12, 104, 40 }, .columns = 3, .dx = 108, .style = Style::frame, .choices = 3 },
        { .role = Role::button, .parameter = allAvailability, .count = 3, .box = { 520, 12, 104, 40 }, .columns = 3, .dx = 108, .text = "All|Available|Coming soon" },
        { .role = Role::selection, .parameter = availabilityIndex, .count = 3, .box = { 520, 12, 104, 40 }, .columns = 3, .dx = 108, .style = Style::frame, .choices = 3 },
        { .role = Role::button, .parameter = firstProduct, .count = rows, .box = tile, .columns = catalogColumns, .dx = tileDx, .dy = tileDy, .style = Style::tile, .fifth = fifthProduct },
        { .role = Role::selection, .parameter = selectedRow, .count = rows, .box = tile, .columns = catalogColumns, .dx = tileDx, .dy = tileDy, .style = Style::frame, .choices = rows + 1, .firstChoice = 1 },
        { .role = Role::art, .parameter = firstArt, .count = rows, .box = { 26, 78, 48, 48 }, .columns = catalogColumns, .dx = tileDx, .dy = tileDy, .fifth = fifthArt, .choices = artChoices },
        { .role = Role::label, .parameter = firstTitle, .count = rows, .box = { 84, 80, 176, 22 }, .columns = catalogColumns, .dx = tileDx, .dy = tileDy, .style = Style::strong, .fifth = fifthTitle },
        { .role = Role::label, .parameter = firstType, .count = rows, .box = { 84, 104, 176, 20 }, .columns = catalogColumns, .dx = tileDx, .dy = tileDy, .style = Style::small, .fifth = fifthType },
        { .role = Role::label, .parameter = firstAvailability, .count = rows, .box = { 26, 166, 234, 22 }, .columns = catalogColumns, .dx = tileDx, .dy = tileDy, .fifth = fifthAvailability },
        { .role = Role::scroll, .parameter = catalogScroll, .box = { 534, 68, 10, 410 }, .shown = catalogScrolls },
        { .role = Role::button, .parameter = previous, .box = { 16, 490, 120, 40 }, .text = "\u2039 Previous" },
        { .role = Role::label, .parameter = pageLabel, .box = { 146, 490, 196, 40 }, .style = Style::centred },
        { .role = Role::button, .parameter = next, .box = { 352, 490, 120, 40 }, .text = "Next \u203a" },
        { .role = Role::wheel, .parameter = catalogWheel, .box = { 484, 486, 48, 48 }, .shown = catalogScrolls },

        // The selected product.
        { .box = { 552, 68, 288, 462 }, .style = Style::card },
        { .role = Role::art, .parameter = selectedArt, .box = { 566, 80, 72, 72 }, .choices = artChoices },
        { .role = Role::label, .parameter = selectedLabel, .box = { 648, 82, 184, 24 }, .style = Style::strong },
        { .role = Role::label, .parameter = selectedType, .box = { 648, 108, 184, 20 }, .style = Style::small },
        { .role = Role::label, .parameter = pluginCompatibility, .box = { 648, 130, 184, 20 }, .style = Style::small },
        { .role = Role::label, .parameter = description0, .count = 4, .box = { 566, 162, 266, 20 }, .dy = 22 },
        { .role = Role::label, .parameter = installedLabel, .box = { 566, 256, 266, 24 }, .style = Style::strong },
        { .role = Role::label, .parameter = updateVersion, .box = { 566, 282, 266, 20 } },
        { .role = Role::button, .parameter = prepare, .box = { 566, 316, 128, 40 }, .text = "Install", .enabled = offersInstall },
        { .role = Role::button, .parameter = updatePlugin, .box = { 704, 316, 128, 40 }, .text = "Update", .enabled = offersUpdate },
        { .role = Role::button, .parameter = apply, .box = { 566, 364, 266, 40 }, .text = "Apply + Restart", .enabled = offersApply },
        { .role = Role::button, .parameter = reinstall, .box = { 566, 412, 128, 40 }, .text = "Reinstall", .enabled = removable },
        { .role = Role::button, .parameter = requestUninstall, .box = { 704, 412, 128, 40 }, .text = "Uninstall", .enabled = removable },
        { .role = Role::button, .parameter = cancel, .box = { 566, 460, 266, 40 }, .text = "Cancel" },

        // Status, install progress and the store's own version.
        { .box = { 16, 546, 824, 126 }, .style = Style::card },
        { .role = Role::label, .parameter = statusLabel, .count = 3, .box = { 30, 556, 500, 26 }, .dy = 28, .style = Style::status },
        { .role = Role::label, .parameter = driveTargetLabel, .box = { 548, 556, 280, 22 } },
        { .role = Role::progress, .parameter = installProgress, .box = { 548, 588, 280, 14 }, .choices = 5 },
        { .role = Role::label, .parameter = storeCheckResult, .box = { 548, 612, 280, 22 }, .style = Style::small },
        { .role = Role::button, .parameter = checkStoreUpdate, .box = { 16, 688, 220, 40 }, .text = "Check for store update" },
        { .role = Role::caption, .box = { 600, 688, 236, 40 }, .text = "Benchbazaar", .style = Style::right },

        // The drive picker over the catalog.
        { .box = { 0, 0, 852, 800 }, .style = Style::shade, .shown = pickerOpen },
        { .box = { 96, 84, 660, 492 }, .style = Style::card, .shown = pickerOpen },
        { .role = Role::caption, .box = { 120, 98, 360, 30 }, .text = "Choose a drive", .style = Style::heading, .shown = pickerOpen },
        { .role = Role::label, .parameter = drivePageLabel, .box = { 560, 98, 172, 30 }, .style = Style::right, .shown = pickerOpen },
        { .role = Role::button, .parameter = chooseDrive0, .count = driveRows, .box = { 120, 138, 612, 84 }, .dy = 92, .style = Style::row, .shown = driveRowShown },
        { .role = Role::label, .parameter = driveName0, .count = driveRows, .box = { 136, 146, 300, 24 }, .dy = 92, .style = Style::strong, .shown = driveRowShown },
        { .role = Role::label, .parameter = driveSpace0, .count = driveRows, .box = { 448, 146, 268, 24 }, .dy = 92, .style = Style::right, .shown = driveRowShown },
        { .role = Role::label, .parameter = drivePath0, .count = driveRows, .box = { 136, 174, 580, 20 }, .dy = 92, .style = Style::small, .shown = driveRowShown },
        { .role = Role::label, .parameter = drivePathEnd0, .count = driveRows, .box = { 136, 196, 580, 20 }, .dy = 92, .style = Style::small, .shown = driveRowShown },
        { .role = Role::button, .parameter = previousDrivePage, .box = { 120, 518, 140, 44 }, .text = "\u2039 Previous", .shown = pickerOpen },
        { .role = Role::button, .parameter = nextDrivePage, .box = { 270, 518, 140, 44 }, .text = "Next \u203a", .shown = pickerOpen },
        { .role = Role::button, .parameter = cancelDrivePicker, .box = { 592, 518, 140, 44 }, .text = "Cancel", .shown = pickerOpen },

        // The store-update notice.
        { .box = { 0, 0, 852, 800 }, .style = Style::shade, .shown = updateNoticeOpen },
        { .box = { 176, 210, 500, 280 }, .style = Style::card, .shown = updateNoticeOpen },
        { .role = Role::label, .parameter = storeUpdateHeading, .box = { 200, 228, 452, 32 }, .style = Style::heading, .shown = updateNoticeOpen },
        { .role = Role::label, .parameter = storeUpdateVersion, .box = { 200, 270, 452, 24 }, .shown = updateNoticeOpen },
        { .role = Role::button, .parameter = acceptStoreUpdate, .box = { 200, 420, 200, 44 }, .text = "Update the store", .shown = updateNoticeOpen },
        { .role = Role::button, .parameter = dismissStoreUpdate, .box = { 452, 420, 200, 44 }, .text = "Later", .shown = updateNoticeOpen },

        // The uninstall confirmation.
        { .box = { 0, 0, 852, 800 }, .style = Style::shade, .shown = uninstallNoticeOpen },
        { .box = { 176, 210, 500, 280 }, .style = Style::card, .shown = uninstallNoticeOpen },
        { .role = Role::caption, .box = { 200, 228, 452, 32 }, .text = "Uninstall the selected plugin?", .style = Style::heading, .shown = uninstallNoticeOpen },
        { .role = Role::label, .parameter = uninstallScope, .box = { 200, 270, 452, 24 }, .shown = uninstallNoticeOpen },
        { .role = Role::button, .parameter = confirmUninstall, .box = { 200, 420, 200, 44 }, .text = "Uninstall", .shown = uninstallNoticeOpen },
        { .role = Role::button, .parameter = dismissUninstall, .box = { 452, 420, 200, 44 }, .text = "Keep", .shown = uninstallNoticeOpen },

        // The drum browser.
        { .box = { 860, 0, 420, 800 }, .style = Style::screen },
        { .role = Role::label, .parameter = kitHeading, .box = { 876, 12, 256, 30 }, .style = Style::heading },
        { .role = Role::label, .parameter = kitRange, .box = { 1140, 12, 124, 30 }, .style = Style::right },
        { .role = Role::button, .parameter = kitBack, .count = 3, .box = { 876, 52, 90, 36 }, .columns = 3, .dx = 96, .text = "\u2039 Back|\u2039 Page|Page \u203a" },
        { .role = Role::button, .parameter = kitChooseFolder, .box = { 1164, 52, 100, 36 }, .text = "Folder" },
        { .role = Role::button, .parameter = kitTrap, .box = { 900, 112, 344, 64 }, .text = "Trap", .style = Style::row, .shown = onGenres },
        { .role = Role::button, .parameter = kitHipHop, .box = { 900, 188, 344, 64 }, .text = "Hip Hop", .style = Style::row, .shown = onGenres, .enabled = hipHopOffered },
        { .role = Role::button, .parameter = kitBoomBap, .box = { 900, 264, 344, 64 }, .text = "Boom Bap", .style = Style::row, .shown = onGenres },
        { .role = Role::button, .parameter = kitRap, .box = { 900, 340, 344, 64 }, .text = "Rap", .style = Style::row, .shown = onGenres },
        { .parameter = kitRow0, .count = kitRows, .box = { 876, 100, 368, 84 }, .dy = 90, .style = Style::row, .shown = rowFilled },
        { .parameter = kitCursor0, .count = kitRows, .box = { 876, 100, 368, 84 }, .dy = 90, .style = Style::frame, .shown = cursorHere },
        { .role = Role::label, .parameter = kitLabel0, .count = kitRows, .box = { 888, 106, 236, 22 }, .dy = 90, .style = Style::strong },
        { .role = Role::label, .parameter = kitNameTail0, .count = kitRows, .box = { 888, 128, 236, 20 }, .dy = 90 },
        { .role = Role::label, .parameter = kitDetail0, .count = kitRows, .box = { 888, 152, 236, 20 }, .dy = 90, .style = Style::small },
        { .role = Role::button, .parameter = kitOpen0, .count = kitRows, .box = { 1136, 106, 100, 32 }, .dy = 90, .text = "Open", .shown = rowOpens },
        { .role = Role::button, .parameter = kitPlay0, .count = kitRows, .box = { 1136, 106, 100, 32 }, .dy = 90, .text = "Play", .shown = rowIsSound },
        { .role = Role::button, .parameter = kitDownload0, .count = kitRows, .box = { 1136, 146, 100, 32 }, .dy = 90, .text = "Get", .shown = rowIsSound },
        { .role = Role::scroll, .parameter = kitScroll, .box = { 1254, 100, 10, 444 }, .shown = kitScrolls },
        { .role = Role::button, .parameter = kitDownloadAll, .box = { 876, 558, 150, 40 }, .text = "Download kit", .shown = kitWhole },
        { .role = Role::button, .parameter = kitUseFolder, .box = { 876, 558, 150, 40 }, .text = "Use this folder", .shown = kitFolders },
        { .role = Role::button, .parameter = kitStop, .box = { 1036, 558, 90, 40 }, .text = "Stop" },
        { .role = Role::button, .parameter = kitRefresh, .box = { 1132, 558, 76, 40 }, .text = "Reload" },
        { .role = Role::wheel, .parameter = kitWheel, .box = { 1216, 554, 48, 48 }, .shown = inList },
        { .box = { 876, 614, 388, 170 }, .style = Style::card },
        { .role = Role::label, .parameter = kitStatus0, .count = 3, .box = { 888, 622, 364, 24 }, .dy = 26, .style = Style::status },
        { .role = Role::caption, .box = { 888, 702, 364, 16 }, .text = "Download folder", .style = Style::small },
        { .role = Role::label, .parameter = kitDestination0, .count = 3, .box = { 888, 720, 364, 20 }, .dy = 20, .style = Style::small },
    };
}

// The words match the data-role values the picture writes, so the JSON layout and the SVG name
// roles alike. The empty string is only for a value outside the enumerators.
const char* roleName (Role role)
{
    switch (role)
    {
        case Role::panel: return "panel";
        case Role::caption: return "caption";
        case Role::label: return "label";
        case Role::button: return "button";
        case Role::art: return "art";
        case Role::selection: return "selection";
        case Role::progress: return "progress";
        case Role::scroll: return "scroll";
        case Role::wheel: return "wheel";
    }
    return "";
}
} // namespace

// Built once, on the first call, and then shared by reference for the life of the program.
const std::vector<Place>& screenLayout()
{
    static const std::vector<Place> places = makeLayout();
    return places;
}

// A place without a parameter gives -1 for every item. Plain places count on from their first
// parameter, so description0 item 2 is description0 + 2.
int itemParameter (const Place& place, int item)
{
    if (place.parameter < 0)
        return -1;
    return place.fifth < 0 ? place.parameter + item : catalogParameter (place.parameter, place.fifth, item);
}

// Lays items out in rows of `columns` (taken as 1 when below 1). allKinds item 2, with 3 columns
// and dx 108, lands at x 180 + 216 = 396 on the same line.
Box itemBox (const Place& place, int item)
{
    const int columns = place.columns < 1 ? 1 : place.columns;
    Box box = place.box;
    box.x += (item % columns) * place.dx;
    box.y += (item / columns) * place.dy;
    return box;
}

// Item 1 of "All|Instruments|Effects" is "Instruments". An item past the last bar gets the whole
// text, and a text without bars serves every item.
std::string itemText (const Place& place, int item)
{
    const std::string all = place.text;
    size_t start = 0;
    for (int i = 0; i < item; ++i)
    {
        const size_t bar = all.find ('|', start);
        if (bar == std::string::npos)
            return all;
        start = bar + 1;
    }
    // With no bar after start, npos - start is huge, so substr takes the rest of the text.
    return all.substr (start, all.find ('|', start) - start);
}

// Rounds a 0..1 value to the nearest of `choices` evenly spaced positions: 0.5 with 3 choices
// gives 1, and 0.74 with 5 gives lround(2.96) = 3.
int position (float value, int choices)
{
    return static_cast<int> (std::lround (value * static_cast<float> (choices - 1)));
}

// A When without a parameter always holds. An index past the values, or a position outside 0..31,
// fails, which keeps the shift within the 32-bit mask.
bool holds (const When& when, int item, const std::vector<float>& values)
{
    if (when.parameter < 0)
        return true;
    const int index = when.parameter + (when.perItem ? item : 0);
    if (index < 0 || static_cast<size_t> (index) >= values.size())
        return false;
    const int at = position (values[static_cast<size_t> (index)], when.choices);
    return at >= 0 && at < 32 && (when.accepted >> at & 1u) != 0;
}

// Walks the places in painting order. Each shown button records whether it is enabled. A shown
// shade then withdraws every button already drawn wholly inside it, while the overlay's own
// buttons, drawn after the shade, stay. With the picker open, catalog buttons are withdrawn but
// the drum browser at x 860 is not.
std::vector<bool> offeredButtons (const std::vector<float>& values)
{
    std::vector<bool> offered (values.size(), false);
    std::vector<std::pair<int, Box>> drawn;
    for (const Place& place : screenLayout())
    {
        if (place.role == Role::panel && place.style == Style::shade && holds (place.shown, 0, values))
        {
            const Box& shade = place.box;
            for (const auto& [parameter, box] : drawn)
                if (box.x >= shade.x && box.y >= shade.y && box.x + box.width <= shade.x + shade.width
                    && box.y + box.height <= shade.y + shade.height)
                    offered[static_cast<size_t> (parameter)] = false;
        }
        if (place.role != Role::button)
            continue;
        for (int item = 0; item < place.count; ++item)
        {
            const int parameter = itemParameter (place, item);
            if (parameter < 0 || static_cast<size_t> (parameter) >= values.size() || ! holds (place.shown, item, values))
                continue;
            // A later place with the same parameter overwrites an earlier one's answer.
            offered[static_cast<size_t> (parameter)] = holds (place.enabled, item, values);
            drawn.push_back ({ parameter, itemBox (place, item) });
        }
    }
    return offered;
}

// Lists every item of every place with its role and box, whether shown or not. Selection items all
// name the place's own parameter, since one parameter picks among them.
std::string layoutJson()
{
    std::ostringstream out;
    out << "[";
    // The first entry is preceded by a newline and each later one by ",\n", so the array never
    // ends in a stray comma.
    const char* separator = "\n";
    for (const Place& place : screenLayout())
        for (int item = 0; item < place.count; ++item)
        {
            const Box box = itemBox (place, item);
            const int parameter = place.role == Role::selection ? place.parameter : itemParameter (place, item);
            out << separator << "{\"parameter\": \"" << enumeratorName (parameter) << "\", \"role\": \"" << roleName (place.role)
                << "\", \"x\": " << box.x << ", \"y\": " << box.y << ", \"width\": " << box.width << ", \"height\": " << box.height << "}";
            separator = ",\n";
        }
    out << "\n]\n";
    return out.str();
}
} // namespace kvohost
