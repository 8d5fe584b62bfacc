// The host side of VST 2.4 for tests and people: loading, audio, parameter driving and the
// screen as text.
#include "Host.h"
#include "Picture.h"
#include "../../plugin/StoreLayout.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace kvohost
{
namespace
{
using Clock = std::chrono::steady_clock;

// The command the touch highlight shows, -1 when none.
int touchedCommand (vst2::AEffect* effect)
{
    // The highlight carries a command index scaled into 0..1, with 0 meaning none. Multiplying by
    // parameterCount, rounding and subtracting 1 recovers the index: a highlight of 0 gives -1,
    // and a highlight of 3/parameterCount gives 2.
    const float highlight = effect->getParameter (effect, kvostore::layout::touchFeedback);
    return static_cast<int> (std::lround (highlight * static_cast<float> (kvostore::layout::parameterCount))) - 1;
}

// audioMasterVersion is answered before the session check because load calls the entry point
// before it sets effect->user. A version query made during VSTPluginMain still gets the real
// version. Every other query made then gets 0.
intptr_t hostCallback (vst2::AEffect* effect, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == vst2::audioMasterVersion)
        return vst2::versionNumber;
    if (effect == nullptr || effect->user == nullptr)
        return 0;
    auto* session = static_cast<Session*> (effect->user);
    // Only display-refresh requests are counted and inspected; every other host opcode answers 0.
    if (opcode != vst2::audioMasterUpdateDisplay)
        return 0;
    ++session->refreshes;
    // The worker asks for a refresh right after it raises a command's highlight, on its own
    // thread, so reading the highlight here never misses a command however short it is.
    const int touched = touchedCommand (effect);
    // With no highlight, `started` keeps its last value, so pressAdmitted still sees the command
    // after its highlight has dropped again.
    if (touched >= 0)
        session->started.store (touched);
    return 0;
}

// The zeroed buffer makes an opcode that writes nothing return an empty string. Forcing the last
// byte to 0 bounds the returned string even when the module leaves no terminator.
std::string textOpcode (Session& session, int32_t opcode, int index)
{
    // Room past the 24 bytes a module may write, so an overrun is visible rather than fatal.
    char buffer[256] = {};
    dispatch (session, opcode, index, 0, buffer);
    buffer[sizeof (buffer) - 1] = 0;
    return buffer;
}

// The period is the block's duration: 512 frames at 44100 Hz gives 1e6*512/44100 = 11609.97,
// truncated to 11609 µs. `due` advances from its previous value rather than from now, so render
// time does not stretch the period. A late block makes sleep_until return at once, and the loop
// catches up. The buffers are sized once from blockSize, which startAudio sets before starting
// this thread.
void audioLoop (Session* session)
{
    std::vector<float> left (static_cast<size_t> (session->blockSize)), right (left.size());
    const auto period = std::chrono::microseconds (static_cast<long> (1e6 * session->blockSize / session->sampleRate));
    auto due = Clock::now();
    // stopAudio clears `playing` and joins, so the loop ends after at most one more block.
    while (session->playing.load())
    {
        renderOnce (*session, left.data(), right.data(), session->blockSize);
        due += period;
        std::this_thread::sleep_until (due);
    }
}

// A restart arriving while the host waits is served there, as the MPC restarts whatever its user
// is doing; a failed load leaves no instance, so the wait then fails on its own.
void serveWhileWaiting (Session& session)
{
    // Taking the request removes it, so a restart is served at most once even when several waits
    // poll.
    if (! takeRestartRequest (session))
        return;
    const std::string error = restart (session);
    if (! error.empty())
        std::cerr << "kvo-host: restart failed: " << error << "\n";
}

// Waits a while, serving restart requests meanwhile.
void pause (Session& session, int ms)
{
    // Each round sleeps at most 5 ms, and less in the last round so the pause ends close to its
    // deadline. A pause of 0 or fewer ms returns without a round.
    const auto deadline = Clock::now() + std::chrono::milliseconds (ms);
    while (Clock::now() < deadline)
    {
        serveWhileWaiting (session);
        if (session.alongside)
            session.alongside();
        std::this_thread::sleep_for (std::min (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()),
                                               std::chrono::milliseconds (5)));
    }
}

