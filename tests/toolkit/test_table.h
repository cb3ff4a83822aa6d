// A test option table with one row of every kind, shared by the unit tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmdutils.h"

struct TestCtx {
    int b;
    int i;
    int64_t i64;
    float f;
    double d;
    int64_t t;
    char *s;
    int in_i;
    int out_i;
    int dec_i;
    StreamSpecifiedValueList spec;     // tspec: per-spec int
    StreamSpecifiedValueList stream;   // tstream: per-stream string
    StreamSpecifiedValueList strs;     // tstrs and its alias tcanon
};

// Frees what the parser stored in a context and zeroes it.
void test_ctx_free(TestCtx *ctx);

// Calls seen by the recording handlers: (option name, argument or "<null>").
extern std::vector<std::pair<std::string, std::string>> handler_calls;

// Rows: hide_banner, tbool, tint, tint64, tfloat, tdouble, ttime, tstr, tspec,
// tstream, tstrs, tcanon (alias of tstrs), h (EXIT, records), tfunc (TAKES_ARG),
// tflag (no argument), tfail (fails with EIO), init_hw_device (fails with EIO),
// loglevel, v, report (record), tin/tout/tdec (per file), texit (FUNC|EXIT|TAKES_ARG).
extern const CmdOptionDef test_table[];

// vextra's three group definitions: output url, input url, loopback decoder.
extern const CmdOptionGroupDef test_group_defs[3];

// Escapes a text for use as a literal inside a death-test regular expression.
std::string regex_literal(const std::string &s);
