// Stream specifiers: parsing and matching against the streams of a file.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cmdutils.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

// Turns a textual stream specifier into a StreamSpec and decides whether one stream of a file
// satisfies it. Parsing reads colon-separated items from left to right into filters, at most one
// scope and at most one index. Matching lets the scope choose the candidate streams, runs the
// filters on them in order, and compares the index with the number of earlier candidates that
// passed. The StreamSpec owns its strings, so a successful parse must be paired with a free.
// Freeing zeroes the fields instead of restoring the parse defaults, so a freed spec has to be
// parsed again before it is matched.
void stream_spec_free(StreamSpec *ss)
{
    av_freep(&ss->meta_key);
    av_freep(&ss->meta_val);
    av_freep(&ss->remainder);
    memset(ss, 0, sizeof(*ss));
}

// Called before a branch writes the scope, because the single scope and scope_id pair can hold one
// designator. For example, "p:1:#5" stores program 1 and then fails with EINVAL at "#5".
static int scope_taken(const StreamSpec *ss, void *logctx)
{
    if (ss->scope != SPEC_SCOPE_NONE) {
        av_log(logctx, AV_LOG_ERROR,
               "Cannot combine multiple program/group designators in a single stream specifier");
        return AVERROR(EINVAL);
    }
    return 0;
}

