// The control surface as the host sees it: the 206 parameter indices, the layout constants by
// which values are normalised, and the small index helpers. This folder (plugin/) owns the VST
// entry point, the dispatcher, the Store record, the parameter bank and the worker loop; it calls
// into every other subsystem, and none of them calls back into it except through Store.h.
#pragma once

#include <atomic>
#include <cstdint>

namespace kvostore
{
namespace layout
{
enum Parameter : int
{
    refresh = 0,
    firstProduct = 1,
    allKinds = 5,
    instruments,
    effects,
    prepare,
    apply,
    cancel,
    firstAvailability = 11,
    selectedLabel = 15,
    statusLabel = 16,
    installedLabel = 19,
    previous,
    next,
    allAvailability,
    available,
    coming,
    firstTitle = 25,
    firstType = 29,
    firstArt = 33,
    pageLabel = 37,
    selectedRow,
    kindIndex,
    availabilityIndex,
    actionState,
    checkStoreUpdate,
    acceptStoreUpdate,
    dismissStoreUpdate,
    storeUpdateNotice,
    storeUpdateVersion,
    installProgress,
    storeCheckState,
    storeCheckResult,
    catalogRefreshState,
    reinstall,
    requestUninstall,
    dismissUninstall,
    confirmUninstall,
    uninstallAvailable,
    uninstallNotice,
    uninstallScope,
    touchFeedback,
    chooseDrive0, chooseDrive1, chooseDrive2, chooseDrive3,
    previousDrivePage,
    nextDrivePage,
    cancelDrivePicker,
    driveNotice,
    drivePageLabel,
    driveName0, driveName1, driveName2, driveName3,
    drivePath0, drivePath1, drivePath2, drivePath3,
    drivePathEnd0, drivePathEnd1, drivePathEnd2, drivePathEnd3,
    driveSpace0, driveSpace1, driveSpace2, driveSpace3,
    driveOption0, driveOption1, driveOption2, driveOption3,
    driveTargetLabel,
    storeUpdateHeading,
    // Placeholders keep the host layout's numbering: they carry no function.
    reserved90, reserved91, reserved92, reserved93, reserved94, reserved95, reserved96, reserved97,
    reserved98, reserved99, reserved100, reserved101, reserved102, reserved103, reserved104,
    reserved105, reserved106, reserved107, reserved108, reserved109, reserved110, reserved111,
    kitTrap,
    kitHipHop,
    kitBack,
    kitPrevious,
    kitNext,
    kitChooseFolder,
    kitUseFolder,
    kitDownloadAll,
    kitStop,
    kitRefresh,
    kitOpen0, kitOpen1, kitOpen2, kitOpen3, kitOpen4, kitOpen5,
    kitPlay0, kitPlay1, kitPlay2, kitPlay3, kitPlay4, kitPlay5,
    kitDownload0, kitDownload1, kitDownload2, kitDownload3, kitDownload4, kitDownload5,
    kitMode,
    kitHeading,
    kitStatus0, kitStatus1, kitStatus2,
    kitRange,
    kitDestination0, kitDestination1, kitDestination2,
    kitLabel0, kitLabel1, kitLabel2, kitLabel3, kitLabel4, kitLabel5,
    kitDetail0, kitDetail1, kitDetail2, kitDetail3, kitDetail4, kitDetail5,
    kitRow0, kitRow1, kitRow2, kitRow3, kitRow4, kitRow5,
    kitWheel,
    kitCursor0, kitCursor1, kitCursor2, kitCursor3, kitCursor4,
    catalogScroll,
    catalogCanScroll,
    kitScroll,
    kitCanScroll,
    kitInList,
    kitHasHipHop,
    catalogWheel,
    fifthProduct,
    sixthProduct,
    fifthTitle,
    sixthTitle,
    fifthType,
    sixthType,
    fifthArt,
    sixthArt,
    fifthAvailability,
    sixthAvailability,
    updatePlugin,
    selectedArt,
    selectedType,
    description0, description1, description2, description3,
    pluginCompatibility,
    updateVersion,
    kitBoomBap,
    kitNameTail0, kitNameTail1, kitNameTail2, kitNameTail3, kitNameTail4,
    kitRap,
    parameterCount
};

static_assert (storeUpdateHeading == 89 && kitTrap == 112 && kitMode == 140 && kitWheel == 167);
static_assert (catalogWheel == 179 && updatePlugin == 190 && kitBoomBap == 199 && kitRap == 205);
static_assert (parameterCount == 206);

const int rows = 6;
const int catalogColumns = 2;
const int legacyCatalogSlots = 4;
const int driveRows = 4;
const int kitRows = 5;
const int artChoices = 10;
const int storeActionChoices = 7;
const int storeCheckChoices = 5;
const int catalogRefreshChoices = 4;
const int touchFeedbackChoices = 207;

enum StoreAction : int
{
    unavailable = 0,
    installable = 1,
    applyRestart = 2,
    current = 3,
    // 4 is reserved and never produced
    install = 5,
    update = 6
};

enum class StoreCheckState : int
{
    idle = 0,
    checking = 1,
    current = 2,
    available = 3,
    failed = 4
};

enum class CatalogRefreshState : int
{
    idle = 0,
    refreshing = 1,
    refreshed = 2,
    failed = 3
};

enum class Role
{
    button,
    label,
    value,
    state,
    wheel,
    scroll,
    reserved
};

bool control (int index);
int productSlot (int index);
int catalogParameter (int first, int fifth, int slot);
bool kitControl (int index);
bool kitGenreControl (int index);
bool reserved (int index);
Role role (int index);

// The name the host shows for a parameter (dispatcher opcode 8).
const char* parameterName (int index);

// The enumerator's own name ("refresh", "firstProduct+2", "reserved95"), for tools that drive
// the bank by name; -1 when the name is unknown.
const char* enumeratorName (int index);
int parameterIndex (const char* name);
} // namespace layout

// A relative rotary encoder built on an absolute host parameter. All fields but `steps` are
// touched only under Store::lock.
struct WheelInput
{
    std::atomic<int32_t> steps { 0 };   // signed steps not yet taken by the worker
    uint32_t reads = 0;                 // times the host has read the wheel parameter
    uint32_t seen = 0;                  // `reads` at the previous turn
    float raw = 0.5f;                   // last value written by the host, clamped to 0..1
    double time = 0.0;                  // time of the previous turn, milliseconds
};

// Applies one host write to a wheel; `now` is the millisecond counter.
void turn (WheelInput& wheel, float value, double now);

// Monotonic high-resolution millisecond counter shared by every timed rule.
double milliseconds();
} // namespace kvostore
