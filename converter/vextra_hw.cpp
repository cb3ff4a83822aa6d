/*
 * Keeps the process's registry of opened hardware devices, each with a unique name, a type and a
 * counted libavutil buffer reference. Devices enter it either from a textual specification or from
 * a type plus device string; both routes settle a name, open the device through the replaceable
 * backend and append the result. Lookups by name or type, and the choice of a device for filter
 * graphs, then hand out pointers that the registry still owns. One mutex guards the list and the
 * backend pointer, and releasing the registry ends the life of all those pointers.
 */
#include "vextra_hw.h"

#include <pthread.h>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

// Explicit choice for filter graphs; null leaves the choice to hw_device_for_graphs. Release
// resets it without freeing it.
HwDevice *filter_hw_device = nullptr;

// Not recursive: functions ending in _locked expect the caller to hold it, and a backend must not
// call back into this registry, since it runs with the lock held.
static pthread_mutex_t hw_lock = PTHREAD_MUTEX_INITIALIZER;
// An array of pointers, so growing it moves only the pointers and a HwDevice handed out earlier
// keeps its address.
static HwDevice **hw_devices = nullptr;
static int nb_hw_devices = 0;

static const HwDeviceBackend library_backend = {av_hwdevice_ctx_create, av_hwdevice_ctx_create_derived};
static const HwDeviceBackend *backend = &library_backend;

// Null restores the libavutil functions. The struct is not copied, so it must outlive its use
// here.
void hw_device_set_backend(const HwDeviceBackend *b)
{
    pthread_mutex_lock(&hw_lock);
    backend = b ? b : &library_backend;
    pthread_mutex_unlock(&hw_lock);
}

static HwDevice *by_name_locked(const char *name)
{
    for (int i = 0; i < nb_hw_devices; i++)
        if (!strcmp(hw_devices[i]->name, name))
            return hw_devices[i];
    return nullptr;
}

HwDevice *hw_device_by_name(const char *name)
{
    pthread_mutex_lock(&hw_lock);
    HwDevice *dev = by_name_locked(name);
    pthread_mutex_unlock(&hw_lock);
    return dev;
}

// Answers only when the type is unambiguous: with two devices of the same type the result is null,
// just as with none.
HwDevice *hw_device_by_type(enum AVHWDeviceType type)
{
    HwDevice *found = nullptr;
    int count = 0;
    pthread_mutex_lock(&hw_lock);
    for (int i = 0; i < nb_hw_devices; i++) {
        if (hw_devices[i]->type == type) {
            found = hw_devices[i];
            count++;
        }
    }
    pthread_mutex_unlock(&hw_lock);
    return count == 1 ? found : nullptr;
}

static char *default_name_locked(enum AVHWDeviceType type)
{
    const char *type_name = av_hwdevice_get_type_name(type);
    if (!type_name)
        return nullptr;
    // Room for three digits and the terminator, which is why the index stops at 999. For "cuda"
    // that is 8 bytes, enough for "cuda999".
    size_t size = strlen(type_name) + 4;
    char *name = static_cast<char *>(av_malloc(size));
    if (!name)
        return nullptr;
    // Takes the lowest free index: if "cuda0" and "cuda2" exist, the result is "cuda1". The caller
    // frees the string.
    for (int index = 0; index < 1000; index++) {
        snprintf(name, size, "%s%d", type_name, index);
        if (!by_name_locked(name))
            return name;
    }
    av_freep(&name);
    return nullptr;
}

char *hw_device_default_name(enum AVHWDeviceType type)
{
    pthread_mutex_lock(&hw_lock);
    char *name = default_name_locked(type);
    pthread_mutex_unlock(&hw_lock);
    return name;
}

// Takes over name and ref. A failure to grow keeps the registry as it was.
static int append_locked(char *name, enum AVHWDeviceType type, AVBufferRef *ref, HwDevice **out)
{
    HwDevice **n = static_cast<HwDevice **>(av_realloc_array(hw_devices, nb_hw_devices + 1, sizeof(*n)));
    HwDevice *dev = n ? static_cast<HwDevice *>(av_mallocz(sizeof(*dev))) : nullptr;
    // Stored even when allocating the device failed, because the old array may already have been
    // moved and freed. The count is unchanged, so the spare slot is not seen.
    if (n)
        hw_devices = n;
    if (!dev) {
        av_free(name);
        av_buffer_unref(&ref);
        return AVERROR(ENOMEM);
    }
    dev->name = name;
    dev->type = type;
    dev->device_ref = ref;
    hw_devices[nb_hw_devices++] = dev;
    if (out)
        *out = dev;
    return 0;
}

