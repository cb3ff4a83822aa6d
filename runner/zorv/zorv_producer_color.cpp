// "color": frames of one colour with silent sound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "zorv_log.h"
#include "zorv_producer.h"
#include "zorv_services.h"

namespace {

struct ColorState {
    int r, g, b;
};

struct NamedColour {
    const char *name;
    int r, g, b;
};

const NamedColour named[] = {
    {"black", 0, 0, 0},       {"white", 255, 255, 255}, {"red", 255, 0, 0},
    {"green", 0, 255, 0},     {"blue", 0, 0, 255},      {"yellow", 255, 255, 0},
    {"cyan", 0, 255, 255},    {"magenta", 255, 0, 255}, {"gray", 128, 128, 128},
    {"grey", 128, 128, 128},  {"orange", 255, 165, 0},
};

// Colour names, 0xRRGGBB[AA] and #RRGGBB[AA]; alpha is accepted and ignored.
bool parse_colour(const char *text, ColorState *out)
{
    // Names are compared without regard to case and come before the hex forms.
    for (const NamedColour &n : named)
        if (!strcasecmp(text, n.name)) {
            *out = {n.r, n.g, n.b};
            return true;
        }
    const char *hex = nullptr;
    if (text[0] == '#')
        hex = text + 1;
    else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        hex = text + 2;
    if (!hex)
        return false;
    size_t n = strlen(hex);
    // The digits are checked beforehand because strtoul would also take a sign, leading spaces or
    // a second 0x, and would stop quietly at a bad character.
    if ((n != 6 && n != 8) || strspn(hex, "0123456789abcdefABCDEF") != n)
        return false;
    unsigned long v = strtoul(hex, nullptr, 16);
    // Alpha sits in the lowest byte: FF800040 shifts to FF8000, which gives 255, 128, 0.
    if (n == 8)
        v >>= 8;
    *out = {(int)(v >> 16) & 255, (int)(v >> 8) & 255, (int)v & 255};
    return true;
}

// The frame number has no influence on the picture, so in and out points change only how long the
// colour lasts.
int color_get_frame(zorv_producer self, int frame, int width, int height, int samples,
                    zorv_frame *out)
{
    auto *s = static_cast<ColorState *>(self->state);
    zorv_frame_alloc_video(out, width, height);
    zorv_frame_fill_rgb(out, s->r, s->g, s->b);
    zorv_frame_silence(out, samples);
    return 0;
}

void color_destroy(zorv_producer self)
{
    delete static_cast<ColorState *>(self->state);
}

const zorv_producer_kind color_kind = {"color", color_get_frame, color_destroy};

}  // namespace

zorv_producer zorv_producer_color_create(zorv_profile profile, const char *arg)
{
    // A missing or empty argument means black.
    const char *text = arg && *arg ? arg : "black";
    ColorState colour;
    // Parsing works on a local copy, so a bad colour leaves nothing to free. The heap copy made
    // afterwards belongs to the producer and is freed by color_destroy.
    if (!parse_colour(text, &colour)) {
        zorv_log(ZORV_LOG_ERROR, "color: unknown colour %s\n", text);
        return nullptr;
    }
    // Ten minutes at 25 fps unless a length or out point is given.
    zorv_producer p = zorv_producer_new(profile, &color_kind, new ColorState(colour), 15000);
    // The text is stored as it was given, or as black when the default applied.
    zorv_properties_set(zorv_producer_properties(p), "resource", text);
    return p;
}
