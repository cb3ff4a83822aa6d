// The common rows as a table of their own (for callers that walk or check
// them without a program table).
#include "opt_common.h"

const CmdOptionDef common_option_rows[CMDUTILS_COMMON_OPTIONS_COUNT + 1] = {
    CMDUTILS_COMMON_OPTIONS,
    { nullptr },
};

static_assert(sizeof(common_option_rows) / sizeof(common_option_rows[0]) ==
                  CMDUTILS_COMMON_OPTIONS_COUNT + 1,
              "the common rows are 32");
