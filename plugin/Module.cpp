// The module's one exported symbol; everything else stays hidden behind the version script.
#include "Entry.h"

extern "C" __attribute__ ((visibility ("default"))) vst2::AEffect* VSTPluginMain (vst2::HostCallback host)
{
    return kvostore::pluginMain (host, reinterpret_cast<const void*> (&VSTPluginMain));
}
