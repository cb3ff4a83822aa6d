/*
 * Turns option-parsing results into plain text and exit codes, so that test programs can be
 * checked by comparing output. Dictionary entries and specifier strings pass through one escaping
 * function, which keeps each entry on a single line even if a value holds line breaks.
 */
#include "driver_common.h"

#include <cstdio>

std::string c_escape(const char *s)
{
    if (!s)
        return "(null)";
    std::string out;
    // Read as unsigned, so bytes from 128 up, as in UTF-8 text, aren't negative and don't count as
    // control codes.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        switch (*p) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (*p < 32 || *p == 127) {
                char buf[8];
                // Two hex digits, so byte 27 becomes \x1b: four characters and the terminator,
                // within the 8 bytes.
                snprintf(buf, sizeof(buf), "\\x%02x", *p);
                out += buf;
            } else {
                out += (char)*p;
            }
        }
    }
    return out;
}

void print_dict(const char *prefix, const AVDictionary *d)
{
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(d, e)))
        printf("%s %s=%s\n", prefix, c_escape(e->key).c_str(), c_escape(e->value).c_str());
}

void print_stream_spec(const char *prefix, const StreamSpec *ss)
{
    static const char *const scopes[] = { "none", "stream_id", "program", "group_id",
                                          "group_index" };
    const char *mt = ss->media_type < 0
                         ? "any"
                         : av_get_media_type_string((AVMediaType)ss->media_type);
    printf("%sidx=%d\n", prefix, ss->idx);
    // The range test guards the index into the five names; an unknown scope prints "?".
    printf("%sscope=%s\n", prefix,
           ss->scope >= 0 && ss->scope <= 4 ? scopes[ss->scope] : "?");
    printf("%sscope_id=%lld\n", prefix, (long long)ss->scope_id);
    printf("%smedia_type=%s\n", prefix, mt ? mt : "?");
    printf("%sno_attached_pics=%d\n", prefix, ss->no_attached_pics);
    printf("%susable_only=%d\n", prefix, ss->usable_only);
    printf("%sdisposition_mask=0x%x\n", prefix, ss->disposition_mask);
    printf("%smeta_key=%s\n", prefix, c_escape(ss->meta_key).c_str());
    printf("%smeta_val=%s\n", prefix, c_escape(ss->meta_val).c_str());
    printf("%sremainder=%s\n", prefix, c_escape(ss->remainder).c_str());
}

int exit_status(int ret)
{
    // AVERROR_EXIT is itself negative, so it has to be named apart from the success codes.
    if (ret == AVERROR_EXIT || ret >= 0)
        return 0;
    return 1;
}
