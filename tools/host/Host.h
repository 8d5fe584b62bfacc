// kvo-host: a small VST 2.4 host. It loads a module by path, runs an audio thread that calls the
// replacing process callback, counts display-refresh requests, and drives the parameter bank by
// enumerator name. Tests use it in-process; main.cpp makes it a scripted or interactive console.
#pragma once

#include "../../plugin/Vst2.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvohost
{
struct Session
{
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

// The screen as text: status lines, the catalog page, notices, drive picker and drum browser.
std::string screen (Session& session);

// Writes captured samples to a 16-bit stereo WAV file.
bool writeCapture (Session& session, const std::string& path);

// Runs one script line ("press refresh", "wait-label statusLabel 'Text' 5000", ...); the output
// is appended to `out`. False when the line failed (an unknown name, a missed deadline).
bool runLine (Session& session, const std::string& line, std::string& out);
} // namespace kvohost
