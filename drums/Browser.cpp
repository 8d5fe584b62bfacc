// The drum browser pages: the rows of each page, their publishing into the parameter bank, the
// drum commands, the folder chooser and the drum part of the worker's idle pass. Only the worker
// runs this file; the bank is written under Store::lock in one short copy per publish.
#include "DrumKits.h"
#include "../client/StoreClient.h"
#include "../install/NativeInstall.h"
#include "../plugin/Store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace kvostore
{
namespace
{
using namespace layout;

// Builds the rows of each drum browser page from the catalog or the file system, and copies one
// window of them into the store's labels and values for the host. handleDrums maps each command to
// a page change, a preview, a download or the folder chooser, and most paths end by rebuilding and
// publishing through showDrums. idleDrums runs in the worker's idle pass: it applies a requested
// scroll position, then wheel steps, then a wheel preview delayed through the caller's
// wheelAuditionAt. The chosen kit is kept by id in selected, and the chooser pages remember in
// returnTo the page they go back to.
const int folderRowLimit = 2048;
// Milliseconds after the last wheel step before the row under the cursor is auditioned.
const double wheelAuditionDelay = 65.0;

struct Genre
{
    int command;
    const char* slug;
    const char* title;
};

// Maps each genre command to its catalog slug and its shown title. genreOf and genreTitle search
// this table in order.
const Genre genres[] = {
    { kitTrap, "trap", "Trap" },
    { kitHipHop, "hip-hop", "Hip Hop" },
    { kitBoomBap, "boom-bap", "Boom Bap" },
    { kitRap, "rap", "Rap" },
};

juce::String genreTitle (const juce::String& slug)
{
    for (const Genre& genre : genres)
        if (slug == genre.slug)
            return genre.title;
    // An unknown slug is shown as Hip Hop.
    return "Hip Hop";
}

int rowCount (const DrumBrowser& drums)
{
    return static_cast<int> (drums.rows.size());
}

// Returns the first row of the last full window. A list shorter than kitRows stays at 0.
int lastPosition (const DrumBrowser& drums)
{
    return std::max (rowCount (drums) - kitRows, 0);
}

// The last level of a group path ("Drums / Kicks" shows as "Kicks").
juce::String lastLevel (const juce::String& group)
{
    const int split = group.lastIndexOf (" / ");
    return split < 0 ? group : group.substring (split + 3);
}

juce::String soundCount (size_t count)
{
    return juce::String (static_cast<int64_t> (count)) + " sounds";
}

// The chosen kit is found by its id, never by its position: a refresh may reorder the catalog.
const DrumKit* selectedKit (const DrumBrowser& drums)
{
    const auto found = std::find_if (drums.catalog.begin(), drums.catalog.end(),
                                     [&] (const DrumKit& kit) { return kit.id == drums.selected && kit.genre == drums.genre; });
    // The kit's genre must match the current genre too. The pointer points into catalog and is
    // valid only until the catalog is replaced.
    return drums.selected.isEmpty() || found == drums.catalog.end() ? nullptr : &*found;
}

const DrumSound* soundOf (const DrumKit& kit, const juce::String& id)
{
    const auto found = std::find_if (kit.sounds.begin(), kit.sounds.end(), [&] (const DrumSound& sound) { return sound.id == id; });
    return found == kit.sounds.end() ? nullptr : &*found;
}

// lstat does not follow links, so a symbolic link to a folder does not count as a plain folder.
bool plainFolder (const juce::File& folder)
{
    struct stat info {};
    return ::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode);
}

bool writableVolume (const juce::File& folder)
{
    struct statvfs volume {};
    return ::statvfs (folder.getFullPathName().toRawUTF8(), &volume) == 0 && (volume.f_flag & ST_RDONLY) == 0;
}

void genreKitRows (DrumBrowser& drums)
{
    for (const DrumKit& kit : drums.catalog)
        if (kit.genre == drums.genre)
            drums.rows.push_back ({ kit.name, soundCount (kit.sounds.size()), kit.id, {}, {} });
}

void groupRows (DrumBrowser& drums, const DrumKit& kit)
{
    // std::map orders its keys byte by byte, which for UTF-8 is code point order.
    std::map<std::string, size_t> groups;
    for (const DrumSound& sound : kit.sounds)
        ++groups[sound.group.toStdString()];
    // The first row has an empty group, which soundRows treats as all sounds.
    drums.rows.push_back ({ "All sounds", soundCount (kit.sounds.size()), {}, {}, {} });
    for (const auto& [text, count] : groups)
    {
        const juce::String group = juce::String::fromUTF8 (text.c_str(), static_cast<int> (text.size()));
        // The row keeps the full path in group so sounds are matched exactly, while its label
        // shows only the last level.
        drums.rows.push_back ({ lastLevel (group), soundCount (count), {}, {}, group });
    }
}

void soundRows (DrumBrowser& drums, const DrumKit& kit)
{
    for (const DrumSound& sound : kit.sounds)
        if (drums.group.isEmpty() || sound.group == drums.group)
            drums.rows.push_back ({ sound.name, sound.group, sound.id, {}, {} });
}

void driveRows (DrumBrowser& drums)
{
    for (const Drive& drive : drives())
    {
        // Drives that are links or read-only are left out, and a folder already listed under
        // another path is added only once.
        if (! plainFolder (drive.folder) || ! writableVolume (drive.folder))
            continue;
        const bool listed = std::any_of (drums.rows.begin(), drums.rows.end(),
                                         [&] (const KitRow& row) { return sameDirectory (row.folder, drive.folder); });
        if (! listed)
            drums.rows.push_back ({ driveName (drive.folder), drive.folder.getFullPathName(), {}, drive.folder, {} });
    }
}

void folderRows (DrumBrowser& drums)
{
    if (! verifiedDrumFolder (drums.browsing))
        return;
    DIR* listing = ::opendir (drums.browsing.getFullPathName().toRawUTF8());
    if (listing == nullptr)
        return;
    // Stops at 2048 rows. buildRows has just cleared the rows, so this counts folder entries only.
    while (rowCount (drums) < folderRowLimit)
    {
        const dirent* entry = ::readdir (listing);
        if (entry == nullptr)
            break;
        // A name that is not UTF-8 (a FAT stick mounted with another character set) is skipped.
        const juce::String name = outsideText (entry->d_name);
        // Hidden and reserved folders are never offered: a download below one could become a plugin.
        if (name.isEmpty() || reservedDrumName (name))
            continue;
        const juce::File child = childFile (drums.browsing, name);
        // The child is listed only if it is a folder that is not a link and it passes canonical.
        if (plainFolder (child) && canonical (child))
            drums.rows.push_back ({ name, "Open folder", {}, child, {} });
    }
    ::closedir (listing);
}

juce::String heading (const DrumBrowser& drums)
{
    const DrumKit* kit = selectedKit (drums);
    switch (drums.page)
    {
        case KitPage::kits: return genreTitle (drums.genre);
        case KitPage::groups: return kit != nullptr ? kit->name : juce::String();
        case KitPage::sounds:
            if (drums.group.isNotEmpty())
                return lastLevel (drums.group);
            return kit != nullptr ? kit->name : juce::String();
        case KitPage::drives: return "Choose download drive";
        case KitPage::folders: return drums.browsing.getFileName();
        case KitPage::genres:
        default: return "Genres";
    }
}

void buildRows (DrumBrowser& drums)
{
    // Rows are always rebuilt from scratch; the genres page has none.
    drums.rows.clear();
    const DrumKit* kit = selectedKit (drums);
    switch (drums.page)
    {
        case KitPage::kits: genreKitRows (drums); break;
        case KitPage::groups: if (kit != nullptr) groupRows (drums, *kit); break;
        case KitPage::sounds: if (kit != nullptr) soundRows (drums, *kit); break;
        case KitPage::drives: driveRows (drums); break;
        case KitPage::folders: folderRows (drums); break;
        case KitPage::genres: break;
    }
}

juce::String rangeText (const DrumBrowser& drums)
{
    const int count = rowCount (drums);
    if (count == 0)
        return {};
    // The end of the range is clamped to count. With position 12 and 14 rows, and kitRows at least
    // 2, the text reads 13–14 of 14.
    const juce::String dash = juce::CharPointer_UTF8 ("\xe2\x80\x93");
    return juce::String (drums.position + 1) + dash + juce::String (std::min (drums.position + kitRows, count)) + " of "
         + juce::String (count);
}

// Publishes the current rows, clamping the window; the bank is written in one short locked copy.
void publishRows (Store& store)
{
    DrumBrowser& drums = store.drums;
    // position is clamped here, so handleDrums can move it by a whole window without checking
    // bounds.
    drums.position = juce::jlimit (0, lastPosition (drums), static_cast<int> (drums.position));
    const int count = rowCount (drums);
    const bool sounds = drums.page == KitPage::sounds;
    const juce::File shown = drums.page == KitPage::folders ? drums.browsing : drums.destination;
    const juce::String destination = shown == juce::File() ? juce::String ("Choose a download folder") : shown.getFullPathName();
    const bool hipHop = drums.page == KitPage::genres
                     && std::any_of (drums.catalog.begin(), drums.catalog.end(), [] (const DrumKit& kit) { return kit.genre == "hip-hop"; });
    const juce::String range = rangeText (drums);
    const juce::String title = heading (drums);

    std::lock_guard<std::mutex> hold (store.lock);
    store.values[kitMode] = static_cast<float> (drums.page) / 5.0f;
    store.labels[kitHeading] = title;
    for (int line = 0; line < 3; ++line)
    {
        // The message and the destination are each cut into three 23-character lines. A
        // 50-character text fills 0–22, 23–45 and 46–49, and text beyond 69 characters is not
        // shown.
        store.labels[kitStatus0 + line] = drums.message.substring (line * 23, line * 23 + 23);
        store.labels[kitDestination0 + line] = destination.substring (line * 23, line * 23 + 23);
    }
    store.labels[kitRange] = range;
    for (int i = 0; i < kitRows; ++i)
    {
        const int row = drums.position + i;
        const bool filled = row < count;
        const NameLines lines = filled ? splitName (drums.rows[static_cast<size_t> (row)].name) : NameLines();
        store.labels[kitLabel0 + i] = lines.first;
        store.labels[kitNameTail0 + i] = lines.second;
        store.labels[kitDetail0 + i] = filled ? drums.rows[static_cast<size_t> (row)].detail : juce::String();
        // 1 marks a sound row, 0.5 any other filled row and 0 an empty slot.
        store.values[kitRow0 + i] = filled ? (sounds ? 1.0f : 0.5f) : 0.0f;
        store.values[kitCursor0 + i] = filled && row == drums.cursor ? 1.0f : 0.0f;
    }
    // The value is 1 at the top of the list and 0 at the last window. applyScrollRequest inverts
    // the same mapping.
    store.values[kitScroll] = count > kitRows ? 1.0f - static_cast<float> (drums.position) / static_cast<float> (count - kitRows) : 1.0f;
    store.values[kitCanScroll] = count > kitRows ? 1.0f : 0.0f;
    store.values[kitInList] = drums.page == KitPage::genres ? 0.0f : 1.0f;
    store.values[kitHasHipHop] = hipHop ? 1.0f : 0.0f;
}

// A scrollRequest of -1 means none is pending. Zeroing the wheel drops steps that were meant for
// the old list.
void resetList (DrumBrowser& drums)
{
    drums.cursor = 0;
    drums.position = 0;
    drums.wheel.steps.store (0);
    drums.scrollRequest.store (-1.0f);
}

void chooseGenre (Store& store, const char* slug)
{
    DrumBrowser& drums = store.drums;
    drums.genre = slug;
    drums.page = KitPage::kits;
    resetList (drums);
    // The catalog loads when a genre is first chosen. The loading message is published and the
    // host refreshed before the load, so it shows during the wait.
    if (! drums.loaded)
    {
        drums.message = "Loading kits...";
        showDrums (store);
        refreshHost (store);
        loadDrumCatalog (store);
        drums.message = {};
    }
    if (std::none_of (drums.catalog.begin(), drums.catalog.end(), [&] (const DrumKit& kit) { return kit.genre == drums.genre; }))
        drums.message = "No kits in this genre yet";
    showDrums (store);
}

// Any playing preview is stopped before the page is left.
void goBack (Store& store)
{
    DrumBrowser& drums = store.drums;
    stop (drums.audio);
    switch (drums.page)
    {
        case KitPage::kits: drums.page = KitPage::genres; resetList (drums); break;
        case KitPage::groups: drums.page = KitPage::kits; resetList (drums); break;
        case KitPage::sounds: drums.page = KitPage::groups; resetList (drums); break;
        case KitPage::drives: drums.page = drums.returnTo; resetList (drums); break;
        case KitPage::folders:
            // Back from the folder that was opened on the drives page returns to the drives list;
            // below that folder, Back climbs one level.
            if (drums.browsing.getFullPathName() == drums.root.getFullPathName())
            {
                drums.page = KitPage::drives;
                resetList (drums);
            }
            else
            {
                drums.browsing = drums.browsing.getParentDirectory();
                drums.position = 0;
            }
            break;
        case KitPage::genres: break;
    }
    showDrums (store);
}

// The folder is checked again and saved to the state file, and only then used as the download
// destination.
void useFolder (Store& store)
{
    DrumBrowser& drums = store.drums;
    if (drums.page != KitPage::folders)
        return;
    require (verifiedDrumFolder (drums.browsing), "Drive or folder unavailable");
    saveStoreState (storeStateFile (store, "drum-kit-folder"), drums.browsing.getFullPathName());
    drums.destination = drums.browsing;
    drums.page = drums.returnTo;
    resetList (drums);
    drums.message = "Download folder saved";
    showDrums (store);
}

// After the catalog changed, the page showing the chosen kit (or the page the folder chooser
// returns to) keeps it by id; where the kit or its group is gone, that page falls back a level.
void followKit (DrumBrowser& drums)
{
    const bool chooser = drums.page == KitPage::drives || drums.page == KitPage::folders;
    // shown is a reference. On a chooser page it corrects the page to return to, and the chooser's
    // own list is not reset.
    KitPage& shown = chooser ? drums.returnTo : drums.page;
    const DrumKit* kit = selectedKit (drums);
    const bool inKit = shown == KitPage::groups || shown == KitPage::sounds;
    const bool groupGone = kit != nullptr && drums.group.isNotEmpty()
                        && std::none_of (kit->sounds.begin(), kit->sounds.end(), [&] (const DrumSound& sound) { return sound.group == drums.group; });
    if (inKit && kit == nullptr)
    {
        drums.selected = {};
        shown = KitPage::kits;
    }
    else if (shown == KitPage::sounds && groupGone)
        shown = KitPage::groups;
    else
        return;
    if (! chooser)
        resetList (drums);
}

void refreshKits (Store& store)
{
    DrumBrowser& drums = store.drums;
    stop (drums.audio);
    // The catalog may be replaced even when loading fails afterwards (at the state folder).
    try
    {
        loadDrumCatalog (store);
    }
    catch (...)
    {
        // followKit runs before the rethrow, so no page keeps pointing at a kit the replaced
        // catalog lacks.
        followKit (drums);
        throw;
    }
    followKit (drums);
    drums.message = "Kits refreshed";
    showDrums (store);
}

void openRow (Store& store, int offset)
{
    DrumBrowser& drums = store.drums;
    const int row = drums.position + offset;
    if (row < 0 || row >= rowCount (drums))
        return;
    const KitRow chosen = drums.rows[static_cast<size_t> (row)];
    switch (drums.page)
    {
        case KitPage::kits:
            // A row published before a failed refresh may name a kit the catalog no longer has.
            drums.selected = chosen.id;
            if (selectedKit (drums) == nullptr)
                return showDrums (store);
            drums.page = KitPage::groups;
            break;
        case KitPage::groups:
            drums.group = chosen.group;
            drums.page = KitPage::sounds;
            break;
        case KitPage::drives:
            require (verifiedDrumFolder (chosen.folder), "Drive or folder unavailable");
            drums.root = chosen.folder;
            drums.browsing = chosen.folder;
            drums.page = KitPage::folders;
            break;
        case KitPage::folders:
            require (verifiedDrumFolder (chosen.folder), "Drive or folder unavailable");
            drums.browsing = chosen.folder;
            break;
        // Opening a genre or sound row only republishes.
        case KitPage::genres:
        case KitPage::sounds:
            showDrums (store);
            return;
    }
    resetList (drums);
    showDrums (store);
}

// Without a usable destination, the folder chooser opens instead. Otherwise the status is
// published and the host refreshed before the download is called.
void downloadStep (Store& store, const DrumKit& kit, const DrumSound* sound)
{
    DrumBrowser& drums = store.drums;
    if (! verifiedDrumFolder (drums.destination))
    {
        kitBrowseDestination (drums);
        drums.message = "Choose a folder and retry";
        showDrums (store);
        return;
    }
    drums.message = juce::String (juce::CharPointer_UTF8 (sound == nullptr ? "Downloading kit\xe2\x80\xa6" : "Downloading sound\xe2\x80\xa6"));
    showDrums (store);
    refreshHost (store);
    downloadDrums (drums, kit, sound);
    showDrums (store);
}

// Play and download buttons act on the sounds page only, on a row that exists.
void soundButton (Store& store, int offset, bool play)
{
    DrumBrowser& drums = store.drums;
    const DrumKit* kit = selectedKit (drums);
    const int row = drums.position + offset;
    if (drums.page != KitPage::sounds || kit == nullptr || row < 0 || row >= rowCount (drums))
        return;
    const DrumSound* sound = soundOf (*kit, drums.rows[static_cast<size_t> (row)].id);
    if (sound == nullptr)
        return showDrums (store);
    if (! play)
    {
        downloadStep (store, *kit, sound);
        return;
    }
    // Playing moves the cursor to that row, so later wheel steps continue from there.
    drums.cursor = row;
    auditionDrum (drums, *kit, *sound, false);
    showDrums (store);
}

const char* genreOf (int action)
{
    for (const Genre& genre : genres)
        if (genre.command == action)
            return genre.slug;
    return nullptr;
}

void applyScrollRequest (Store& store, double& wheelAuditionAt)
{
    DrumBrowser& drums = store.drums;
    // exchange takes the request and marks it consumed in one step. For example, 0.25 with
    // lastPosition 20 gives round(0.75 * 20) = 15.
    const float taken = drums.scrollRequest.exchange (-1.0f);
    if (taken < 0.0f)
        return;
    const int position = static_cast<int> (std::lround ((1.0 - static_cast<double> (taken)) * lastPosition (drums)));
    if (position == drums.position)
        return;
    drums.position = position;
    // The cursor is kept inside the new window, and any pending wheel preview is cancelled.
    drums.cursor = juce::jlimit (position, position + kitRows - 1, static_cast<int> (drums.cursor));
    wheelAuditionAt = 0.0;
    publishRows (store);
    refreshHost (store);
}

void applyWheel (Store& store, double& wheelAuditionAt)
{
    DrumBrowser& drums = store.drums;
    const int32_t steps = drums.wheel.steps.exchange (0);
    const int count = rowCount (drums);
    if (steps == 0 || drums.page == KitPage::genres || count == 0)
        return;
    // The cursor is first clamped into the visible rows, then moved by steps in int64_t so a large
    // step count cannot overflow. With the cursor at 4 and -10 steps, the target is 0.
    const int current = juce::jlimit (static_cast<int> (drums.position), std::min (drums.position + kitRows - 1, count - 1),
                                      static_cast<int> (drums.cursor));
    const int target = static_cast<int> (juce::jlimit<int64_t> (0, count - 1, static_cast<int64_t> (current) + steps));
    if (target == current)
        return;
    drums.cursor = target;
    // The window scrolls only as far as needed to show the target.
    if (target < drums.position)
        drums.position = target;
    else if (target > drums.position + kitRows - 1)
        drums.position = std::min (target - (kitRows - 1), lastPosition (drums));
    if (drums.page == KitPage::sounds)
    {
        // Only the first step of a turn cuts the playing preview; later steps just push the timer.
        if (wheelAuditionAt <= 0.0)
            stop (drums.audio);
        wheelAuditionAt = milliseconds() + wheelAuditionDelay;
        drums.message = {};
    }
    publishRows (store);
    refreshHost (store);
}

void deferredAudition (Store& store, double& wheelAuditionAt)
{
    DrumBrowser& drums = store.drums;
    // Fires once the delay after the last wheel step has passed; a value of zero means nothing is
    // pending.
    if (wheelAuditionAt <= 0.0 || milliseconds() < wheelAuditionAt)
        return;
    wheelAuditionAt = 0.0;
    const DrumKit* kit = selectedKit (drums);
    const DrumSound* sound = drums.page == KitPage::sounds && kit != nullptr && drums.cursor >= 0 && drums.cursor < rowCount (drums)
                           ? soundOf (*kit, drums.rows[static_cast<size_t> (drums.cursor)].id) : nullptr;
    if (sound != nullptr)
    {
        // No command runs in the idle pass: a stop meant for the last one must not cut this preview.
        drums.cancelled.store (false);
        try
        {
            auditionDrum (drums, *kit, *sound, true);
        }
        catch (const std::exception& error)
        {
            // An error becomes the status message instead of escaping the idle pass.
            drums.message = juce::String::fromUTF8 (error.what());
        }
    }
    publishRows (store);
    refreshHost (store);
}
} // namespace