// Parses type[=name] followed by nothing, ":device[,key=value...]", "@source" or ",key=value...".
// For example, "vaapi=va:/dev/x,a=b" gives type vaapi, name "va", device "/dev/x" and option a=b.
// *out is written only on success.
int hw_device_create_from_spec(const char *spec, HwDevice **out)
{
    AVDictionary *options = nullptr;
    char *type_name = nullptr, *name = nullptr, *device = nullptr;
    AVBufferRef *ref = nullptr;
    const char *errmsg = nullptr;
    enum AVHWDeviceType type;
    int err = 0;

    // Held until the device is appended, so that a name found free here cannot be taken by another
    // thread while the backend opens the device.
    pthread_mutex_lock(&hw_lock);

    // The type ends at ',' too, so "type,key=value" works.
    size_t k = strcspn(spec, ":=@,");
    type_name = av_strndup(spec, k);
    if (!type_name) {
        err = AVERROR(ENOMEM);
        goto fail;
    }
    type = av_hwdevice_find_type_by_name(type_name);
    if (type == AV_HWDEVICE_TYPE_NONE) {
        errmsg = "unknown device type";
        goto invalid;
    }

    {
        const char *p = spec + k;
        if (*p == '=') {
            k = strcspn(p + 1, ":@,");
            name = av_strndup(p + 1, k);
            if (!name) {
                err = AVERROR(ENOMEM);
                goto fail;
            }
            if (by_name_locked(name)) {
                errmsg = "named device already exists";
                goto invalid;
            }
            // Steps over '=' and the name, leaving p on the delimiter or the terminator, the same
            // position as when no name was given.
            p += 1 + k;
        } else {
            name = default_name_locked(type);
            if (!name) {
                err = AVERROR(ENOMEM);
                goto fail;
            }
        }

        if (!*p) {
            err = backend->create(&ref, type, nullptr, nullptr, 0);
        } else if (*p == ':') {
            ++p;
            const char *q = strchr(p, ',');
            if (q) {
                // With nothing between ':' and ',', as in "cuda:,a=b", device stays null and only
                // the options are passed.
                if (q > p) {
                    device = av_strndup(p, q - p);
                    if (!device) {
                        err = AVERROR(ENOMEM);
                        goto fail;
                    }
                }
                if (av_dict_parse_string(&options, q + 1, "=", ",", 0) < 0) {
                    errmsg = "failed to parse options";
                    goto invalid;
                }
            } else if (*p) {
                device = av_strdup(p);
                if (!device) {
                    err = AVERROR(ENOMEM);
                    goto fail;
                }
            }
            err = backend->create(&ref, type, device, options, 0);
        } else if (*p == '@') {
            // Everything after '@' is the source name, so a derived device takes no options. The
            // source must already be registered.
            HwDevice *src = by_name_locked(p + 1);
            if (!src) {
                errmsg = "invalid source device name";
                goto invalid;
            }
            err = backend->derive(&ref, type, src->device_ref, 0);
        } else if (*p == ',') {
            if (av_dict_parse_string(&options, p + 1, "=", ",", 0) < 0) {
                errmsg = "failed to parse options";
                goto invalid;
            }
            err = backend->create(&ref, type, nullptr, options, 0);
        } else {
            errmsg = "parse error";
            goto invalid;
        }
    }
    if (err < 0)
        goto fail;

    err = append_locked(name, type, ref, out);
    // append_locked has consumed both, whether it succeeded or not; clearing them keeps the shared
    // cleanup below from freeing them again.
    name = nullptr;
    ref = nullptr;
    if (err < 0)
        goto fail;
    goto done;

invalid:
    av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", spec, errmsg);
    err = AVERROR(EINVAL);
    goto done;
fail:
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
// Success comes through here too; whatever was not handed over is still set and gets freed, and
// null pointers are harmless to these calls.
done:
    pthread_mutex_unlock(&hw_lock);
    av_buffer_unref(&ref);
    av_freep(&type_name);
    av_freep(&name);
    av_freep(&device);
    av_dict_free(&options);
    return err;
}

// Registers under a generated name, so unlike a specification it cannot clash with an existing
// one.
int hw_device_create_default(enum AVHWDeviceType type, const char *device, HwDevice **out)
{
    AVBufferRef *ref = nullptr;
    int err;

    pthread_mutex_lock(&hw_lock);
    char *name = default_name_locked(type);
    if (!name) {
        err = AVERROR(ENOMEM);
        goto fail;
    }
    err = backend->create(&ref, type, device, nullptr, 0);
    if (err < 0)
        goto fail;
    err = append_locked(name, type, ref, out);
    name = nullptr;
    if (err < 0)
        goto fail;
    pthread_mutex_unlock(&hw_lock);
    return 0;
fail:
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
    pthread_mutex_unlock(&hw_lock);
    av_freep(&name);
    av_buffer_unref(&ref);
    return err;
}

// Returns a borrowed reference, or null when there is no device; a caller that keeps it beyond the
// registry's release needs its own av_buffer_ref.
AVBufferRef *hw_device_for_graphs(void)
{
    if (filter_hw_device)
        return filter_hw_device->device_ref;

    pthread_mutex_lock(&hw_lock);
    AVBufferRef *ref = nullptr;
    if (nb_hw_devices > 0) {
        // The last entry is the most recently created device; the warning appears only when there
        // were others to choose from.
        HwDevice *dev = hw_devices[nb_hw_devices - 1];
        if (nb_hw_devices > 1)
            av_log(nullptr, AV_LOG_WARNING,
                   "There are %d hardware devices. device %s of type %s is picked for filters by default. "
                   "Set hardware device explicitly with the filter_hw_device option if device %s is not usable "
                   "for filters.\n",
                   nb_hw_devices, dev->name, av_hwdevice_get_type_name(dev->type), dev->name);
        ref = dev->device_ref;
    }
    pthread_mutex_unlock(&hw_lock);
    return ref;
}

void hw_devices_release(void)
{
    pthread_mutex_lock(&hw_lock);
    for (int i = 0; i < nb_hw_devices; i++) {
        HwDevice *dev = hw_devices[i];
        av_freep(const_cast<char **>(&dev->name));
        // Drops only the registry's reference; the underlying device lives on while others hold
        // one.
        av_buffer_unref(&dev->device_ref);
        av_freep(&hw_devices[i]);
    }
    av_freep(&hw_devices);
    // Together with the nulled array this leaves an empty registry, so devices can be created
    // again and a second release does nothing.
    nb_hw_devices = 0;
    filter_hw_device = nullptr;
    pthread_mutex_unlock(&hw_lock);
}
