// Where the MPC's layout shows each parameter of the store: one table of places (a parameter or a
// run of them, its role, its rectangle on the 1280 x 800 touch screen, its style and when it is
// shown). The picture (Picture.h) and the live page draw from this table only; no position lives
// in the drawing code.
#pragma once

#include <string>
#include <vector>

namespace kvohost
{
const int screenWidth = 1280;
const int screenHeight = 800;

struct Box
{
    int x = 0;      // left edge, pixels from the screen's left
    int y = 0;      // top edge, pixels from the screen's top
    int width = 0;  // pixels
    int height = 0; // pixels
};

// A test of one parameter's value, read as one of `choices` positions (choice ÷ (choices − 1)).
struct When
{
    int parameter = -1;          // -1: always holds
    int choices = 2;             // positions the value selects among
    unsigned accepted = 1u << 1; // bit n set: the test holds at position n
    bool perItem = false;        // item i of a run reads parameter + i
};

// What a place draws and how the page treats it.
enum class Role
{
    panel,     // a background or frame; a parameter, when named, only decides when it is shown
    caption,   // fixed text
    label,     // the parameter's display text
    button,    // a press target with a fixed caption; dimmed while `enabled` fails, lit while its command runs
    art,       // an art selector: 0 none, 1 unknown, 2-9 the products' art (choices 10)
    selection, // marks the item the value selects: item = position − firstChoice
    progress,  // a bar filled to the value's position of `choices`
    scroll,    // a scroll bar whose value 1 is the top
    wheel      // a relative rotary encoder
};

// How a place looks; the drawing code maps each to colours and a font.
enum class Style
{
    plain,   // body text, or a neutral panel
    small,   // secondary text
    strong,  // names and states
    heading, // a page or overlay heading
    status,  // status lines
    right,   // body text aligned right
    centred, // body text centred
    backdrop, // behind both panes
    screen,  // the background of a pane
    card,    // a raised panel
    shade,   // the dimming behind an overlay
    frame,   // an outline that marks a choice or a cursor
    tile,    // a product tile (a large button)
    row      // a list row (a large button or panel)
};

struct Place
{
    Role role = Role::panel;
    int parameter = -1;      // first parameter of the run; -1 for a fixed panel or caption
    int count = 1;           // items in the run: parameter, parameter + 1, ...
    Box box;                 // the first item's rectangle
    int columns = 1;         // items per line: item i sits in column i % columns, line i / columns
    int dx = 0;              // offset from one column to the next
    int dy = 0;              // offset from one line to the next
    const char* text = "";   // fixed text: a caption, or a button's captions separated by '|'
    Style style = Style::plain;
    When shown;              // drawn only while this holds
    When enabled;            // a button takes presses only while this holds
    int fifth = -1;          // catalog runs: items 4 and 5 use this parameter and the next (layout::catalogParameter)
    int choices = 2;         // selection, progress and art: positions of the value
    int firstChoice = 0;     // selection: the position that marks item 0
};

// The store's screen, back to front: overlays come after what they cover.
const std::vector<Place>& screenLayout();

// The parameter of item `item` of a place, -1 for none.
int itemParameter (const Place& place, int item);

// The rectangle of item `item` of a place.
Box itemBox (const Place& place, int item);

// The fixed text of item `item`: its part of the '|'-separated text, or the whole text.
std::string itemText (const Place& place, int item);

// Whether a test holds for item `item`, given every parameter's value.
bool holds (const When& when, int item, const std::vector<float>& values);

// The position among `choices` that a value selects.
int position (float value, int choices);

// For each parameter, whether its button takes a press now: drawn, enabled, and not under the
// shade of an overlay drawn after it (a touch there lands on the overlay).
std::vector<bool> offeredButtons (const std::vector<float>& values);

// Every item's rectangle as JSON, for pages and tests: [{"parameter": NAME, "role": ROLE, "x": ..}, ..].
std::string layoutJson();
} // namespace kvohost