// Waits until done() holds, serving restart requests meanwhile; false at the deadline.
bool waitUntil (Session& session, int timeoutMs, const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    // done() is checked before the deadline, so a condition that already holds returns true even
    // with a timeout of 0. Each poll goes through pause, so restarts and `alongside` keep running
    // while a test waits.
    while (! done())
    {
        if (Clock::now() >= deadline)
            return false;
        pause (session, 5);
    }
    return true;
}

bool reportRestart (Session& session, const std::string& error, std::string& out)
{
    // The text goes to the script output either way; the result tells runLine whether the line
    // succeeded.
    out += error.empty() ? "restarted: loaded " + session.path + " again\n" : "restart failed: " + error + "\n";
    return error.empty();
}

std::string quoted (const std::string& text)
{
    return "\"" + text + "\"";
}

// Splits on spaces and tabs outside quotes. Either quote character toggles the same state and is
// dropped. "wait-label statusLabel 'Two words' 5000" gives four words, with Two words as one.
// `any` makes '' yield an empty word, while runs of spaces yield none.
std::vector<std::string> words (const std::string& line)
{
    std::vector<std::string> out;
    std::string current;
    bool inQuote = false, any = false;
    for (char c : line)
    {
        if (c == '\'' || c == '"')
        {
            inQuote = ! inQuote;
            any = true;
        }
        else if (! inQuote && (c == ' ' || c == '\t'))
        {
            if (any)
                out.push_back (current);
            current.clear();
            any = false;
        }
        else
        {
            current += c;
            any = true;
        }
    }
    if (any)
        out.push_back (current);
    return out;
}
} // namespace

// When the variable is unset the folder is empty, and takeRestartRequest then never reports a
// request.
std::string sandboxRestartFolder()
{
    const char* folder = std::getenv ("KVO_SANDBOX_RESTART");
    return folder == nullptr ? std::string() : folder;
}

std::string load (Session& session, const std::string& path)
{
    // The path is stored before anything can fail, so a later restart retries the same module even
    // after a failed load.
    session.path = path;
    session.library = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (session.library == nullptr)
        return std::string ("cannot load module: ") + dlerror();
    // The standard entry point is tried first; "main" is the older export name some modules use
    // instead.
    auto main = reinterpret_cast<vst2::PluginMain> (dlsym (session.library, "VSTPluginMain"));
    if (main == nullptr)
        main = reinterpret_cast<vst2::PluginMain> (dlsym (session.library, "main"));
    if (main == nullptr)
        return "module has no VSTPluginMain";
    session.effect = main (hostCallback);
    // A module whose returned structure lacks the VST magic number is treated as having no effect.
    if (session.effect == nullptr || session.effect->magic != vst2::magic)
    {
        session.effect = nullptr;
        return "module returned no effect";
    }
    // `user` is set before effOpen so that host callbacks made while opening reach this session
    // and are counted.
    session.effect->user = &session;
    dispatch (session, vst2::effOpen);
    dispatch (session, vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float> (session.sampleRate));
    dispatch (session, vst2::effSetBlockSize, 0, session.blockSize);
    return {};
}

// Audio stops first so the audio thread never calls processReplacing on a closed instance. The
// instance is closed before dlclose unmaps its code.
void unload (Session& session)
{
    stopAudio (session);
    if (session.effect != nullptr)
        dispatch (session, vst2::effClose);
    session.effect = nullptr;
    if (session.library != nullptr)
        dlclose (session.library);
    session.library = nullptr;
}

std::string restart (Session& session)
{
    if (session.path.empty())
        return "no module was loaded";
    // `playing` is read before unload, which clears it through stopAudio, so audio resumes at the
    // same rate and block size after the reload.
    const bool wasPlaying = session.playing.load();
    unload (session);
    // Counts every attempt, including ones whose load fails.
    ++session.restarts;
    const std::string error = load (session, session.path);
    if (error.empty() && wasPlaying)
        startAudio (session, session.sampleRate, session.blockSize);
    return error;
}

bool takeRestartRequest (Session& session)
{
    // Removing the request claims it, so each request is served once however often it is checked.
    return ! session.restartFolder.empty() && ::unlink ((session.restartFolder + "/request").c_str()) == 0;
}

