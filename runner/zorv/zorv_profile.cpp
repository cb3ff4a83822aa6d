/*
 * Fills, copies, frees and adapts zorv_profile structures, starting from a constant table of
 * built-in formats. A requested name is looked up in the table, then tried as a file of overrides
 * on top of the default format, and at last replaced by the default itself, so an unknown name
 * still yields a usable profile. The structure and its two strings live on the C heap and are
 * released with free(), so code that replaces a string has to free the old one and store a
 * strdup() copy. A finished profile can later be fitted to a producer's media, and the table can
 * be exported as nested property sets.
 */
#include "zorv_profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zorv_log.h"
#include "zorv_producer.h"

namespace {

// Aspect and rate are kept as fractions so that 29.97 fps stays exact as 30000/1001.
struct BuiltIn {
    const char *name;
    const char *description;
    int width, height, sar_num, sar_den, fps_num, fps_den, colorspace;
};

// The sample aspect turns stored width into shown width: 720 * 16/15 = 768 beside 576 lines and
// 720 * 8/9 = 640 beside 480 lines, both 4:3.
const BuiltIn built_in[] = {
    {"sd576p25", "SD 576 lines 25 fps", 720, 576, 16, 15, 25, 1, 601},
    {"sd480p30", "SD 480 lines 29.97 fps", 720, 480, 8, 9, 30000, 1001, 601},
    {"hd720p25", "HD 720p 25 fps", 1280, 720, 1, 1, 25, 1, 709},
    {"hd720p30", "HD 720p 30 fps", 1280, 720, 1, 1, 30, 1, 709},
    {"hd1080p25", "HD 1080p 25 fps", 1920, 1080, 1, 1, 25, 1, 709},
    {"hd1080p30", "HD 1080p 30 fps", 1920, 1080, 1, 1, 30, 1, 709},
    {"qvga25", "QVGA 320x240 25 fps", 320, 240, 1, 1, 25, 1, 601},
};
// Has to name a row of built_in, because the result of looking it up is dereferenced without a
// check.
const char *const default_name = "sd576p25";

zorv_profile from_built_in(const BuiltIn &b)
{
    // calloc leaves is_explicit at 0; it is the one field not filled in below.
    auto *p = static_cast<zorv_profile>(calloc(1, sizeof(zorv_profile_s)));
    p->name = strdup(b.name);
    p->description = strdup(b.description);
    p->width = b.width;
    p->height = b.height;
    p->sample_aspect_num = b.sar_num;
    p->sample_aspect_den = b.sar_den;
    p->frame_rate_num = b.fps_num;
    p->frame_rate_den = b.fps_den;
    p->colorspace = b.colorspace;
    p->progressive = 1;
    return p;
}

// Exact, case-sensitive match. The result points into the static table and is not to be freed.
const BuiltIn *find_built_in(const char *name)
{
    for (const BuiltIn &b : built_in)
        if (!strcmp(b.name, name))
            return &b;
    return nullptr;
}

// name=value lines; unknown names are ignored, a zero or negative size or
// rate leaves the default's value in place.
zorv_profile from_file(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    // Starting from the default gives a value to each field the file leaves out: a file holding
    // just width=640 still gets 576 lines and 25 fps.
    zorv_profile p = from_built_in(*find_built_in(default_name));
    free(p->name);
    p->name = strdup(path);
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // Cuts LF and CRLF endings alike; a last line without an ending is left whole.
        line[strcspn(line, "\r\n")] = 0;
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        // The line is split in place and names are not trimmed, so "width =640" has the name
        // "width " and matches no field.
        const char *key = line, *value = eq + 1;
        int v = atoi(value);
        if (!strcmp(key, "description")) {
            free(p->description);
            p->description = strdup(value);
            continue;
        }
        struct { const char *key; int *field; } fields[] = {
            {"width", &p->width}, {"height", &p->height},
            {"sample_aspect_num", &p->sample_aspect_num}, {"sample_aspect_den", &p->sample_aspect_den},
            {"frame_rate_num", &p->frame_rate_num}, {"frame_rate_den", &p->frame_rate_den},
            {"colorspace", &p->colorspace}, {"progressive", &p->progressive},
        };
        // atoi gives 0 for text that is not a number, which the test on v then rejects.
        // progressive is exempt because 0 is a real setting there.
        for (auto &fl : fields)
            if (!strcmp(key, fl.key) && (v > 0 || !strcmp(key, "progressive")))
                *fl.field = v;
    }
    fclose(f);
    return p;
}

}  // namespace