// The first line holds at most 23 characters and 23 UTF-8 bytes. A longer name breaks at the last
// space at index 12 or later. For example, "Deep Analog Kick Collection" is first cut to "Deep
// Analog Kick Collec". The space at 16 then moves the break, giving "Deep Analog Kick" and
// "Collection". The second line is trimmed and cut to 23 characters.
NameLines splitName (const juce::String& name)
{
    const int length = name.length();
    int k = 0;
    size_t bytes = 0;
    for (auto p = name.getCharPointer(); k < std::min (length, 23); ++p, ++k)
    {
        bytes += juce::CharPointer_UTF8::getBytesRequiredFor (*p);
        // A character that would pass 23 bytes is left for the second line, so a 2-byte character
        // starting at byte 22 moves down whole.
        if (bytes > 23)
            break;
    }
    if (length > k)
    {
        const int space = name.substring (0, k).lastIndexOfChar (' ');
        if (space >= 12)
            k = space;
    }
    return { name.substring (0, k), name.substring (k).trimStart().substring (0, 23) };
}

// Rebuilding first means publishRows always sees the rows of the current page.
void showDrums (Store& store)
{
    buildRows (store.drums);
    publishRows (store);
}

// Does not publish anything; its callers follow it with showDrums.
void kitBrowseDestination (DrumBrowser& drums)
{
    stop (drums.audio);
    // Pressed inside the chooser, it starts the chooser over but keeps where it returns to:
    // returning to the chooser itself would make Back loop.
    if (drums.page != KitPage::drives && drums.page != KitPage::folders)
        drums.returnTo = drums.page;
    drums.browsing = juce::File();
    drums.page = KitPage::drives;
    resetList (drums);
    drums.message = "Choose an MPC drive";
}