// Polls every 5 ms and runs `alongside` each round. It calls takeRestartRequest directly rather
// than pause, since pause would serve the request itself.
std::string waitRestart (Session& session, int timeoutMs)
{
    if (session.restartFolder.empty())
        return "no restart folder (KVO_SANDBOX_RESTART): run on kvo-sandbox with a restart line";
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! takeRestartRequest (session))
    {
        if (Clock::now() >= deadline)
            return "no restart was requested";
        if (session.alongside)
            session.alongside();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return restart (session);
}

// With no instance, every opcode answers 0, so text queries read as empty strings while a failed
// restart leaves no instance.
intptr_t dispatch (Session& session, int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt)
{
    if (session.effect == nullptr)
        return 0;
    return session.effect->dispatcher (session.effect, opcode, index, value, pointer, opt);
}

// Dereferences the effect without a check; runLine only reaches this with an instance loaded.
std::string identity (Session& session)
{
    const vst2::AEffect& e = *session.effect;
    char id[16];
    std::snprintf (id, sizeof (id), "0x%08X", static_cast<unsigned> (e.uniqueID));
    char flags[16];
    std::snprintf (flags, sizeof (flags), "0x%X", static_cast<unsigned> (e.flags));
    std::ostringstream out;
    out << "name: " << textOpcode (session, vst2::effGetEffectName, 0) << "\n"
        << "vendor: " << textOpcode (session, vst2::effGetVendorString, 0) << "\n"
        << "product: " << textOpcode (session, vst2::effGetProductString, 0) << "\n"
        << "program: " << textOpcode (session, vst2::effGetProgramName, 0) << "\n"
        << "unique id: " << id << "\n"
        << "version: " << e.version << "\n"
        << "vendor version: " << dispatch (session, vst2::effGetVendorVersion) << "\n"
        << "category: " << dispatch (session, vst2::effGetPlugCategory) << "\n"
        << "vst version: " << dispatch (session, vst2::effGetVstVersion) << "\n"
        << "parameters: " << e.numParams << "\n"
        << "inputs: " << e.numInputs << "\n"
        << "outputs: " << e.numOutputs << "\n"
        << "flags: " << flags << "\n";
    return out.str();
}

std::string parameterName (Session& session, int index)
{
    return textOpcode (session, vst2::effGetParamName, index);
}

std::string display (Session& session, int index)
{
    return textOpcode (session, vst2::effGetParamDisplay, index);
}

float value (Session& session, int index)
{
    return session.effect == nullptr ? 0.0f : session.effect->getParameter (session.effect, index);
}

void write (Session& session, int index, float v)
{
    if (session.effect != nullptr)
        session.effect->setParameter (session.effect, index, v);
}

int indexOf (const std::string& name)
{
    // A leading digit selects numeric parsing: "12" gives 12. Any other text goes to the layout's
    // enumerator lookup.
    if (! name.empty() && std::isdigit (static_cast<unsigned char> (name[0])))
        return std::atoi (name.c_str());
    return kvostore::layout::parameterIndex (name.c_str());
}

void press (Session& session, int index)
{
    // Flips across 0.5: a value of 0.2 is written as 1.0, and 0.7 as 0.0.
    write (session, index, value (session, index) < 0.5f ? 1.0f : 0.0f);
}

void wheel (Session& session, int index, int steps)
{
    while (steps != 0)
    {
        // Turns are sent in parts of at most 8 steps. 20 steps write 0.58, 0.58, then 0.54; -3
        // writes 0.47 once.
        const int part = steps > 8 ? 8 : (steps < -8 ? -8 : steps);
        // Reading first shows the knob at its centre, so the write counts from 0.5.
        value (session, index);
        write (session, index, 0.5f + 0.01f * static_cast<float> (part));
        steps -= part;
    }
}

bool idle (Session& session)
{
    // No instance counts as not idle, so waitIdle keeps waiting through a restart.
    return session.effect != nullptr && touchedCommand (session.effect) < 0;
}

bool waitIdle (Session& session, int timeoutMs)
{
    return waitUntil (session, timeoutMs, [&] { return idle (session); });
}

bool pressAdmitted (Session& session, int index, int timeoutMs)
{
    if (! waitIdle (session, timeoutMs))
        return false;
    // Resetting to -1 before the press keeps an earlier run of the same command from satisfying
    // the wait below. Both waits use the full timeout, so the call can take up to twice timeoutMs.
    session.started.store (-1);
    press (session, index);
    return waitUntil (session, timeoutMs, [&] { return session.started.load() == index; });
}

