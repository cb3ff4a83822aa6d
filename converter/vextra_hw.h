// The converter's process-wide registry of named hardware devices (device
// contexts of the media library's hardware layer). Filled while options are
// applied and decoders open; looked up by name or type by decoders, encoders
// and filter graphs; freed at exit. Guarded by one lock, since loopback
// decoders open (and may add devices) on their own threads.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
}

struct HwDevice {
    const char *name;
    enum AVHWDeviceType type;
    AVBufferRef *device_ref;
};

// The device chosen with -filter_hw_device (null: the default choice).
extern HwDevice *filter_hw_device;

// Device text: type[=name][:device[,key=value...]], type[=name]@source or
// type[=name],key=value... Returns 0 or an error; *dev (optional) gets the
// new entry.
int hw_device_create_from_spec(const char *spec, HwDevice **dev);
// A device of the type with an automatic name, from the device text (or none).
int hw_device_create_default(enum AVHWDeviceType type, const char *device, HwDevice **dev);
HwDevice *hw_device_by_name(const char *name);
// The one device of the type; none when there is none or more than one.
HwDevice *hw_device_by_type(enum AVHWDeviceType type);
// "<type><n>" with the smallest free n in 0..999; null when none is free or
// out of memory. The caller frees it with av_free.
char *hw_device_default_name(enum AVHWDeviceType type);
// Device reference for filter graphs, or null.
AVBufferRef *hw_device_for_graphs(void);
void hw_devices_release(void);

// How devices are made. The library's own calls by default; tests put fakes
// here to exercise the registry on a machine without devices.
struct HwDeviceBackend {
    int (*create)(AVBufferRef **ref, enum AVHWDeviceType type, const char *device, AVDictionary *opts,
                  int flags);
    int (*derive)(AVBufferRef **ref, enum AVHWDeviceType type, AVBufferRef *src, int flags);
};
// Null restores the library's calls.
void hw_device_set_backend(const HwDeviceBackend *backend);
