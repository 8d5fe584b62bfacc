// The module's entry: builds one Store per plugin instance and hands the host its effect record.
#pragma once

#include "Store.h"

namespace kvostore
{
// Builds the instance; `moduleAddress` is any address inside the loaded module, by which the
// dynamic loader names the module file. Null when the loader names no file.
Store* createStore (vst2::HostCallback host, const void* moduleAddress);

// createStore for the exported entry point: the effect record, or null.
vst2::AEffect* pluginMain (vst2::HostCallback host, const void* moduleAddress);
} // namespace kvostore
