// Device formats registered on first need.
#include "devices.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "toolkit_buildconf.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

static bool on_demand;

void devices_on_demand(void)
{
    on_demand = true;
}

void devices_register(void)
{
    if (!on_demand)
        return;
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
}

const AVInputFormat *devices_find_input_format(const char *name)
{
    // Container formats come before devices in the list, so a name that
    // both know finds the container either way.
    const AVInputFormat *fmt = av_find_input_format(name);
    if (!fmt) {
        devices_register();
        fmt = av_find_input_format(name);
    }
    return fmt;
}

const AVOutputFormat *devices_find_output_format(const char *name)
{
    const AVOutputFormat *fmt = av_guess_format(name, nullptr, nullptr);
    if (!fmt) {
        devices_register();
        fmt = av_guess_format(name, nullptr, nullptr);
    }
    return fmt;
}

bool devices_may_know_option(const char *name)
{
    if (!on_demand)
        return false;
    if (!TOOLKIT_HAVE_DEVICE_OPTIONS)
        return true;
    static const char *const names[] = { TOOLKIT_DEVICE_OPTIONS };
    for (const char *const *n = names; *n; n++)
        if (!strcmp(*n, name))
            return true;
    return false;
}

void devices_register_for_input(const char *url)
{
    // Devices carry no file extensions; the only one that probes claims
    // device node names, which are never regular files.
    struct stat st;
    if (!on_demand)
        return;
    if (url && stat(url, &st) == 0 && S_ISREG(st.st_mode))
        return;
    devices_register();
}