// Consumes items until the text ends, an item that must come last is read, or nothing recognizes
// the text. On error it returns with strings possibly already stored in ss, and leaves releasing
// them to stream_spec_parse.
static int parse_items(StreamSpec *ss, const char *text, int allow_remainder, void *logctx)
{
    const char *spec = text;
    char *endptr;
    int ret;

    // Empty text skips the loop and leaves all defaults, which gives a specifier that matches any
    // stream. The test also keeps the terminator away from the strchr call below, which would
    // otherwise find it.
    while (*spec) {
        if (*spec >= '0' && *spec <= '9') {
            // An index outside 0..INT_MAX would wrap to some other stream.
            errno = 0;
            // Base 0 accepts C prefixes, so "0x10" is index 16 and "010" is index 8.
            long long v = strtoll(spec, &endptr, 0);
            // strtoll sets errno only on failure, so without the reset above a stale ERANGE could
            // reject a good number.
            if (errno == ERANGE || v < 0 || v > INT_MAX) {
                av_log(logctx, AV_LOG_ERROR, "Invalid stream index in stream specifier: %s\n",
                       text);
                return AVERROR(EINVAL);
            }
            ss->idx = (int)v;
            av_log(logctx, AV_LOG_TRACE, "Parsed index: %d; remainder: %s\n", ss->idx, endptr);
            // An index ends the specifier, since it counts the streams left by the filters before
            // it. In "a:1" the type is stored first, then 1 selects the second audio stream.
            spec = endptr;
            break;
        } else if (strchr("vasdtV", *spec) && !char_is_alnum(spec[1])) {
            if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
                av_log(logctx, AV_LOG_ERROR, "Stream type specified multiple times\n");
                return AVERROR(EINVAL);
            }
            switch (*spec) {
            case 'v': ss->media_type = AVMEDIA_TYPE_VIDEO; break;
            case 'a': ss->media_type = AVMEDIA_TYPE_AUDIO; break;
            case 's': ss->media_type = AVMEDIA_TYPE_SUBTITLE; break;
            case 'd': ss->media_type = AVMEDIA_TYPE_DATA; break;
            case 't': ss->media_type = AVMEDIA_TYPE_ATTACHMENT; break;
            case 'V':
                ss->media_type = AVMEDIA_TYPE_VIDEO;
                ss->no_attached_pics = 1;
                break;
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed media type: %s; remainder: %s\n",
                   av_get_media_type_string((AVMediaType)ss->media_type), spec + 1);
            spec++;
        } else if (spec[0] == 'g' && spec[1] == ':') {
            if ((ret = scope_taken(ss, logctx)) < 0)
                return ret;
            spec += 2;
            // After "g:", a '#' or "i:" marks the number as a group ID, while a bare number is a
            // group index. So "g:#5" is ID 5 and "g:5" is index 5.
            if (*spec == '#' || (spec[0] == 'i' && spec[1] == ':')) {
                ss->scope = SPEC_SCOPE_GROUP_ID;
                spec += (*spec == '#') ? 1 : 2;
            } else {
                ss->scope = SPEC_SCOPE_GROUP_INDEX;
            }
            // A 32-bit value; out-of-range numbers saturate rather than wrap.
            long v = strtol(spec, &endptr, 0);
            // No digits were consumed, as in "g:" or "g:x". Without this test the zero returned by
            // strtol would pass for a real group number.
            if (endptr == spec) {
                av_log(logctx, AV_LOG_ERROR, "Expected stream group idx/ID, got: %s\n", spec);
                return AVERROR(EINVAL);
            }
            if (v > INT_MAX)
                v = INT_MAX;
            if (v < INT_MIN)
                v = INT_MIN;
            ss->scope_id = v;
            av_log(logctx, AV_LOG_TRACE, "Parsed stream group %s: %lld; remainder: %s\n",
                   ss->scope == SPEC_SCOPE_GROUP_ID ? "ID" : "index", (long long)ss->scope_id,
                   endptr);
            spec = endptr;
        } else if (spec[0] == 'p' && spec[1] == ':') {
            if ((ret = scope_taken(ss, logctx)) < 0)
                return ret;
            // A program scope does not end the loop, so filters and an index can follow: "p:2:v:0"
            // is the first video stream within program 2.
            spec += 2;
            ss->scope = SPEC_SCOPE_PROGRAM;
            ss->scope_id = strtoll(spec, &endptr, 0);
            if (endptr == spec) {
                av_log(logctx, AV_LOG_ERROR, "Expected program ID, got: %s\n", spec);
                return AVERROR(EINVAL);
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed program ID: %lld; remainder: %s\n",
                   (long long)ss->scope_id, endptr);
            spec = endptr;
        } else if (!strncmp(spec, "disp:", 5)) {
            // A zero mask means no disposition filter, so a nonzero one shows that an earlier item
            // already set it.
            if (ss->disposition_mask) {
                av_log(logctx, AV_LOG_ERROR, "Multiple disposition specifiers\n");
                return AVERROR(EINVAL);
            }
            spec += 5;
            // The flag evaluator needs a terminated string, so the run of letters, digits, '_' and
            // '+' is copied out. In "disp:default+forced:a" the copy is "default+forced" and
            // parsing resumes at ":a".
            size_t len = 0;
            while (char_is_alnum(spec[len]) || spec[len] == '_' || spec[len] == '+')
                len++;
            char *disp = av_strndup(spec, len);
            if (!disp)
                return AVERROR(ENOMEM);
            // AVStream has no class pointer in this library: evaluate the
            // flag names against a fake object made from the stream class.
            const AVClass *st_class = av_stream_get_class();
            const AVOption *o = av_opt_find(&st_class, "disposition", nullptr, 0,
                                            AV_OPT_SEARCH_FAKE_OBJ);
            ret = o ? av_opt_eval_flags(&st_class, o, disp, &ss->disposition_mask)
                    : AVERROR(EINVAL);
            // Released before the result is examined, so the error return does not leak the copy.
            av_freep(&disp);
            if (ret < 0) {
                av_log(logctx, AV_LOG_ERROR, "Invalid disposition specifier\n");
                return ret;
            }
            spec += len;
            av_log(logctx, AV_LOG_TRACE, "Parsed disposition: 0x%x; remainder: %s\n",
                   ss->disposition_mask, spec);
        } else if (*spec == '#' || (spec[0] == 'i' && spec[1] == ':')) {
            if ((ret = scope_taken(ss, logctx)) < 0)
                return ret;
            spec += (*spec == '#') ? 1 : 2;
            // A stream ID ends parsing, so a parsed specifier never holds both a stream ID and an
            // index.
            ss->scope = SPEC_SCOPE_STREAM_ID;
            ss->scope_id = strtoll(spec, &endptr, 0);
            if (endptr == spec) {
                av_log(logctx, AV_LOG_ERROR, "Expected stream ID, got: %s\n", spec);
                return AVERROR(EINVAL);
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed stream ID: %lld; remainder: %s\n",
                   (long long)ss->scope_id, endptr);
            spec = endptr;
            break;
        } else if (spec[0] == 'm' && spec[1] == ':') {
            spec += 2;
            // av_get_token allocates the token, resolves quotes and escapes, and moves spec to the
            // unescaped ':' or to the end.
            ss->meta_key = av_get_token(&spec, ":");
            if (!ss->meta_key)
                return AVERROR(ENOMEM);
            // The value is optional. "m:language" leaves meta_val null and accepts any value,
            // while "m:language:" stores an empty string that the tag must then equal.
            if (*spec == ':') {
                spec++;
                ss->meta_val = av_get_token(&spec, ":");
                if (!ss->meta_val)
                    return AVERROR(ENOMEM);
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed metadata: %s:%s; remainder: %s", ss->meta_key,
                   ss->meta_val ? ss->meta_val : "<any value>", spec);
            break;
        } else if (*spec == 'u' && (spec[1] == '\0' || spec[1] == ':')) {
            ss->usable_only = 1;
            spec++;
            av_log(logctx, AV_LOG_TRACE, "Parsed 'usable only'\n");
            break;
        } else {
            break;
        }

        // Steps over the separator for items that let the loop continue. The branches that break
        // leave their colon in place for the code below.
        if (*spec == ':')
            spec++;
    }

    // Leftover text is an error unless the caller asked for it. With "v:0:foo" the index stops at
    // ":foo", one colon is dropped and the remainder is "foo". When nothing is left over,
    // remainder stays null.
    if (*spec) {
        if (!allow_remainder) {
            av_log(logctx, AV_LOG_ERROR, "Trailing garbage at the end of a stream specifier: %s\n",
                   spec);
            return AVERROR(EINVAL);
        }
        if (*spec == ':')
            spec++;
        ss->remainder = av_strdup(spec);
        if (!ss->remainder)
            return AVERROR(EINVAL);
    }
    return 0;
}

