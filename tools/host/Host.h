// kvo-host: a small VST 2.4 host. It loads a module by path, runs an audio thread that calls the
// replacing process callback, counts display-refresh requests, and drives the parameter bank by
// enumerator name. Tests use it in-process; main.cpp makes it a scripted or interactive console.
// Picture.h draws the screen as the MPC's layout shows it (ScreenLayout.h places every parameter),
// and Serve.h shows it live in a browser.
//
// On the simulated MPC (kvo-sandbox with a "restart" line) the transaction scripts end by asking
// for a restart of the MPC software: the sandbox's restart command leaves the file "request" in
// the folder $KVO_SANDBOX_RESTART. The host serves it between its own steps and while it waits
// (waitLabel, waitValue, waitRestart, sleeps): it closes the instance, so the store's worker sees
// the host leave while it waits for the result, and loads the module again from the same path,
// which is the store's installed folder when the session loaded it from there.
#pragma once

#include "../../plugin/Vst2.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvohost
{
// The folder where the sandbox's restart command leaves its requests; empty outside the sandbox.
std::string sandboxRestartFolder();

struct Session
{
    std::string path;                        // the module loaded, loaded again by a restart
    std::string restartFolder = sandboxRestartFolder(); // where restart requests arrive; empty: never
    int restarts = 0;                        // restart requests served so far
    void* library = nullptr;                 // the dlopen handle
    vst2::AEffect* effect = nullptr;         // the loaded instance, null when none
    std::atomic<int> refreshes { 0 };        // display-refresh requests (opcode 42) received
    std::atomic<int> started { -1 };         // the command the worker last started, as its highlight showed it
    std::thread audio;                       // the audio thread, when running
    std::atomic<bool> playing { false };     // the audio thread should keep rendering
    std::atomic<long> blocks { 0 };          // blocks rendered so far
    int sampleRate = 44100;                  // announced to the module and used for timing
    int blockSize = 512;                     // frames per process call
    std::mutex captureLock;                  // guards capture and capturing
    bool capturing = false;                  // append rendered left-channel samples to capture
    std::vector<float> capture;              // captured samples of the first output
    std::vector<float> captureRight;         // captured samples of the second output
    std::function<void()> alongside;         // run at each poll of a wait and between lines: the live page's turn
};

// The parameter surface at one moment, as the MPC's layout reads it: what the screen text, the
// picture and the live page show.
struct Surface
{
    bool loaded = false;             // an instance answered; false while a restart has none
    std::vector<std::string> texts;  // display text of every parameter
    std::vector<float> values;       // value of every parameter (wheels read 0.5 without being read)
};

// Loads the module and opens one instance; an empty text on success, else the reason.
std::string load (Session& session, const std::string& path);

// Stops audio, closes the instance and unloads the module.
void unload (Session& session);

intptr_t dispatch (Session& session, int32_t opcode, int32_t index = 0, intptr_t value = 0, void* pointer = nullptr, float opt = 0.0f);

// Identity of the loaded module as lines of "key: value".
std::string identity (Session& session);

std::string parameterName (Session& session, int index);
std::string display (Session& session, int index);
float value (Session& session, int index);
void write (Session& session, int index, float value);

// Index of a parameter by its enumerator name ("refresh", "firstProduct+2") or number; -1 if unknown.
int indexOf (const std::string& name);

// A button press as the host makes it: its toggle state flips across 0.5. The store may drop it
// (a command is running, a modal page is open); pressAdmitted is the press a person makes.
void press (Session& session, int index);

// Waits until no command runs and the touch highlight is gone: the state in which a press reaches
// the worker. False at the deadline.
bool waitIdle (Session& session, int timeoutMs);

// Waits for the idle store, presses, and waits until the worker has started that very command.
// False when the store stayed busy or dropped the press. This is how tests and scripts press:
// a press sent while the worker is still busy after the label one waited for is dropped.
bool pressAdmitted (Session& session, int index, int timeoutMs);

// Turns a wheel by signed steps, as a host knob moved by 0.01 per step from its centre.
void wheel (Session& session, int index, int steps);

// Waits until the display text of `index` equals `text`; false at the deadline.
bool waitLabel (Session& session, int index, const std::string& text, int timeoutMs);

// Waits until the value of `index` is within 0.0001 of `expected`; false at the deadline.
bool waitValue (Session& session, int index, float expected, int timeoutMs);

// Starts the audio thread at a sample rate and block size (announcing the rate first).
void startAudio (Session& session, int sampleRate, int blockSize);
void stopAudio (Session& session);

// Runs one process call on the calling thread into the given buffers.
void renderOnce (Session& session, float* left, float* right, int frames);

// Reads every parameter once.
Surface capture (Session& session);

// The screen as text: status lines, the catalog page, notices, drive picker and drum browser.
std::string screen (Session& session);
std::string screen (const Surface& surface);

// True when no command runs and no touch highlight shows: a press now reaches the worker.
bool idle (Session& session);

// Closes the instance, unloads the module and loads it again from its path, as a restart of the
// MPC software does; an empty text on success, else the reason (the session then has no instance).
std::string restart (Session& session);

// Takes the pending restart request, if any: true when there was one (it is then gone).
bool takeRestartRequest (Session& session);

// Waits for a restart request and serves it; an empty text once the module is loaded again, else
// the reason (no request by the deadline, no restart folder, or the load failed).
std::string waitRestart (Session& session, int timeoutMs);

// Writes captured samples to a 16-bit stereo WAV file.
bool writeCapture (Session& session, const std::string& path);

// Runs one script line ("press refresh", "wait-label statusLabel 'Text' 5000", "wait-restart 60000",
// "screen --picture step.png", ...), after serving a pending restart request. The output is appended to `out`. False when the
// line failed (an unknown name, a missed deadline, a failed restart).
bool runLine (Session& session, const std::string& line, std::string& out);
} // namespace kvohost