bool waitLabel (Session& session, int index, const std::string& text, int timeoutMs)
{
    return waitUntil (session, timeoutMs, [&] { return display (session, index) == text; });
}

bool waitValue (Session& session, int index, float expected, int timeoutMs)
{
    return waitUntil (session, timeoutMs, [&] { return std::fabs (value (session, index) - expected) <= 0.0001f; });
}

void startAudio (Session& session, int sampleRate, int blockSize)
{
    // Any running thread is stopped first, so only one audio thread ever renders. The new rate and
    // block size are announced before the module is resumed with effMainsChanged 1.
    stopAudio (session);
    session.sampleRate = sampleRate;
    session.blockSize = blockSize;
    dispatch (session, vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float> (sampleRate));
    dispatch (session, vst2::effSetBlockSize, 0, blockSize);
    dispatch (session, vst2::effMainsChanged, 0, 1);
    session.playing.store (true);
    session.audio = std::thread (audioLoop, &session);
}

void stopAudio (Session& session)
{
    // With no thread running, this only clears the flag.
    session.playing.store (false);
    if (session.audio.joinable())
        session.audio.join();
}

void renderOnce (Session& session, float* left, float* right, int frames)
{
    float* outputs[2] = { left, right };
    // No input buffers are passed; the module renders only into the two outputs.
    session.effect->processReplacing (session.effect, nullptr, outputs, frames);
    ++session.blocks;
    // Only the append is under the lock, so the process call itself never waits for writeCapture
    // or a capture toggle.
    std::lock_guard<std::mutex> hold (session.captureLock);
    if (session.capturing)
    {
        session.capture.insert (session.capture.end(), left, left + frames);
        session.captureRight.insert (session.captureRight.end(), right, right + frames);
    }
}

Surface capture (Session& session)
{
    using namespace kvostore::layout;
    Surface surface;
    // Without an instance, the texts stay empty and the values stay 0, sized to the full layout so
    // screen and picture code can index them.
    surface.loaded = session.effect != nullptr;
    surface.texts.resize (parameterCount);
    surface.values.assign (parameterCount, 0.0f);
    if (! surface.loaded)
        return surface;
    for (int i = 0; i < parameterCount; ++i)
    {
        // Reading a wheel tells the store the knob is back at its centre, which only a turn should do.
        surface.values[static_cast<size_t> (i)] = role (i) == Role::wheel ? 0.5f : value (session, i);
        surface.texts[static_cast<size_t> (i)] = display (session, i);
    }
    return surface;
}

std::string screen (Session& session)
{
    return screen (capture (session));
}