int stream_spec_parse(StreamSpec *ss, const char *spec, int allow_remainder, void *logctx)
{
    // Old contents are overwritten without being freed, so ss may be uninitialized but must not
    // still own strings from an earlier parse.
    memset(ss, 0, sizeof(*ss));
    // Zero is a valid index, so -1 stands for no index given.
    ss->idx = -1;
    ss->media_type = AVMEDIA_TYPE_UNKNOWN;
    ss->scope = SPEC_SCOPE_NONE;

    av_log(logctx, AV_LOG_TRACE, "Parsing stream specifier: %s\n", spec);

    int ret = parse_items(ss, spec, allow_remainder, logctx);
    // Releases whatever was stored before the failure, so callers have nothing to free when the
    // result is negative.
    if (ret < 0)
        stream_spec_free(ss);
    return ret;
}

// Applies the filters alone; scope and index are left to stream_spec_matches. A filter that was
// not set lets the stream through, and those that are set must all hold.
static bool candidate_passes(const StreamSpec *ss, const AVStream *c)
{
    const AVCodecParameters *par = c->codecpar;

    // The attached picture test is nested under the type test because 'V' sets both fields. Plain
    // 'v' therefore still accepts cover art.
    if (ss->media_type != AVMEDIA_TYPE_UNKNOWN &&
        (ss->media_type != par->codec_type ||
         (ss->no_attached_pics && (c->disposition & AV_DISPOSITION_ATTACHED_PIC))))
        return false;

    if (ss->meta_key) {
        // With flags 0 the key must match in full but without regard to case, whereas the value
        // comparison below is case-sensitive.
        const AVDictionaryEntry *tag = av_dict_get(c->metadata, ss->meta_key, nullptr, 0);
        if (!tag)
            return false;
        if (ss->meta_val && strcmp(tag->value, ss->meta_val))
            return false;
    }

    // Usable means the basic parameters are known: rate, channels and format for audio, dimensions
    // and format for video. Subtitle, data and attachment streams pass unconditionally, and other
    // types fail.
    if (ss->usable_only) {
        switch (par->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            if (!par->sample_rate || !par->ch_layout.nb_channels ||
                par->format == AV_SAMPLE_FMT_NONE)
                return false;
            break;
        case AVMEDIA_TYPE_VIDEO:
            if (!par->width || !par->height || par->format == AV_PIX_FMT_NONE)
                return false;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_ATTACHMENT:
            break;
        default:
            return false;
        }
    }

    // Every requested bit must be present. With mask 0x3, a stream whose disposition is 0x1 yields
    // 0x1 and is rejected, while 0x7 yields 0x3 and passes.
    if (ss->disposition_mask &&
        (c->disposition & ss->disposition_mask) != ss->disposition_mask)
        return false;

    return true;
}

