// Per-stream codec options, dictionary utilities, preset files and the
// rotation angle of a display matrix.
#include "codec_opts.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "opt_common.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

int codec_options_for_stream(const AVDictionary *opts, enum AVCodecID codec_id,
                             const AVFormatContext *s, const AVStream *st, const AVCodec *codec,
                             AVDictionary **dst, AVDictionary **used)
{
    AVDictionary *ret = nullptr;
    const AVClass *cc = avcodec_get_class();
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;

    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    *dst = nullptr;
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_iterate(opts, t))) {
        std::string key = t->key;
        size_t colon = key.find(':');
        if (colon != std::string::npos) {
            int match = stream_spec_check(s, st, key.c_str() + colon + 1);
            if (match < 0) {
                av_dict_free(&ret);
                return match;
            }
            if (!match)
                continue;
            key.resize(colon);
        }

        const AVClass *priv_class = codec ? codec->priv_class : nullptr;
        const char *kept = nullptr;
        if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (priv_class &&
             av_opt_find(&priv_class, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
            kept = key.c_str();
        else if (prefix && key[0] == prefix &&
                 av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
            kept = key.c_str() + 1;
        if (!kept)
            continue;

        int err = av_dict_set(&ret, kept, t->value, 0);
        if (err >= 0 && used)
            err = av_dict_set(used, t->key, "", 0);
        if (err < 0) {
            av_dict_free(&ret);
            return err;
        }
    }

    *dst = ret;
    return 0;
}

int stream_info_options_for_file(const AVFormatContext *s, const AVDictionary *codec_opts,
                                 AVDictionary ***dst)
{
    *dst = nullptr;
    if (!s->nb_streams)
        return 0;

    AVDictionary **opts = (AVDictionary **)av_calloc(s->nb_streams, sizeof(*opts));
    if (!opts)
        return AVERROR(ENOMEM);

    for (unsigned i = 0; i < s->nb_streams; i++) {
        // No codec yet: every entry the stream's specifier admits is kept.
        int ret = codec_options_for_stream(codec_opts, s->streams[i]->codecpar->codec_id, s,
                                           s->streams[i], nullptr, &opts[i], nullptr);
        if (ret < 0) {
            for (unsigned j = 0; j < i; j++)
                av_dict_free(&opts[j]);
            av_freep(&opts);
            return ret;
        }
    }
    *dst = opts;
    return 0;
}

void dict_remove_keys(AVDictionary **a, const AVDictionary *b)
{
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_iterate(b, t)))
        av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

int dict_check_unused(const AVDictionary *m)
{
    const AVDictionaryEntry *t = av_dict_iterate(m, nullptr);
    if (t) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
        return AVERROR_OPTION_NOT_FOUND;
    }
    return 0;
}

void dict_print(void *ctx, const AVDictionary *m, const char *name, const char *indent,
                int log_level)
{
    if (!m)
        return;

    av_log(ctx, log_level, "%s%s:\n", indent, name);
    const AVDictionaryEntry *tag = nullptr;
    while ((tag = av_dict_iterate(m, tag))) {
        const char *p = tag->value;
        av_log(ctx, log_level, "%s  %-16s: ", indent, tag->key);
        while (*p) {
            size_t len = strcspn(p, "\x8\xa\xb\xc\xd");
            if (len)
                av_log(ctx, log_level, "%.*s", (int)FFMIN(255, len), p);
            p += len;
            if (*p == '\r')
                av_log(ctx, log_level, " ");
            if (*p == '\n')
                av_log(ctx, log_level, "\n%s  %-16s: ", indent, "");
            if (*p)
                p++;
        }
        av_log(ctx, log_level, "\n");
    }
}

namespace {

// Folder of the running program with a trailing '/', or empty.
std::string program_dir()
{
    std::vector<char> buf(260);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        // readlink adds no NUL and cuts silently: a full buffer may be cut.
        if ((size_t)n < buf.size()) {
            std::string path(buf.data(), (size_t)n);
            size_t slash = path.rfind('/');
            return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        }
        if (buf.size() >= 32768)
            return {};
        buf.resize(buf.size() * 2);
    }
}

// Writes the candidate name; false when it does not fit (never opened then).
template <typename... Args>
bool build_name(char *filename, size_t size, const char *fmt, Args... args)
{
    int n = snprintf(filename, size, fmt, args...);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace

FILE *preset_file_open(char *filename, size_t filename_size, const char *preset_name,
                       int is_path, const char *codec_name)
{
    if (!filename || !filename_size) {
        errno = EINVAL;
        return nullptr;
    }
    if (is_path) {
        // A cut path could name another, existing file: open nothing.
        if (!build_name(filename, filename_size, "%s", preset_name))
            return nullptr;
        return fopen_utf8_path(filename);
    }

    const char *datadir = getenv("VEXTRA_DATADIR");
    const char *home = getenv("HOME");
    const std::string progdir = program_dir();
    const struct {
        const char *base;
        const char *sub;
    } bases[] = {
        { datadir, "" },
        { home, "/.vextra" },
        { progdir.empty() ? nullptr : progdir.c_str(), "zqpresets" },
    };

    FILE *f = nullptr;
    for (const auto &b : bases) {
        if (!b.base)
            continue;
        if (build_name(filename, filename_size, "%s%s/%s.zqpreset", b.base, b.sub, preset_name))
            f = fopen_utf8_path(filename);
        if (!f && codec_name &&
            build_name(filename, filename_size, "%s%s/%s-%s.zqpreset", b.base, b.sub,
                       codec_name, preset_name))
            f = fopen_utf8_path(filename);
        if (f)
            return f;
    }
    return nullptr;
}

double display_rotation_degrees(const int32_t *displaymatrix)
{
    if (!displaymatrix)
        return 0;

    double theta = -round(av_display_rotation_get(displaymatrix));
    // A degenerate matrix (all zero, as a damaged file may carry) has no
    // angle: treat it as no rotation.
    if (std::isnan(theta))
        return 0;

    theta -= 360 * floor(theta / 360 + 0.9 / 360);
    if (theta == 0)
        theta = 0; // no "-0"

    if (fabs(theta - 90 * round(theta / 90)) > 2) {
        av_log(nullptr, AV_LOG_WARNING, "Odd rotation angle.\n");
        av_log(nullptr, AV_LOG_WARNING,
               "If you want to help, report this to the developers of this suite "
               "together with a sample of the file.\n");
    }
    return theta;
}