// Values are scaled back to small integers by the same factors their encodings imply. A
// selectedRow of 2/6 gives lround(2)-1 = 1, marking the second slot. The marker appears only when
// the selected label is non-empty. Notices, the drive picker and drum rows appear only when their
// flag exceeds 0.5 or their text is non-empty.
std::string screen (const Surface& surface)
{
    using namespace kvostore::layout;
    auto text = [&] (int i) { return surface.texts[static_cast<size_t> (i)]; };
    auto number = [&] (int i) { return surface.values[static_cast<size_t> (i)]; };
    auto line = [&] (const char* title, std::initializer_list<int> indices) {
        std::string out = std::string (title) + ":";
        for (int i : indices)
            out += " " + quoted (text (i));
        return out + "\n";
    };
    if (! surface.loaded)
        return "no module loaded\n";
    std::ostringstream out;
    out << line ("status", { statusLabel, statusLabel + 1, statusLabel + 2 });
    out << "catalog " << quoted (text (pageLabel)) << " (refresh state " << std::lround (number (catalogRefreshState) * 3) << ")\n";
    for (int slot = 0; slot < rows; ++slot)
    {
        out << "  slot " << slot + 1 << ": " << quoted (text (catalogParameter (firstTitle, fifthTitle, slot)))
            << " " << quoted (text (catalogParameter (firstType, fifthType, slot)))
            << " " << quoted (text (catalogParameter (firstAvailability, fifthAvailability, slot)))
            << (std::lround (number (selectedRow) * 6) - 1 == slot && ! text (selectedLabel).empty() ? " <" : "") << "\n";
    }
    out << line ("selected", { selectedLabel, selectedType, installedLabel, updateVersion, pluginCompatibility });
    out << line ("description", { description0, description1, description2, description3 });
    out << "action " << std::lround (number (actionState) * 6) << ", install phase "
        << std::lround (number (installProgress) * 4) << "\n";
    if (! text (driveTargetLabel).empty())
        out << line ("target", { driveTargetLabel });
    if (! text (storeCheckResult).empty())
        out << line ("store check", { storeCheckResult });
    if (number (storeUpdateNotice) > 0.5f)
        out << line ("store update", { storeUpdateHeading, storeUpdateVersion });
    if (number (uninstallNotice) > 0.5f)
        out << line ("uninstall", { uninstallScope });
    if (number (driveNotice) > 0.5f)
    {
        out << line ("drive picker", { drivePageLabel });
        for (int row = 0; row < driveRows; ++row)
            if (number (driveOption0 + row) > 0.5f)
                out << "  drive " << row + 1 << ": " << quoted (text (driveName0 + row)) << " "
                    << quoted (text (drivePath0 + row) + text (drivePathEnd0 + row)) << " "
                    << quoted (text (driveSpace0 + row)) << "\n";
    }
    out << line ("drums", { kitHeading, kitRange }) << line ("  status", { kitStatus0, kitStatus1, kitStatus2 })
        << line ("  folder", { kitDestination0, kitDestination1, kitDestination2 });
    // Six drum rows are shown, and only the first five have a name tail and a cursor.
    for (int row = 0; row < 6; ++row)
        if (! text (kitLabel0 + row).empty())
            out << "  row " << row + 1 << ": " << quoted (text (kitLabel0 + row))
                << (row < 5 ? " " + quoted (text (kitNameTail0 + row)) : std::string())
                << " " << quoted (text (kitDetail0 + row))
                << (row < 5 && number (kitCursor0 + row) > 0.5f ? " <" : "") << "\n";
    return out.str();
}

bool writeCapture (Session& session, const std::string& path)
{
    // Holding the lock for the whole write keeps the audio thread from growing the vectors
    // mid-file.
    std::lock_guard<std::mutex> hold (session.captureLock);
    std::ofstream file (path, std::ios::binary);
    auto put32 = [&] (uint32_t v) { file.write (reinterpret_cast<const char*> (&v), 4); };
    auto put16 = [&] (uint16_t v) { file.write (reinterpret_cast<const char*> (&v), 2); };
    // Left and right are appended together in renderOnce, so the left count also bounds the right
    // vector.
    const auto frames = static_cast<uint32_t> (session.capture.size());
    file.write ("RIFF", 4);
    // The RIFF size is 36 header bytes after this field plus the data. Each frame takes 4 bytes:
    // two channels of 16 bits.
    put32 (36 + frames * 4);
    file.write ("WAVEfmt ", 8);
    // 16-byte fmt chunk: PCM, 2 channels, the session rate, a byte rate of rate*4, and 4-byte
    // frames of 16-bit samples.
    put32 (16);
    put16 (1);
    put16 (2);
    put32 (static_cast<uint32_t> (session.sampleRate));
    put32 (static_cast<uint32_t> (session.sampleRate) * 4);
    put16 (4);
    put16 (16);
    file.write ("data", 4);
    put32 (frames * 4);
    // Interleaves left then right, clamped to [-1, 1] and scaled by 32767: 0.5 becomes
    // lround(16383.5) = 16384, and 1.7 becomes 32767.
    for (uint32_t i = 0; i < frames; ++i)
        for (float s : { session.capture[i], session.captureRight[i] })
            put16 (static_cast<uint16_t> (static_cast<int16_t> (std::lround (std::fmax (-1.0f, std::fmin (1.0f, s)) * 32767.0f))));
    // Reports whether every write reached the stream, including the open.
    return static_cast<bool> (file);
}