extern "C" {

zorv_profile zorv_profile_init(const char *name)
{
    if (!name || !*name)
        name = getenv("ZORV_PROFILE");
    if (!name || !*name)
        return from_built_in(*find_built_in(default_name));
    // A built-in name wins over a file of the same name in the working directory.
    if (const BuiltIn *b = find_built_in(name))
        return from_built_in(*b);
    // Null comes back just when the file cannot be opened; a file without a known name still
    // counts and gives the default's values under its path as name.
    if (zorv_profile p = from_file(name))
        return p;
    zorv_log(ZORV_LOG_WARNING, "unknown profile %s, using %s\n", name, default_name);
    return from_built_in(*find_built_in(default_name));
}

zorv_profile zorv_profile_clone(zorv_profile profile)
{
    if (!profile)
        return nullptr;
    // The structure copy carries the numbers over, is_explicit included. The strings are then
    // duplicated so that original and copy can be closed independently.
    auto *p = static_cast<zorv_profile>(malloc(sizeof(zorv_profile_s)));
    *p = *profile;
    p->name = profile->name ? strdup(profile->name) : nullptr;
    p->description = profile->description ? strdup(profile->description) : nullptr;
    return p;
}

void zorv_profile_close(zorv_profile profile)
{
    if (!profile)
        return;
    free(profile->name);
    free(profile->description);
    free(profile);
}

double zorv_profile_fps(zorv_profile profile)
{
    // 25.0 stands in for a missing profile or an unusable denominator, which also avoids a
    // division by zero.
    if (!profile || profile->frame_rate_den <= 0)
        return 25.0;
    return (double)profile->frame_rate_num / profile->frame_rate_den;
}

void zorv_profile_from_producer(zorv_profile profile, zorv_producer producer)
{
    if (!profile || !producer)
        return;
    zorv_properties p = zorv_producer_properties(producer);
    int w = zorv_properties_get_int(p, "meta.media.width");
    int h = zorv_properties_get_int(p, "meta.media.height");
    if (w <= 0 || h <= 0)
        return;
    profile->width = w;
    profile->height = h;
    int sn = zorv_properties_get_int(p, "meta.media.sample_aspect_num");
    int sd = zorv_properties_get_int(p, "meta.media.sample_aspect_den");
    // Aspect is taken as a pair or reset to 1:1, while rate and colour space keep the profile's
    // value when the media has none. Keeping 16:15 from the default would show a 1920-wide picture
    // at 2048.
    profile->sample_aspect_num = sn > 0 && sd > 0 ? sn : 1;
    profile->sample_aspect_den = sn > 0 && sd > 0 ? sd : 1;
    int fn = zorv_properties_get_int(p, "meta.media.frame_rate_num");
    int fd = zorv_properties_get_int(p, "meta.media.frame_rate_den");
    if (fn > 0 && fd > 0) {
        profile->frame_rate_num = fn;
        profile->frame_rate_den = fd;
    }
    int cs = zorv_properties_get_int(p, "meta.media.colorspace");
    if (cs > 0)
        profile->colorspace = cs;
}

zorv_properties zorv_profile_list(void)
{
    zorv_properties list = zorv_properties_new();
    for (const BuiltIn &b : built_in) {
        zorv_properties entry = zorv_properties_new();
        zorv_properties_set(entry, "description", b.description);
        zorv_properties_set_int(entry, "frame_rate_num", b.fps_num);
        zorv_properties_set_int(entry, "frame_rate_den", b.fps_den);
        zorv_properties_set_int(entry, "width", b.width);
        zorv_properties_set_int(entry, "height", b.height);
        zorv_properties_set_int(entry, "progressive", 1);
        zorv_properties_set_int(entry, "sample_aspect_num", b.sar_num);
        zorv_properties_set_int(entry, "sample_aspect_den", b.sar_den);
        zorv_properties_set_int(entry, "colorspace", b.colorspace);
        // Hands the entry's single reference to the list, so closing the list frees the entries
        // too.
        zorv_properties_set_data(list, b.name, entry, 0, zorv_properties_close);
    }
    return list;
}

}  // extern "C"
