// Index helpers of the control surface and the enumerator names tools drive the bank by.
#include "StoreLayout.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvostore
{
namespace layout
{
// role() asks this before any other test, so an index in the inclusive run from reserved90 to
// reserved111 is reported as reserved even if a later test would also match it.
bool reserved (int index)
{
    return index >= reserved90 && index <= reserved111;
}

// Each range is inclusive and takes every enumerator between its ends, so the runs must stay
// contiguous in this order; kitBoomBap, kitRap, fifthProduct, sixthProduct and updatePlugin lie
// outside those runs and are listed one by one.
bool control (int index)
{
    return (index >= refresh && index <= cancel) || (index >= previous && index <= coming)
        || (index >= checkStoreUpdate && index <= dismissStoreUpdate)
        || (index >= reinstall && index <= confirmUninstall)
        || (index >= chooseDrive0 && index <= cancelDrivePicker)
        || (index >= kitTrap && index <= kitDownload5)
        || index == fifthProduct || index == sixthProduct || index == updatePlugin
        || index == kitBoomBap || index == kitRap;
}

// Maps a product button to its catalog slot: the first legacyCatalogSlots buttons count up from
// firstProduct, fifthProduct is slot 4 and sixthProduct slot 5; any other index gives -1.
int productSlot (int index)
{
    if (index >= firstProduct && index < firstProduct + legacyCatalogSlots)
        return index - firstProduct;
    if (index == fifthProduct)
        return 4;
    if (index == sixthProduct)
        return 5;
    return -1;
}

// The reverse of productSlot for a pair of runs: slots below legacyCatalogSlots count from
// `first`, later slots from `fifth`, so slot legacyCatalogSlots gives `fifth` itself and the next
// slot gives `fifth` + 1. The sixth member must therefore sit directly after the fifth.
int catalogParameter (int first, int fifth, int slot)
{
    return slot < legacyCatalogSlots ? first + slot : fifth + (slot - legacyCatalogSlots);
}

// The kit buttons within control(): the kit run plus the two genre buttons that sit outside it.
bool kitControl (int index)
{
    return (index >= kitTrap && index <= kitDownload5) || index == kitBoomBap || index == kitRap;
}

// The four genre choices, two inside the kit run and two outside it.
bool kitGenreControl (int index)
{
    return index == kitTrap || index == kitHipHop || index == kitBoomBap || index == kitRap;
}

// Order decides overlaps: reserved first, then buttons, wheels, scrolls, the listed state and
// value indices, then kit rows and cursors. Anything unmatched, including a newly added
// enumerator, falls through to a label.
Role role (int index)
{
    if (reserved (index))
        return Role::reserved;
    if (control (index))
        return Role::button;
    if (index == kitWheel || index == catalogWheel)
        return Role::wheel;
    if (index == catalogScroll || index == kitScroll)
        return Role::scroll;
    switch (index)
    {
        case actionState: case storeUpdateNotice: case installProgress: case storeCheckState:
        case catalogRefreshState: case uninstallAvailable: case uninstallNotice: case touchFeedback:
        case driveNotice: case driveOption0: case driveOption1: case driveOption2: case driveOption3:
            return Role::state;
        // The four art slots after firstArt are spelled out because a case label needs a constant,
        // not a range.
        case firstArt: case firstArt + 1: case firstArt + 2: case firstArt + 3: case selectedRow:
        case kindIndex: case availabilityIndex: case kitMode: case catalogCanScroll: case kitCanScroll:
        case kitInList: case kitHasHipHop: case fifthArt: case sixthArt: case selectedArt:
            return Role::value;
        default:
            break;
    }
    // Kit rows and cursors are whole runs, so they are tested as ranges rather than listed in the
    // switch.
    if ((index >= kitRow0 && index <= kitRow5) || (index >= kitCursor0 && index <= kitCursor4))
        return Role::value;
    return Role::label;
}

// The name the host shows for a parameter: only the two wheels have their own, and every other
// index, out of range ones included, shares one name.
const char* parameterName (int index)
{
    if (index == kitWheel)
        return "Browse Drum Kits";
    if (index == catalogWheel)
        return "Browse Plugins";
    return "Store Control";
}

namespace
{
// Names of the enumerators that open a run; the unnamed members follow as "name+k".
struct Named
{
    // The first enumerator of a run; its run ends at the next entry's index.
    int index;
    const char* name;
};

// Must stay in ascending index order: nameTable ends each run at the following entry's index, so
// an entry placed out of order gets no names and the entry before it spans too far.
const Named named[] = {
    { refresh, "refresh" }, { firstProduct, "firstProduct" }, { allKinds, "allKinds" },
    { instruments, "instruments" }, { effects, "effects" }, { prepare, "prepare" }, { apply, "apply" },
    { cancel, "cancel" }, { firstAvailability, "firstAvailability" }, { selectedLabel, "selectedLabel" },
    { statusLabel, "statusLabel" }, { installedLabel, "installedLabel" }, { previous, "previous" },
    { next, "next" }, { allAvailability, "allAvailability" }, { available, "available" },
    { coming, "coming" }, { firstTitle, "firstTitle" }, { firstType, "firstType" }, { firstArt, "firstArt" },
    { pageLabel, "pageLabel" }, { selectedRow, "selectedRow" }, { kindIndex, "kindIndex" },
    { availabilityIndex, "availabilityIndex" }, { actionState, "actionState" },
    { checkStoreUpdate, "checkStoreUpdate" }, { acceptStoreUpdate, "acceptStoreUpdate" },
    { dismissStoreUpdate, "dismissStoreUpdate" }, { storeUpdateNotice, "storeUpdateNotice" },
    { storeUpdateVersion, "storeUpdateVersion" }, { installProgress, "installProgress" },
    { storeCheckState, "storeCheckState" }, { storeCheckResult, "storeCheckResult" },
    { catalogRefreshState, "catalogRefreshState" }, { reinstall, "reinstall" },
    { requestUninstall, "requestUninstall" }, { dismissUninstall, "dismissUninstall" },
    { confirmUninstall, "confirmUninstall" }, { uninstallAvailable, "uninstallAvailable" },
    { uninstallNotice, "uninstallNotice" }, { uninstallScope, "uninstallScope" },
    { touchFeedback, "touchFeedback" }, { chooseDrive0, "chooseDrive0" }, { chooseDrive1, "chooseDrive1" },
    { chooseDrive2, "chooseDrive2" }, { chooseDrive3, "chooseDrive3" }, { previousDrivePage, "previousDrivePage" },
    { nextDrivePage, "nextDrivePage" }, { cancelDrivePicker, "cancelDrivePicker" }, { driveNotice, "driveNotice" },
    { drivePageLabel, "drivePageLabel" }, { driveName0, "driveName0" }, { driveName1, "driveName1" },
    { driveName2, "driveName2" }, { driveName3, "driveName3" }, { drivePath0, "drivePath0" },
    { drivePath1, "drivePath1" }, { drivePath2, "drivePath2" }, { drivePath3, "drivePath3" },
    { drivePathEnd0, "drivePathEnd0" }, { drivePathEnd1, "drivePathEnd1" }, { drivePathEnd2, "drivePathEnd2" },
    { drivePathEnd3, "drivePathEnd3" }, { driveSpace0, "driveSpace0" }, { driveSpace1, "driveSpace1" },
    { driveSpace2, "driveSpace2" }, { driveSpace3, "driveSpace3" }, { driveOption0, "driveOption0" },
    { driveOption1, "driveOption1" }, { driveOption2, "driveOption2" }, { driveOption3, "driveOption3" },
    { driveTargetLabel, "driveTargetLabel" }, { storeUpdateHeading, "storeUpdateHeading" },
    { reserved90, "reserved90" }, { kitTrap, "kitTrap" }, { kitHipHop, "kitHipHop" }, { kitBack, "kitBack" },
    { kitPrevious, "kitPrevious" }, { kitNext, "kitNext" }, { kitChooseFolder, "kitChooseFolder" },
    { kitUseFolder, "kitUseFolder" }, { kitDownloadAll, "kitDownloadAll" }, { kitStop, "kitStop" },
    { kitRefresh, "kitRefresh" }, { kitOpen0, "kitOpen0" }, { kitOpen1, "kitOpen1" }, { kitOpen2, "kitOpen2" },
    { kitOpen3, "kitOpen3" }, { kitOpen4, "kitOpen4" }, { kitOpen5, "kitOpen5" }, { kitPlay0, "kitPlay0" },
    { kitPlay1, "kitPlay1" }, { kitPlay2, "kitPlay2" }, { kitPlay3, "kitPlay3" }, { kitPlay4, "kitPlay4" },
    { kitPlay5, "kitPlay5" }, { kitDownload0, "kitDownload0" }, { kitDownload1, "kitDownload1" },
    { kitDownload2, "kitDownload2" }, { kitDownload3, "kitDownload3" }, { kitDownload4, "kitDownload4" },
    { kitDownload5, "kitDownload5" }, { kitMode, "kitMode" }, { kitHeading, "kitHeading" },
    { kitStatus0, "kitStatus0" }, { kitStatus1, "kitStatus1" }, { kitStatus2, "kitStatus2" },
    { kitRange, "kitRange" }, { kitDestination0, "kitDestination0" }, { kitDestination1, "kitDestination1" },
    { kitDestination2, "kitDestination2" }, { kitLabel0, "kitLabel0" }, { kitLabel1, "kitLabel1" },
    { kitLabel2, "kitLabel2" }, { kitLabel3, "kitLabel3" }, { kitLabel4, "kitLabel4" }, { kitLabel5, "kitLabel5" },
    { kitDetail0, "kitDetail0" }, { kitDetail1, "kitDetail1" }, { kitDetail2, "kitDetail2" },
    { kitDetail3, "kitDetail3" }, { kitDetail4, "kitDetail4" }, { kitDetail5, "kitDetail5" },
    { kitRow0, "kitRow0" }, { kitRow1, "kitRow1" }, { kitRow2, "kitRow2" }, { kitRow3, "kitRow3" },
    { kitRow4, "kitRow4" }, { kitRow5, "kitRow5" }, { kitWheel, "kitWheel" }, { kitCursor0, "kitCursor0" },
    { kitCursor1, "kitCursor1" }, { kitCursor2, "kitCursor2" }, { kitCursor3, "kitCursor3" },
    { kitCursor4, "kitCursor4" }, { catalogScroll, "catalogScroll" }, { catalogCanScroll, "catalogCanScroll" },
    { kitScroll, "kitScroll" }, { kitCanScroll, "kitCanScroll" }, { kitInList, "kitInList" },
    { kitHasHipHop, "kitHasHipHop" }, { catalogWheel, "catalogWheel" }, { fifthProduct, "fifthProduct" },
    { sixthProduct, "sixthProduct" }, { fifthTitle, "fifthTitle" }, { sixthTitle, "sixthTitle" },
    { fifthType, "fifthType" }, { sixthType, "sixthType" }, { fifthArt, "fifthArt" }, { sixthArt, "sixthArt" },
    { fifthAvailability, "fifthAvailability" }, { sixthAvailability, "sixthAvailability" },
    { updatePlugin, "updatePlugin" }, { selectedArt, "selectedArt" }, { selectedType, "selectedType" },
    { description0, "description0" }, { description1, "description1" }, { description2, "description2" },
    { description3, "description3" }, { pluginCompatibility, "pluginCompatibility" },
    { updateVersion, "updateVersion" }, { kitBoomBap, "kitBoomBap" }, { kitNameTail0, "kitNameTail0" },
    { kitNameTail1, "kitNameTail1" }, { kitNameTail2, "kitNameTail2" }, { kitNameTail3, "kitNameTail3" },
    { kitNameTail4, "kitNameTail4" }, { kitRap, "kitRap" },
};

// Empty until nameTable first runs; only that lambda writes it.
std::string names[parameterCount];

const std::string* nameTable()
{
    // A function-local static is initialised once even under concurrent first calls, so the table
    // is filled exactly once before any name is read.
    static const bool built = [] {
        for (size_t i = 0; i < sizeof (named) / sizeof (named[0]); ++i)
        {
            const int start = named[i].index;
            // The last entry's run reaches parameterCount, so every index gets a name.
            const int end = i + 1 < sizeof (named) / sizeof (named[0]) ? named[i + 1].index : parameterCount;
            // The run's first index keeps its own name, so "firstProduct" is followed by
            // "firstProduct+1", "firstProduct+2" up to allKinds; the reserved run instead uses
            // "reserved" and the absolute index.
            for (int k = start; k < end; ++k)
                names[k] = k == start ? std::string (named[i].name)
                                      : (start == reserved90 ? "reserved" + std::to_string (k)
                                                             : std::string (named[i].name) + "+" + std::to_string (k - start));
        }
        return true;
    }();
    (void) built;
    return names;
}
} // namespace

// Out of range gives an empty string; otherwise the pointer refers to the static table and stays
// valid for the program's life.
const char* enumeratorName (int index)
{
    if (index < 0 || index >= parameterCount)
        return "";
    return nameTable()[index].c_str();
}

// Linear search over every index; the first exact match wins, and a null or unknown name gives -1.
int parameterIndex (const char* name)
{
    if (name == nullptr)
        return -1;
    const std::string* table = nameTable();
    for (int i = 0; i < parameterCount; ++i)
        if (table[i] == name)
            return i;
    return -1;
}
} // namespace layout

// From the steady clock, so only differences mean anything and a change of wall time cannot fake
// or hide the 300 ms gap turn() tests.
double milliseconds()
{
    using namespace std::chrono;
    return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
}

// Turns absolute knob positions from the host into relative steps added to wheel.steps.
void turn (WheelInput& wheel, float value, double now)
{
    // fmax returns its other argument for NaN, so a NaN value is clamped to 0.
    value = std::fmin (std::fmax (value, 0.0f), 1.0f);
    const float displacement = value - 0.5f;
    float delta = value - wheel.raw;
    // A fresh gesture, a knob the host has re-centred, or one that crossed the centre counts from 0.5.
    if (now - wheel.time > 300.0 || wheel.reads != wheel.seen || std::fabs (delta) < 0.000001f
        || displacement * (wheel.raw - 0.5f) < 0.0f)
        delta = displacement;
    wheel.raw = value;
    wheel.time = now;
    wheel.seen = wheel.reads;
    // Only a value at the centre with the fallback taken ends here; raw, time and seen are already
    // recorded.
    if (std::fabs (delta) <= 0.000001f)
        return;
    // One step per 0.01 of movement, at least 1 and at most 8: a delta of 0.037 gives 4, 0.003
    // gives 1, 0.2 gives 8.
    long count = std::lround (std::fabs (delta) / 0.01f);
    count = count < 1 ? 1 : (count > 8 ? 8 : count);
    // The atomic add lets another thread take the steps while the host keeps turning.
    wheel.steps.fetch_add (delta < 0.0f ? -static_cast<int32_t> (count) : static_cast<int32_t> (count));
}
} // namespace kvostore