bool runLine (Session& session, const std::string& line, std::string& out)
{
    // `alongside` and a pending restart are handled before parsing, so even blank and comment
    // lines serve them.
    if (session.alongside)
        session.alongside();
    if (takeRestartRequest (session) && ! reportRestart (session, restart (session), out))
        return false;
    const std::vector<std::string> w = words (line);
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string& verb = w[0];
    // These verbs work with no instance, so a script can still print, sleep or restart after a
    // failed load.
    if (session.effect == nullptr && verb != "print" && verb != "sleep" && verb != "restart" && verb != "wait-restart")
    {
        out += "no module loaded\n";
        return false;
    }
    auto arg = [&] (size_t i) { return i < w.size() ? w[i] : std::string(); };
    // Every verb resolves its first argument, but only verbs that name a parameter reject an
    // unknown one.
    const int index = w.size() > 1 ? indexOf (w[1]) : -1;
    const bool namesParameter = verb == "press" || verb == "press-now" || verb == "set" || verb == "get" || verb == "wheel" || verb == "scroll"
                             || verb == "wait-label" || verb == "wait-value";
    if (namesParameter && index < 0)
    {
        out += "unknown parameter " + arg (1) + "\n";
        return false;
    }
    if (verb == "identity")
        out += identity (session);
    else if (verb == "params")
        for (int i = 0; i < session.effect->numParams; ++i)
            out += std::to_string (i) + " " + kvostore::layout::enumeratorName (i) + " (" + parameterName (session, i)
                 + "): " + quoted (display (session, i)) + " = " + std::to_string (value (session, i)) + "\n";
    else if (verb == "screen")
    {
        const Surface surface = capture (session);
        out += screen (surface);
        if (arg (1) == "--picture")
        {
            const std::string error = writePicture (surface, arg (2));
            if (! error.empty())
            {
                out += "no picture: " + error + "\n";
                return false;
            }
        }
        else if (w.size() > 1)
        {
            out += "screen takes only --picture FILE.svg or FILE.png\n";
            return false;
        }
    }
    else if (verb == "press")
    {
        // A press waits up to 120000 ms by default, for both the idle store and the start of the
        // command.
        if (! pressAdmitted (session, index, w.size() > 2 ? std::stoi (arg (2)) : 120000))
        {
            out += "the store did not take the press of " + arg (1) + "\n";
            return false;
        }
    }
    else if (verb == "press-now")
        press (session, index);
    else if (verb == "set")
        write (session, index, std::stof (arg (2)));
    else if (verb == "get")
        out += arg (1) + " = " + std::to_string (value (session, index)) + " " + quoted (display (session, index)) + "\n";
    else if (verb == "wheel")
        wheel (session, index, std::stoi (arg (2)));
    else if (verb == "scroll")
        write (session, index, std::stof (arg (2)));
    else if (verb == "wait-label")
    {
        // Label and value waits default to 5000 ms.
        if (! waitLabel (session, index, arg (2), w.size() > 3 ? std::stoi (arg (3)) : 5000))
        {
            out += "timed out waiting for " + arg (1) + " = " + quoted (arg (2)) + " (it reads " + quoted (display (session, index)) + ")\n";
            return false;
        }
    }
    else if (verb == "wait-value")
    {
        if (! waitValue (session, index, std::stof (arg (2)), w.size() > 3 ? std::stoi (arg (3)) : 5000))
        {
            out += "timed out waiting for " + arg (1) + " = " + arg (2) + "\n";
            return false;
        }
    }
    else if (verb == "sleep")
        pause (session, std::stoi (arg (1)));
    else if (verb == "wait-restart" || verb == "restart")
    {
        const bool now = verb == "restart";
        // "restart" reloads at once. "wait-restart" waits for the sandbox's request, 60000 ms by
        // default.
        return reportRestart (session, now ? restart (session) : waitRestart (session, w.size() > 1 ? std::stoi (arg (1)) : 60000), out);
    }
    else if (verb == "audio")
        arg (1) == "stop" ? stopAudio (session) : startAudio (session, std::stoi (arg (1)), w.size() > 2 ? std::stoi (arg (2)) : 512);
    else if (verb == "capture")
    {
        std::lock_guard<std::mutex> hold (session.captureLock);
        // Any argument other than "stop", including none, turns capturing on.
        session.capturing = arg (1) != "stop";
    }
    else if (verb == "save-capture")
        return writeCapture (session, arg (1));
    else if (verb == "refreshes")
        out += "display refreshes: " + std::to_string (session.refreshes.load()) + "\n";
    else if (verb == "print")
        out += line.substr (line.find (' ') == std::string::npos ? line.size() : line.find (' ') + 1) + "\n";
    else
    {
        out += "unknown command " + verb + "\n";
        return false;
    }
    return true;
}
} // namespace kvohost
