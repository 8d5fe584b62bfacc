// Draws the places of the screen layout as SVG: colours and fonts here, positions in ScreenLayout.cpp.
#include "Picture.h"
#include "ScreenLayout.h"
#include "../../plugin/StoreLayout.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

// Passed to posix_spawnp in run, so rsvg-convert gets the host's own environment, and with it the
// PATH that posix_spawnp searches.
extern char** environ;

namespace kvohost
{
namespace
{
using kvostore::layout::parameterCount;

// Paint and font for one Style: shapes use fill and stroke, text styles use fill as the ink with
// size, weight and anchor; shape styles carry size 0.
struct Look
{
    const char* fill;   // shape fill, or the text colour for text styles
    const char* stroke; // outline, "none" for none
    int size;           // font size in pixels
    bool bold;
    const char* anchor; // text-anchor
};

// Maps each Style to its Look. The return after the switch is reached only for a value outside the
// enumerators, and it matches plain.
Look look (Style style)
{
    switch (style)
    {
        case Style::plain: return { "#e4e7ec", "none", 14, false, "start" };
        case Style::small: return { "#98a2b3", "none", 12, false, "start" };
        case Style::strong: return { "#ffffff", "none", 15, true, "start" };
        case Style::heading: return { "#ffffff", "none", 22, true, "start" };
        case Style::status: return { "#ffd27a", "none", 16, false, "start" };
        // right and centred differ from plain only in the anchor, which text() turns into the x
        // position and a text-anchor attribute.
        case Style::right: return { "#e4e7ec", "none", 14, false, "end" };
        case Style::centred: return { "#e4e7ec", "none", 14, false, "middle" };
        case Style::backdrop: return { "#07080a", "none", 0, false, "start" };
        case Style::screen: return { "#14161b", "none", 0, false, "start" };
        case Style::card: return { "#1f232b", "#2c323d", 0, false, "start" };
        case Style::shade: return { "#000000", "none", 0, false, "start" };
        case Style::frame: return { "none", "#f06a2e", 0, false, "start" };
        // tile and row share colours here, and button() treats both as large, with 18 px bold
        // text.
        case Style::tile: return { "#262b35", "#3a4252", 0, false, "start" };
        case Style::row: return { "#262b35", "#3a4252", 0, false, "start" };
    }
    return { "#e4e7ec", "none", 14, false, "start" };
}

// Fills for art choices 2 and up, picked by (choice - 2) % 8, so choice 10 repeats choice 2's
// colour.
const char* const artColours[] = { "#e0564a", "#f0a23b", "#e5d14a", "#5cc46b", "#3fb6c9", "#4d7fe0", "#9a62dc", "#d95fa6" };

// Makes text fit for both element content and the double-quoted attributes written here; a single
// quote is left as it is because no attribute uses single quotes.
std::string escaped (const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        // XML 1.0 has no place for control characters, which a catalog's text may hold.
        else if (static_cast<unsigned char> (c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "‹ Back" is 8 bytes but 6
// characters, which keeps the width estimate in text() from counting multibyte glyphs several
// times.
int characters (const std::string& text)
{
    int count = 0;
    for (char c : text)
        count += (static_cast<unsigned char> (c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// The box is written as integers. extra is spliced in raw after the stroke, so it must start with
// a space and hold whole attributes, as every caller's string does.
std::string rect (const Box& box, const char* fill, const char* stroke, const std::string& extra = {})
{
    std::ostringstream out;
    out << "<rect x=\"" << box.x << "\" y=\"" << box.y << "\" width=\"" << box.width << "\" height=\"" << box.height << "\" fill=\""
        << fill << "\" stroke=\"" << stroke << "\"" << extra << "/>";
    return out.str();
}

// One line of text, vertically centred in its box and squeezed into its width when too long.
std::string text (const Box& box, const std::string& content, const Look& font, const char* colour)
{
    // Empty content writes no element at all, so an empty label's group holds only its invisible
    // box.
    if (content.empty())
        return {};
    const std::string anchor = font.anchor;
    // The text sits 4 px inside the box on its anchor side, or at the centre for middle: "end" in
    // a box at x 548 and width 280 puts x at 824.
    const int x = anchor == "end" ? box.x + box.width - 4 : anchor == "middle" ? box.x + box.width / 2 : box.x + 4;
    // The baseline goes 0.35 em below the box's middle so the letters look centred. Box y 490,
    // height 40, size 14 gives 490 + 20 + 98/20 = 514, with integer division.
    const int y = box.y + box.height / 2 + font.size * 7 / 20;
    std::ostringstream out;
    out << "<text x=\"" << x << "\" y=\"" << y << "\" font-size=\"" << font.size << "\" fill=\"" << colour << "\"";
    if (font.bold)
        out << " font-weight=\"bold\"";
    if (anchor != "start")
        out << " text-anchor=\"" << anchor << "\"";
    // DejaVu Sans averages about 0.6 em a character, a little more in bold.
    const double estimate = characters (content) * font.size * (font.bold ? 0.66 : 0.6);
    // 8 px are kept for the two margins. A strong 15 px bold label in a 176 px box overflows at 17
    // characters (17 × 9.9 = 168.3 > 168), and is then squeezed to 168 px.
    if (estimate > box.width - 8)
        out << " textLength=\"" << box.width - 8 << "\" lengthAdjust=\"spacingAndGlyphs\"";
    out << ">" << escaped (content) << "</text>";
    return out.str();
}

// Opens a group and leaves it open, so each caller writes the closing </g>. A negative parameter
// leaves out data-param.
std::string group (int parameter, const std::string& role, const std::string& attributes)
{
    std::string out = "<g data-role=\"" + role + "\"";
    if (parameter >= 0)
        out += " data-param=\"" + std::string (kvostore::layout::enumeratorName (parameter)) + "\"";
    return out + attributes + ">";
}

// Builds one picture into out. surface is held by reference, so it must outlive the painter;
// touched is set by svg() before any place is drawn.
struct Painter
{
    const Surface& surface;
    std::ostringstream out;
    int touched = -1; // the command whose highlight shows

    float value (int parameter) const
    {
        // Any parameter out of range reads as 0, which covers the -1 of places that have no
        // parameter.
        return parameter >= 0 && parameter < parameterCount ? surface.values[static_cast<size_t> (parameter)] : 0.0f;
    }

    std::string label (int parameter) const
    {
        // An out-of-range parameter gives empty text, which text() draws as nothing.
        return parameter >= 0 && parameter < parameterCount ? surface.texts[static_cast<size_t> (parameter)] : std::string();
    }

    // Only a panel with a parameter, such as a kit row or cursor frame, is wrapped in a panel
    // group, so the page and tests can find it by data-param.
    void panel (const Place& place, int item, const Box& box)
    {
        const Look l = look (place.style);
        const int parameter = itemParameter (place, item);
        if (parameter >= 0)
            out << group (parameter, "panel", "");
        // A shade rect is class "shade", not "box": the page's dress() looks for rect.shade to
        // find the controls an overlay covers.
        if (place.style == Style::shade)
            out << rect (box, l.fill, l.stroke, " class=\"shade\" fill-opacity=\"0.62\"");
        else if (place.style == Style::frame)
            out << rect (box, l.fill, l.stroke, " class=\"box\" stroke-width=\"3\" rx=\"8\"");
        else
            out << rect (box, l.fill, l.stroke, " class=\"box\" rx=\"" + std::string (place.style == Style::screen || place.style == Style::backdrop ? "0" : "8") + "\"");
        if (parameter >= 0)
            out << "</g>";
        out << "\n";
    }

    // Draws a button as a group with data-state. Pressed outranks enabled, and a pressed button
    // shows even when it is not enabled; the page refuses clicks only on "disabled".
    void button (const Place& place, int item, const Box& box)
    {
        const int parameter = itemParameter (place, item);
        const bool enabled = holds (place.enabled, item, surface.values);
        const bool pressed = parameter == touched;
        const char* state = pressed ? "pressed" : enabled ? "enabled" : "disabled";
        const bool large = place.style == Style::tile || place.style == Style::row;
        const char* fill = pressed ? "#f06a2e" : ! enabled ? "#1c2027" : large ? "#262b35" : "#2f3642";
        const char* stroke = pressed ? "#ffb08a" : ! enabled ? "#2a2f38" : large ? "#3a4252" : "#4a5466";
        const char* ink = ! enabled ? "#5d6573" : "#f2f4f7";
        out << group (parameter, "button", " data-state=\"" + std::string (state) + "\"")
            << rect (box, fill, stroke, " class=\"box\" rx=\"8\"")
            << text (box, itemText (place, item), { ink, "none", large ? 18 : 14, large, "middle" }, ink) << "</g>\n";
    }

    // The invisible rect still has class "box", so the page's boxOf and the tests can place the
    // label, and dress can name the tile under it by this box.
    void labelItem (const Place& place, int item, const Box& box)
    {
        const int parameter = itemParameter (place, item);
        const Look l = look (place.style);
        out << group (parameter, "label", "") << rect (box, "none", "none", " class=\"box\"")
            << text (box, label (parameter), l, l.fill) << "</g>\n";
    }

    // choice 0 or below draws an empty dashed slot, 1 a "?" placeholder and 2 upward a coloured
    // square; data-value carries the choice.
    void art (const Place& place, int item, const Box& box)
    {
        const int parameter = itemParameter (place, item);
        const int choice = position (value (parameter), place.choices);
        out << group (parameter, "art", " data-value=\"" + std::to_string (choice) + "\"");
        if (choice <= 0)
            out << rect (box, "none", "#3a4252", " class=\"box\" rx=\"6\" stroke-dasharray=\"4 4\"");
        else if (choice == 1)
            out << rect (box, "#3a4252", "none", " class=\"box\" rx=\"6\"")
                << text (box, "?", { "#98a2b3", "none", box.height / 2, true, "middle" }, "#98a2b3");
        else
        {
            // The circle's radius is a quarter of the width: 12 in a 48 px slot, 18 in the 72 px
            // selected art.
            const int r = box.width / 4;
            out << rect (box, artColours[(choice - 2) % 8], "none", " class=\"box\" rx=\"6\"") << "<circle cx=\""
                << box.x + box.width / 2 << "\" cy=\"" << box.y + box.height / 2 << "\" r=\"" << r
                << "\" fill=\"#ffffff\" fill-opacity=\"0.35\"/>";
        }
        out << "</g>\n";
    }

    // Turns the parameter into an item by subtracting firstChoice. For the catalog, position 0
    // means no selection and gives item -1, so nothing is drawn; position 3 frames tile 2.
    void selection (const Place& place)
    {
        const int item = position (value (place.parameter), place.choices) - place.firstChoice;
        if (item < 0 || item >= place.count)
            return;
        const Look l = look (place.style);
        out << group (place.parameter, "selection", " data-value=\"" + std::to_string (item) + "\"")
            << rect (itemBox (place, item), "none", l.stroke, " class=\"box\" stroke-width=\"3\" rx=\"8\"") << "</g>\n";
    }

    // Fills phase/(choices-1) of the bar, so choices must be at least 2. Install progress has 5
    // choices: value 0.5 gives phase 2 and 280 × 2 / 4 = 140 px filled.
    void progress (const Place& place, const Box& box)
    {
        const int phase = position (value (place.parameter), place.choices);
        Box filled = box;
        filled.width = box.width * phase / (place.choices - 1);
        out << group (place.parameter, "progress", " data-value=\"" + std::to_string (phase) + "\"")
            << rect (box, "#2f3642", "none", " class=\"box\" rx=\"7\"");
        if (filled.width > 0)
            out << rect (filled, "#f06a2e", "none", " rx=\"7\"");
        out << "</g>\n";
    }

    // Value 1 puts the thumb at the top, matching the page's "1 is the top". The thumb is a fifth
    // of the bar: the 444 px kit bar gives 88 px, and value 0 puts it 356 px down.
    void scroll (const Place& place, const Box& box)
    {
        const float top = value (place.parameter);
        Box thumb = box;
        thumb.height = box.height / 5;
        thumb.y = box.y + static_cast<int> ((1.0f - top) * static_cast<float> (box.height - thumb.height));
        // std::to_string writes six decimals, such as "0.500000", which the page reads back with
        // parseFloat for its wheel and key steps.
        out << group (place.parameter, "scroll", " data-value=\"" + std::to_string (top) + "\"")
            << rect (box, "#2f3642", "none", " class=\"box\" rx=\"5\"") << rect (thumb, "#8a93a3", "none", " rx=\"5\"") << "</g>\n";
    }

    // Draws a fixed dial with its pointer straight up; the drawing reads no value. The radius is
    // half the width less 2, so a 48 px box gives 22.
    void wheel (const Place& place, const Box& box)
    {
        const int cx = box.x + box.width / 2, cy = box.y + box.height / 2, r = box.width / 2 - 2;
        out << group (place.parameter, "wheel", "") << rect (box, "none", "none", " class=\"box\"") << "<circle cx=\"" << cx
            << "\" cy=\"" << cy << "\" r=\"" << r << "\" fill=\"#2f3642\" stroke=\"#8a93a3\" stroke-width=\"2\"/>"
            << "<line x1=\"" << cx << "\" y1=\"" << cy - r + 4 << "\" x2=\"" << cx << "\" y2=\"" << cy - r / 3
            << "\" stroke=\"#f2f4f7\" stroke-width=\"3\" stroke-linecap=\"round\"/></g>\n";
    }

    // Places are drawn in the order given, so later places paint over earlier ones. A selection is
    // tested once, with item 0, while other roles test shown per item.
    void draw (const Place& place)
    {
        if (place.role == Role::selection)
        {
            if (holds (place.shown, 0, surface.values))
                selection (place);
            return;
        }
        for (int item = 0; item < place.count; ++item)
        {
            if (! holds (place.shown, item, surface.values))
                continue;
            const Box box = itemBox (place, item);
            switch (place.role)
            {
                case Role::panel: panel (place, item, box); break;
                case Role::caption:
                {
                    const Look l = look (place.style);
                    // Captions are bare text with no group, so they carry no data-role or
                    // data-param for the page or tests to find.
                    out << text (box, itemText (place, item), l, l.fill) << "\n";
                    break;
                }
                case Role::label: labelItem (place, item, box); break;
                case Role::button: button (place, item, box); break;
                case Role::art: art (place, item, box); break;
                case Role::progress: progress (place, box); break;
                case Role::scroll: scroll (place, box); break;
                case Role::wheel: wheel (place, box); break;
                // Never reached, since selection places return above; listed so that the switch
                // covers every Role.
                case Role::selection: break;
            }
        }
    }
};

bool endsWith (const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare (text.size() - end.size(), end.size(), end) == 0;
}

// Runs a command to its end; its exit status, or -1 when it could not start.
int run (const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back (const_cast<char*> (word.c_str()));
    argv.push_back (nullptr);
    pid_t child = -1;
    if (::posix_spawnp (&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int state = 0;
    while (::waitpid (child, &state, 0) < 0 && errno == EINTR)
        ;
    return WIFEXITED (state) ? WEXITSTATUS (state) : 128 + WTERMSIG (state);
}
} // namespace

// The picture is fixed at the screen size. A surface that is not loaded, or whose value count
// differs from parameterCount, gets only a notice, which also keeps every later index within
// values.
std::string svg (const Surface& surface)
{
    Painter painter { surface, {}, -1 };
    std::ostringstream& out = painter.out;
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << screenWidth << "\" height=\"" << screenHeight << "\" viewBox=\"0 0 "
        << screenWidth << " " << screenHeight << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" xml:space=\"preserve\">\n";
    if (! surface.loaded || surface.values.size() != static_cast<size_t> (parameterCount))
    {
        out << rect ({ 0, 0, screenWidth, screenHeight }, "#14161b", "none")
            << text ({ 0, 0, screenWidth, screenHeight }, "The store is not loaded", look (Style::centred), "#98a2b3") << "\n</svg>\n";
        return out.str();
    }
    // touchFeedback's choice minus one: choice 0 gives -1, so no highlight, and choice k
    // highlights the button whose parameter is k - 1.
    painter.touched = position (painter.value (kvostore::layout::touchFeedback), kvostore::layout::touchFeedbackChoices) - 1;
    for (const Place& place : screenLayout())
        painter.draw (place);
    out << "</svg>\n";
    return out.str();
}

// A .png is drawn first to a file with .svg appended, so "shot.png" writes "shot.png.svg" next to
// it, converts it and then deletes it. Any other extension is refused before anything is written.
std::string writePicture (const Surface& surface, const std::string& path)
{
    const bool png = endsWith (path, ".png");
    if (! png && ! endsWith (path, ".svg"))
        return "the picture's name ends in .svg or .png: " + path;
    const std::string target = png ? path + ".svg" : path;
    {
        std::ofstream file (target, std::ios::binary | std::ios::trunc);
        file << svg (surface);
        if (! file.flush())
            return "cannot write " + target;
    }
    if (! png)
        return {};
    const int status = run ({ "rsvg-convert", "--format", "png", "--output", path, target });
    // The interim SVG is removed whether or not the conversion worked; only a failed write keeps
    // it.
    std::remove (target.c_str());
    if (status == -1)
        return "PNG pictures need rsvg-convert (Debian's librsvg2-bin)";
    return status == 0 ? std::string() : "rsvg-convert failed with status " + std::to_string (status);
}
} // namespace kvohost
