// The one place where names of newer media-library releases are mapped onto
// the installed 5.1 line (libavutil 57, libavcodec 59, libavformat 59,
// libavfilter 8). The rest of the code uses the names below; where a feature
// cannot be had here, the mapping says so and callers report it at run time.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/timestamp.h>
}

#include <string>

// ---------------------------------------------------------------------------
// Error and timestamp strings. The library's macros take the address of a
// temporary array, which C++ refuses; these return small stack buffers by
// value instead.
struct CompatStrBuf {
    char s[AV_ERROR_MAX_STRING_SIZE > AV_TS_MAX_STRING_SIZE ? AV_ERROR_MAX_STRING_SIZE
                                                            : AV_TS_MAX_STRING_SIZE];
    const char *c_str() const { return s; }
};

inline CompatStrBuf compat_err2str_buf(int err)
{
    CompatStrBuf b;
    av_make_error_string(b.s, sizeof(b.s), err);
    return b;
}
inline CompatStrBuf compat_ts2str_buf(int64_t ts)
{
    CompatStrBuf b;
    av_ts_make_string(b.s, ts);
    return b;
}
inline CompatStrBuf compat_ts2timestr_buf(int64_t ts, const AVRational *tb)
{
    CompatStrBuf b;
    av_ts_make_time_string(b.s, ts, const_cast<AVRational *>(tb));
    return b;
}

// Usable inside a single full expression, like the library's macros.
#undef av_err2str
#undef av_ts2str
#undef av_ts2timestr
#define av_err2str(e)        (compat_err2str_buf(e).s)
#define av_ts2str(ts)        (compat_ts2str_buf(ts).s)
#define av_ts2timestr(ts, tb) (compat_ts2timestr_buf((ts), (tb)).s)

// ---------------------------------------------------------------------------
// Dictionaries: av_dict_iterate is newer than libavutil 57.
inline const AVDictionaryEntry *compat_dict_iterate(const AVDictionary *m,
                                                    const AVDictionaryEntry *prev)
{
    return av_dict_get(m, "", prev, AV_DICT_IGNORE_SUFFIX);
}
#define av_dict_iterate(m, prev) compat_dict_iterate((m), (prev))

// ---------------------------------------------------------------------------
// Frame flags: libavutil 57 has int fields instead of the flag bits.
#define COMPAT_FRAME_IS_KEY(f)         ((f)->key_frame != 0)
#define COMPAT_FRAME_IS_INTERLACED(f)  ((f)->interlaced_frame != 0)
#define COMPAT_FRAME_TOP_FIELD_FIRST(f) ((f)->top_field_first != 0)
// Lossless frames cannot be told apart here.
#define COMPAT_FRAME_IS_LOSSLESS(f)    0
// AVFrame.duration is called pkt_duration here.
#define COMPAT_FRAME_DURATION(f)       ((f)->pkt_duration)

// ---------------------------------------------------------------------------
// Log flags that print a time are newer than libavutil 57: the bits are
// accepted and stored, but the library's default callback prints no time.
#ifndef AV_LOG_PRINT_TIME
#define AV_LOG_PRINT_TIME 4
#endif
#ifndef AV_LOG_PRINT_DATETIME
#define AV_LOG_PRINT_DATETIME 8
#endif

// Stream groups do not exist in libavformat 59.
#define COMPAT_HAVE_STREAM_GROUPS 0

// ---------------------------------------------------------------------------
// Help listings (toolkit): libavcodec 59 has no capability for encoders that
// hand out reconstructed frames, so no codec shows it.
#ifndef AV_CODEC_CAP_ENCODER_RECON_FRAME
#define COMPAT_CODEC_CAP_ENCODER_RECON_FRAME 0
#else
#define COMPAT_CODEC_CAP_ENCODER_RECON_FRAME AV_CODEC_CAP_ENCODER_RECON_FRAME
#endif