// Returns 1 for a match and 0 otherwise, including when the scope names something that does not
// exist.
int stream_spec_matches(const StreamSpec *ss, const AVFormatContext *s, const AVStream *st,
                        void *logctx)
{
    // By default st is the sole candidate, which is enough when no position has to be counted.
    const AVStream *alone[1] = { st };
    const AVStream *const *streams = alone;
    const unsigned *index_list = nullptr;
    unsigned nb_candidates = 1;

    switch (ss->scope) {
    case SPEC_SCOPE_NONE:
        if (ss->idx != -1) {
            streams = s->streams;
            // Streams after st cannot change its position, so counting stops at st itself. For
            // "a:1" on video, audio, audio with st->index 2, there are 3 candidates: the video
            // fails, the first audio raises nb_matched to 1, and st passes with index 1 equal to
            // 1.
            nb_candidates = (unsigned)st->index + 1;
            if (nb_candidates > s->nb_streams)
                nb_candidates = s->nb_streams;
        }
        break;
    case SPEC_SCOPE_STREAM_ID:
        if (st->id != ss->scope_id)
            return 0;
        break;
    case SPEC_SCOPE_PROGRAM: {
        const AVProgram *pg = nullptr;
        // The first program with the requested ID wins.
        for (unsigned i = 0; i < s->nb_programs; i++) {
            if (s->programs[i]->id == ss->scope_id) {
                pg = s->programs[i];
                break;
            }
        }
        if (!pg) {
            av_log(logctx, AV_LOG_WARNING,
                   "No program with ID %lld exists, stream specifier can never match\n",
                   (long long)ss->scope_id);
            return 0;
        }
        // Candidates follow the program's own list, so an index counts positions within the
        // program and not within the file.
        index_list = pg->stream_index;
        nb_candidates = pg->nb_stream_indexes;
        break;
    }
    case SPEC_SCOPE_GROUP_ID:
    case SPEC_SCOPE_GROUP_INDEX:
    default:
        // This library has no stream groups, so no such group ever exists.
        av_log(logctx, AV_LOG_WARNING,
               "No stream group with group %s %lld exists, stream specifier can never match\n",
               ss->scope == SPEC_SCOPE_GROUP_ID ? "ID" : "index", (long long)ss->scope_id);
        return 0;
    }

    int nb_matched = 0;
    for (unsigned i = 0; i < nb_candidates; i++) {
        const AVStream *c;
        if (index_list) {
            // The entry is checked before it is used to index s->streams, and a skipped entry does
            // not count as a match.
            if (index_list[i] >= s->nb_streams)
                continue;
            c = s->streams[index_list[i]];
        } else {
            c = streams[i];
        }
        bool passes = candidate_passes(ss, c);
        // The comparison happens before st itself is counted, so nb_matched holds just the earlier
        // candidates that passed, which makes index 0 the first match.
        if (c == st)
            return passes && (ss->idx == -1 || ss->idx == nb_matched);
        if (passes)
            nb_matched++;
    }
    // Reached when st is not among the candidates, for instance when it does not belong to the
    // selected program.
    return 0;
}

// One-shot form of parse and match: negative for an invalid specifier, otherwise 1 or 0. Trailing
// text is refused, so the whole string must be a specifier.
int stream_spec_check(const AVFormatContext *s, const AVStream *st, const char *spec)
{
    StreamSpec ss;
    int ret = stream_spec_parse(&ss, spec, 0, nullptr);
    // No free is needed here because a failed parse has already released its strings.
    if (ret < 0)
        return ret;
    ret = stream_spec_matches(&ss, s, st, nullptr);
    stream_spec_free(&ss);
    return ret;
}