void handleDrums (Store& store, int action)
{
    DrumBrowser& drums = store.drums;
    // Each command starts with no status message, so an old message is cleared even when the
    // command sets none.
    drums.message = {};
    if (const char* slug = genreOf (action))
        return chooseGenre (store, slug);
    if (action >= kitOpen0 && action <= kitOpen5)
        return openRow (store, action - kitOpen0);
    if (action >= kitPlay0 && action <= kitPlay5)
        return soundButton (store, action - kitPlay0, true);
    if (action >= kitDownload0 && action <= kitDownload5)
        return soundButton (store, action - kitDownload0, false);
    switch (action)
    {
        case kitBack: return goBack (store);
        // Paging can overshoot, but publishRows clamps position, so Previous at 0 stays at 0.
        case kitPrevious: drums.position -= kitRows; return showDrums (store);
        case kitNext: drums.position += kitRows; return showDrums (store);
        case kitChooseFolder: kitBrowseDestination (drums); return showDrums (store);
        case kitUseFolder: return useFolder (store);
        case kitStop:
            stop (drums.audio);
            drums.message = "Stopped";
            return showDrums (store);
        case kitRefresh: return refreshKits (store);
        case kitDownloadAll:
            // Download all works only on a page inside a kit; elsewhere it only republishes.
            if ((drums.page == KitPage::groups || drums.page == KitPage::sounds) && selectedKit (drums) != nullptr)
                return downloadStep (store, *selectedKit (drums), nullptr);
            return showDrums (store);
        default: return;
    }
}

// The order matters. A scroll request moves the window before wheel steps move the cursor within
// it, and the deferred preview then plays the row the cursor ends on. The caller keeps
// wheelAuditionAt between passes.
void idleDrums (Store& store, double& wheelAuditionAt)
{
    applyScrollRequest (store, wheelAuditionAt);
    applyWheel (store, wheelAuditionAt);
    deferredAudition (store, wheelAuditionAt);
}
} // namespace kvostore
