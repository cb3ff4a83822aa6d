// Late loading of the device and filter libraries.
//
// The device library and the filter library pull in about eighty more shared
// objects (display, sound server and image libraries); binding them at start
// costs tens of milliseconds and megabytes on every run, even a stream copy
// or a probe that uses none of them. A program built with this file defines
// the few entry points it calls itself: each one opens its library by soname
// on first use (once, for every entry point of that library) and forwards to
// the library's own function. The program's link line then needs neither
// library, so they are loaded only by a run that lists devices, opens one or
// builds a filter graph.
//
// Device formats join the format lists only when avdevice_register_all()
// runs, so callers register them before any lookup, option search or listing
// that could find or show one.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/log.h>
}

namespace {

struct LazyLib {
    const char *soname;
    std::once_flag once;
    void *handle;
};

LazyLib lib_filter{ "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR), {}, nullptr };
LazyLib lib_device{ "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), {}, nullptr };

// Every entry point: the library it lives in, its result, name, parameters
// and the arguments it forwards.
#define LAZY_ENTRY_POINTS(X)                                                                  \
    X(lib_filter, unsigned, avfilter_version, (void), ())                                      \
    X(lib_filter, const char *, avfilter_configuration, (void), ())                            \
    X(lib_filter, const AVClass *, avfilter_get_class, (void), ())                             \
    X(lib_filter, const AVFilter *, av_filter_iterate, (void **opaque), (opaque))              \
    X(lib_filter, const AVFilter *, avfilter_get_by_name, (const char *name), (name))          \
    X(lib_filter, unsigned, avfilter_filter_pad_count, (const AVFilter *f, int out), (f, out)) \
    X(lib_filter, const char *, avfilter_pad_get_name, (const AVFilterPad *p, int i), (p, i))  \
    X(lib_filter, enum AVMediaType, avfilter_pad_get_type, (const AVFilterPad *p, int i),      \
      (p, i))                                                                                 \
    X(lib_filter, AVFilterGraph *, avfilter_graph_alloc, (void), ())                           \
    X(lib_filter, void, avfilter_graph_free, (AVFilterGraph **g), (g))                         \
    X(lib_filter, AVFilterContext *, avfilter_graph_alloc_filter,                              \
      (AVFilterGraph *g, const AVFilter *f, const char *name), (g, f, name))                   \
    X(lib_filter, int, avfilter_graph_create_filter,                                           \
      (AVFilterContext **c, const AVFilter *f, const char *name, const char *args,            \
       void *opaque, AVFilterGraph *g),                                                        \
      (c, f, name, args, opaque, g))                                                           \
    X(lib_filter, int, avfilter_graph_config, (AVFilterGraph *g, void *log), (g, log))         \
    X(lib_filter, int, avfilter_graph_parse2,                                                  \
      (AVFilterGraph *g, const char *text, AVFilterInOut **in, AVFilterInOut **out),          \
      (g, text, in, out))                                                                      \
    X(lib_filter, int, avfilter_graph_queue_command,                                           \
      (AVFilterGraph *g, const char *target, const char *cmd, const char *arg, int flags,     \
       double ts),                                                                             \
      (g, target, cmd, arg, flags, ts))                                                        \
    X(lib_filter, int, avfilter_graph_send_command,                                            \
      (AVFilterGraph *g, const char *target, const char *cmd, const char *arg, char *res,     \
       int res_len, int flags),                                                                \
      (g, target, cmd, arg, res, res_len, flags))                                              \
    X(lib_filter, int, avfilter_graph_request_oldest, (AVFilterGraph *g), (g))                 \
    X(lib_filter, void, avfilter_graph_set_auto_convert, (AVFilterGraph *g, unsigned f),       \
      (g, f))                                                                                 \
    X(lib_filter, int, avfilter_init_str, (AVFilterContext *c, const char *args), (c, args))   \
    X(lib_filter, void, avfilter_inout_free, (AVFilterInOut **io), (io))                       \
    X(lib_filter, int, avfilter_link,                                                          \
      (AVFilterContext *src, unsigned sp, AVFilterContext *dst, unsigned dp),                 \
      (src, sp, dst, dp))                                                                      \
    X(lib_filter, int, av_buffersrc_add_frame, (AVFilterContext *c, AVFrame *f), (c, f))       \
    X(lib_filter, int, av_buffersrc_add_frame_flags,                                           \
      (AVFilterContext *c, AVFrame *f, int flags), (c, f, flags))                              \
    X(lib_filter, int, av_buffersrc_close, (AVFilterContext *c, int64_t pts, unsigned flags),  \
      (c, pts, flags))                                                                         \
    X(lib_filter, unsigned, av_buffersrc_get_nb_failed_requests, (AVFilterContext *c), (c))    \
    X(lib_filter, AVBufferSrcParameters *, av_buffersrc_parameters_alloc, (void), ())          \
    X(lib_filter, int, av_buffersrc_parameters_set,                                            \
      (AVFilterContext *c, AVBufferSrcParameters *p), (c, p))                                  \
    X(lib_filter, int, av_buffersink_get_frame_flags,                                          \
      (AVFilterContext *c, AVFrame *f, int flags), (c, f, flags))                              \
    X(lib_filter, AVRational, av_buffersink_get_time_base, (const AVFilterContext *c), (c))    \
    X(lib_filter, int, av_buffersink_get_format, (const AVFilterContext *c), (c))              \
    X(lib_filter, AVRational, av_buffersink_get_frame_rate, (const AVFilterContext *c), (c))   \
    X(lib_filter, int, av_buffersink_get_w, (const AVFilterContext *c), (c))                   \
    X(lib_filter, int, av_buffersink_get_h, (const AVFilterContext *c), (c))                   \
    X(lib_filter, AVRational, av_buffersink_get_sample_aspect_ratio,                           \
      (const AVFilterContext *c), (c))                                                         \
    X(lib_filter, int, av_buffersink_get_ch_layout,                                            \
      (const AVFilterContext *c, AVChannelLayout *l), (c, l))                                  \
    X(lib_filter, int, av_buffersink_get_sample_rate, (const AVFilterContext *c), (c))         \
    X(lib_device, unsigned, avdevice_version, (void), ())                                      \
    X(lib_device, const char *, avdevice_configuration, (void), ())                            \
    X(lib_device, const AVInputFormat *, av_input_audio_device_next,                           \
      (const AVInputFormat *d), (d))                                                           \
    X(lib_device, const AVInputFormat *, av_input_video_device_next,                           \
      (const AVInputFormat *d), (d))                                                           \
    X(lib_device, const AVOutputFormat *, av_output_audio_device_next,                         \
      (const AVOutputFormat *d), (d))                                                          \
    X(lib_device, const AVOutputFormat *, av_output_video_device_next,                         \
      (const AVOutputFormat *d), (d))                                                          \
    X(lib_device, void, avdevice_free_list_devices, (AVDeviceInfoList **l), (l))               \
    X(lib_device, int, avdevice_list_input_sources,                                            \
      (const AVInputFormat *d, const char *name, AVDictionary *o, AVDeviceInfoList **l),      \
      (d, name, o, l))                                                                         \
    X(lib_device, int, avdevice_list_output_sinks,                                             \
      (const AVOutputFormat *d, const char *name, AVDictionary *o, AVDeviceInfoList **l),     \
      (d, name, o, l))

// The resolved addresses, one slot per entry point, each of the library's
// own type.
struct Slots {
#define LAZY_SLOT(lib, ret, name, params, args) decltype(&::name) name;
    LAZY_ENTRY_POINTS(LAZY_SLOT)
#undef LAZY_SLOT
    void (*avdevice_register_all)(void);
};
Slots slots;

[[noreturn]] void load_failed(const char *what, const char *why)
{
    // The log may not be set up yet; the message goes straight to stderr.
    fprintf(stderr, "Cannot load the media library %s: %s\n", what, why ? why : "unknown error");
    exit(1);
}

void *lookup(LazyLib &lib, const char *name)
{
    void *sym = dlsym(lib.handle, name);
    if (!sym)
        load_failed(lib.soname, dlerror());
    return sym;
}

// Opens one library and resolves every entry point that lives in it, once.
void load(LazyLib &lib)
{
    std::call_once(lib.once, [&lib] {
        lib.handle = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle)
            load_failed(lib.soname, dlerror());
#define LAZY_RESOLVE(l, ret, name, params, args)                                              \
    if (&lib == &l)                                                                           \
        slots.name = reinterpret_cast<decltype(&::name)>(lookup(lib, #name));
        LAZY_ENTRY_POINTS(LAZY_RESOLVE)
#undef LAZY_RESOLVE
        if (&lib == &lib_device)
            slots.avdevice_register_all =
                reinterpret_cast<void (*)(void)>(lookup(lib, "avdevice_register_all"));
    });
}

std::once_flag devices_registered;

} // namespace

extern "C" {

#define LAZY_FORWARD(lib, ret, name, params, args)                                            \
    ret name params                                                                           \
    {                                                                                         \
        load(lib);                                                                            \
        return slots.name args;                                                               \
    }
LAZY_ENTRY_POINTS(LAZY_FORWARD)
#undef LAZY_FORWARD

// Registration runs once, however many places ask for the device formats.
void avdevice_register_all(void)
{
    std::call_once(devices_registered, [] {
        load(lib_device);
        slots.avdevice_register_all();
    });
}

} // extern "C"
