// Option tables, option parsing, command-line splitting and routing.
#include "cmdutils.h"

#include <cstdlib>

extern "C" {
#include <libavutil/avassert.h>
}

void zq_assert_fail(const char *cond, const char *source, int line)
{
    av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", cond, source, line);
    abort();
}

AVDictionary *route_codec;
AVDictionary *route_format;
AVDictionary *route_scaler;
AVDictionary *route_resampler;
char **utf8_argv;
int utf8_argc;
int hide_banner;

void option_table_check(const CmdOptionDef *table)
{
    for (const CmdOptionDef *po = table; po->name; po++) {
        if (po->flags & OPTF_PER_FILE)
            CMDUTILS_ASSERT(po->flags & ((1 << 11) | (1 << 12) | (1 << 15)));
        CMDUTILS_ASSERT((po->type == OPT_TYPE_FUNC) || !(po->flags & (1 << 0)));
        if (po->type == OPT_TYPE_FUNC)
            CMDUTILS_ASSERT(!(po->flags & ((1 << 8) | (1 << 9))));
    }
}
