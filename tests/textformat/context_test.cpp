// The text context: opening, nesting, the entry gate, value formatting,
// string validation and formatter lookup.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compat.h"
#include "log_capture.h"
#include "tf_test_util.h"

namespace {

// A formatter that writes every entry as "key=value\n" and nothing else,
// so the context's own work can be read directly.
void rec_str(AVTextContext *t, const char *k, const char *v)
{
    writer_printf(t, "%s=%s\n", k, v);
}
void rec_int(AVTextContext *t, const char *k, int64_t v)
{
    // The cast makes the argument match %lld on platforms where int64_t is long.
    writer_printf(t, "%s=%lld\n", k, static_cast<long long>(v));
}
// This definition and the next differ only in FMT_FLAG_OPTIONAL_FIELDS. The flag decides whether
// optional entries appear when show_optional_fields is -1.
const AVTextFormatDef record_fmt = {nullptr, 0, "record", nullptr, nullptr, nullptr, nullptr,
                                    rec_int, rec_str, FMT_FLAG_OPTIONAL_FIELDS};
const AVTextFormatDef record_fmt_noopt = {nullptr, 0, "record", nullptr, nullptr, nullptr, nullptr,
                                          rec_int, rec_str, 0};

// Fields without a parameter stay zero, except show_optional_fields: its -1 leaves the choice to
// the formatter, whereas 0 would suppress the entries altogether.
AVTextContextSettings make_settings(int unit, int prefix, int binary, int sexagesimal)
{
    AVTextContextSettings s = {};
    s.show_optional_fields = -1;
    s.show_unit = unit;
    s.use_prefix = prefix;
    s.use_byte_binary_prefix = binary;
    s.use_sexagesimal = sexagesimal;
    return s;
}

// One printed entry under the given settings.
std::string print_one(const AVTextContextSettings &s, const std::function<void(AVTextContext *)> &fn)
{
    // A fresh context per value, so its text holds at most this one entry.
    BufferedContext c(&record_fmt, nullptr, &s);
    EXPECT_EQ(c.open_ret, 0);
    c.begin(T_STREAM);
    fn(c.tctx);
    c.end();
    std::string t = c.text();
    size_t eq = t.find('=');
    return eq == std::string::npos ? "<none>" : t.substr(eq + 1, t.size() - eq - 2);
}

// The four switches stand in the order of make_settings' parameters. A null expected text means
// that the exact result is not fixed.
struct ValueCase {
    const char *what;
    int unit, prefix, binary, sexagesimal;
    std::function<void(AVTextContext *)> fn;
    const char *expected;
};

} // namespace

TEST(TextContextValues, FormatsUnitsPrefixesTimesAndDumps)
{
    // Hundredths of a second: 150 ticks are 1.5 s and 372550 are 3725.5 s. Some of the functions
    // below capture this and the byte array by reference, so both must outlive the table.
    AVRational centi{1, 100};
    const uint8_t ab[] = {65, 66, 10};
    // The numbers can be checked by hand: 1500 / 1024 is 1.464844, and 3725.5 s are 1 h, 2 min and
    // 5.5 s. A prefixed value that comes out whole loses its decimals, as in "2 Kibyte". The
    // binary setting applies to byte values only, so 2048 bits are divided by 1000. Decibels are
    // 20 * log10(0.5), about -6.02. In the dump the newline byte appears as a dot, and the text
    // starts on a line of its own.
    const std::vector<ValueCase> cases = {
        {"binary bytes", 1, 1, 1, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 1500, AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte"); }, "1.464844 Kibyte"},
        {"decimal bytes", 1, 1, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 1500, AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte"); }, "1.500000 Kbyte"},
        {"whole binary", 1, 1, 1, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 2048, AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte"); }, "2 Kibyte"},
        {"binary only for bytes", 1, 1, 1, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 2048, AV_TEXTFORMAT_VALUE_FMT_INT, "bit"); }, "2.048000 Kbit"},
        {"prefix without unit", 0, 1, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 3000000, AV_TEXTFORMAT_VALUE_FMT_INT, "bit"); }, "3 M"},
        {"one takes no prefix", 1, 1, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 1, AV_TEXTFORMAT_VALUE_FMT_INT, "bit"); }, "1 bit"},
        {"negative takes no prefix", 0, 1, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", -5000, AV_TEXTFORMAT_VALUE_FMT_INT, "bit"); }, "-5000"},
        {"no prefix setting", 1, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 3000000, AV_TEXTFORMAT_VALUE_FMT_INT, "bit"); }, "3000000 bit"},
        {"no unit given", 1, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", 7, AV_TEXTFORMAT_VALUE_FMT_INT, nullptr); }, "7"},
        {"largest prefix", 0, 1, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_int(t, "k", INT64_MAX, AV_TEXTFORMAT_VALUE_FMT_INT, nullptr); }, "9223.372037 P"},
        {"sexagesimal", 1, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", 3725.5, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "1:02:05.500000"},
        {"negative sexagesimal", 1, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", -3725.5, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "-1:02:05.500000"},
        {"one negative minute", 0, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", -60.0, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "-0:01:00.000000"},
        {"small negative as before", 0, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", -0.021333, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "0:00:-0.021333"},
        {"nan sexagesimal", 0, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", NAN, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "nan"},
        {"inf sexagesimal", 0, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", -INFINITY, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "-inf"},
        {"huge sexagesimal", 0, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", 1e14, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "27777777777:46:40.000000"},
        {"beyond whole numbers", 0, 0, 0, 1, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", 1e300, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, nullptr},
        {"decibels", 1, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", 0.5, AV_TEXTFORMAT_VALUE_FMT_DECIBELS, "dB"); }, "-6.0 dB"},
        {"double with prefix", 1, 1, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", 44100.0, AV_TEXTFORMAT_VALUE_FMT_DOUBLE, "Hz"); }, "44.100000 KHz"},
        {"inf takes no prefix", 1, 1, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", INFINITY, AV_TEXTFORMAT_VALUE_FMT_DOUBLE, "Hz"); }, "inf Hz"},
        {"seconds plain", 1, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_unit_double(t, "k", 1.5, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s"); }, "1.500000 s"},
        {"rational", 0, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_rational(t, "k", AVRational{16, 9}, ':'); }, "16:9"},
        {"time", 0, 0, 0, 0, [&](AVTextContext *t) { avtextformat_print_time(t, "k", 150, &centi, 0); }, "1.500000"},
        {"time with unit and prefix", 1, 1, 0, 0, [&](AVTextContext *t) { avtextformat_print_time(t, "k", 372550, &centi, 0); }, "3.725500 Ks"},
        {"time with unit", 1, 0, 0, 0, [&](AVTextContext *t) { avtextformat_print_time(t, "k", 50, &centi, 0); }, "0.500000 s"},
        {"time sexagesimal", 1, 0, 0, 1, [&](AVTextContext *t) { avtextformat_print_time(t, "k", 372550, &centi, 0); }, "1:02:05.500000"},
        {"time without timestamp", 0, 0, 0, 0, [&](AVTextContext *t) { avtextformat_print_time(t, "k", AV_NOPTS_VALUE, &centi, 0); }, "N/A"},
        {"zero duration", 0, 0, 0, 0, [&](AVTextContext *t) { avtextformat_print_time(t, "k", 0, &centi, 1); }, "N/A"},
        {"zero time is a time", 0, 0, 0, 0, [&](AVTextContext *t) { avtextformat_print_time(t, "k", 0, &centi, 0); }, "0.000000"},
        {"ts", 0, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_ts(t, "k", 12345, 0); }, "12345"},
        {"ts without timestamp", 0, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_ts(t, "k", AV_NOPTS_VALUE, 0); }, "N/A"},
        {"ts zero duration", 0, 0, 0, 0, [](AVTextContext *t) { avtextformat_print_ts(t, "k", 0, 1); }, "N/A"},
        {"hex dump", 0, 0, 0, 0, [&](AVTextContext *t) { avtextformat_print_data_dump(t, "k", ab, 3); },
         "\n00000000: 4142 0a                                  AB.\n"},
    };
    for (const ValueCase &c : cases) {
        std::string got = print_one(make_settings(c.unit, c.prefix, c.binary, c.sexagesimal), c.fn);
        // The case without an expected text is 1e300 seconds, too large to split into whole hours
        // and minutes. Here it only matters that no colon form is printed.
        if (c.expected)
            EXPECT_EQ(got, c.expected) << c.what;
        else
            EXPECT_EQ(got.find(':'), std::string::npos) << c.what << ": " << got;
    }
}

// Numbers are converted without the printf family; the text must still be
// exactly what printf gives ("%f", "%.1f", "%" PRId64, cut at 127 bytes),
// including ties, negative values that round to zero, huge and non-finite
// values.
TEST(TextContextValues, NumbersReadLikePrintf)
{
    // One context and one open section serve the whole test. Entries need an open section, and
    // opening a context for each of the many thousand values would be wasteful.
    BufferedContext c(&record_fmt, nullptr, nullptr);
    ASSERT_EQ(c.open_ret, 0);
    c.begin(T_STREAM);
    // Clears the buffer first, so the text holds only the newest entry. Offset 2 and length size -
    // 3 depend on the one-letter key: "k=-5\n" has 5 characters, of which 2 are kept.
    auto printed = [&](const std::function<void(AVTextContext *)> &fn) {
        av_bprint_clear(&c.buf);
        fn(c.tctx);
        std::string t = c.text();
        return t.substr(2, t.size() - 3); // "k=...\n"
    };
    auto printf_text = [](const char *fmt, auto v) {
        // The size sets the cut at 127 characters plus the terminator. It shows from 1e126 on:
        // that number has 127 digits before the point, so nothing of its fraction is left.
        char b[128];
        snprintf(b, sizeof(b), fmt, v);
        return std::string(b);
    };

    // Picked for rounding and range. 0.0078125 is exactly 2^-7 and lies midway between 0.007812
    // and 0.007813, so the tie rule decides. 0.9999995 lies close to where rounding carries into
    // the whole part. 1e20 no longer fits in 64 bits, and -0.0 must keep its sign.
    std::vector<double> values = {0.0, -0.0, 0.0078125, -0.0078125, 5e-7, -5e-7, 4e-7, 1.5e-6,
                                  2.5e-6, 0.9999995, 1.0000005, 0.04, 3999999999.9999995,
                                  4e9, 4.0000001e9, 1e15, 1e20, 1e126, 1e127, 1e300, -1e300,
                                  4.9e-324, 1e-300, NAN, -NAN, INFINITY, -INFINITY};
    // The seed is fixed and the C++ standard defines this generator's output, so a failure can be
    // repeated.
    std::mt19937_64 rng(20261221);
    for (int i = 0; i < 60000; i++) {
        uint64_t r = rng();
        double d;
        switch (i % 5) {
        // Copying the bits can give not-a-number, infinite and subnormal values as well, and
        // avoids reading an integer through a double pointer.
        case 0: memcpy(&d, &r, sizeof(d)); break;                                     // any bits
        // The shift leaves 53 bits, which a double holds exactly, and scaling by a power of two
        // adds no rounding. Such values can therefore lie exactly halfway between two printed
        // decimals.
        case 1: d = std::ldexp(static_cast<double>(r >> 11), -static_cast<int>(rng() % 80)); break; // dyadic: ties
        // The whole number stays below 4e15, less than 2^52, so adding 0.5 is exact. Only the
        // division rounds, which puts the result on or very close to a tie in the sixth decimal.
        case 2: d = (static_cast<double>(r % 4000000000000000ULL) + 0.5) / 1e6; break; // near ties
        case 3: d = static_cast<double>(static_cast<int64_t>(r % 100000000)) / 90000; break;
        // The random shift spreads the values over many magnitudes, from tiny to about 2^63 /
        // 44100.
        default: d = -static_cast<double>(static_cast<int64_t>(r >> (rng() % 64))) / 44100; break;
        }
        values.push_back(d);
    }
    for (double v : values) {
        // ASSERT stops at the first mismatch; with so many values, EXPECT could flood the output.
        ASSERT_EQ(printed([&](AVTextContext *t) {
                      avtextformat_print_unit_double(t, "k", v, AV_TEXTFORMAT_VALUE_FMT_DOUBLE, nullptr);
                  }),
                  printf_text("%f", v))
            << v;
        // The logarithm of a negative number is not a number, so the sign is dropped to make most
        // values useful. Zero stays in and gives -inf.
        double x = std::fabs(v);
        ASSERT_EQ(printed([&](AVTextContext *t) {
                      avtextformat_print_unit_double(t, "k", x, AV_TEXTFORMAT_VALUE_FMT_DECIBELS, nullptr);
                  }),
                  printf_text("%.1f", 20 * log10(x)))
            << x;
    }
    const AVRational bases[] = {{1, 1000}, {1, 90000}, {1001, 30000}, {1, 44100}, {1, 1}, {7, 3}};
    for (int i = 0; i < 60000; i++) {
        // The shift by 0 to 63 bits varies the magnitude while the sign is kept; a shift by 63
        // leaves only 0 or -1.
        const int64_t ts = static_cast<int64_t>(rng()) >> (rng() % 64);
        const AVRational tb = bases[i % 6];
        // This value means "no timestamp" and prints as N/A, so there is no number to compare.
        if (ts == AV_NOPTS_VALUE)
            continue;
        ASSERT_EQ(printed([&](AVTextContext *t) { avtextformat_print_time(t, "k", ts, &tb, 0); }),
                  printf_text("%f", static_cast<double>(ts) * av_q2d(tb)))
            << ts;
        ASSERT_EQ(printed([&](AVTextContext *t) {
                      avtextformat_print_unit_int(t, "k", ts, AV_TEXTFORMAT_VALUE_FMT_INT, nullptr);
                  }),
                  printf_text("%" PRId64, ts))
            << ts;
    }
    // The random loop skips INT64_MIN, which is AV_NOPTS_VALUE, so the integer printer is given it
    // here. Negating it would overflow, which makes it the hard case for a hand-written
    // conversion.
    for (int64_t v : {INT64_MIN, INT64_MAX, int64_t(0), int64_t(-1)})
        EXPECT_EQ(printed([&](AVTextContext *t) {
                      avtextformat_print_unit_int(t, "k", v, AV_TEXTFORMAT_VALUE_FMT_INT, nullptr);
                  }),
                  printf_text("%" PRId64, v));
    c.end();
}

TEST(TextContextValues, Base64DumpAndHash)
{
    uint8_t data[100];
    for (int i = 0; i < 100; i++)
        data[i] = static_cast<uint8_t>(i);
    AVTextContextSettings s = make_settings(0, 0, 0, 0);
    // Selects Base64 in place of the hex dump.
    s.data_dump_format = 1;
    std::string got = print_one(s, [&](AVTextContext *t) { avtextformat_print_data_dump(t, "k", data, 100); });
    // 60 bytes make 80 characters, the other 40 bytes 56.
    ASSERT_EQ(got.size(), 1u + 81 + 57);
    // The bytes 0 to 5 make two groups of four characters.
    EXPECT_EQ(got.substr(0, 9), "\nAAECAwQF");

    BufferedContext c(&record_fmt, nullptr, nullptr, "md5");
    ASSERT_EQ(c.open_ret, 0);
    c.begin(T_STREAM);
    avtextformat_print_hash(c.tctx, "h", reinterpret_cast<const uint8_t *>("abc"), 3);
    c.end();
    // The algorithm was asked for as "md5", but the value starts with the library's own spelling
    // of the name.
    EXPECT_EQ(c.text(), "h=MD5:900150983cd24fb0d6963f7d28e17f72\n");

    BufferedContext nohash(&record_fmt);
    nohash.begin(T_STREAM);
    avtextformat_print_hash(nohash.tctx, "h", reinterpret_cast<const uint8_t *>("abc"), 3);
    nohash.end();
    // Without a hash chosen at opening, the call leaves no entry at all, not even an empty one.
    EXPECT_EQ(nohash.text(), "");
}

TEST(TextContextGate, OptionalFieldsFilterAndCounts)
{
    // With 1, optional entries appear whatever the formatter says; with -1 its flag decides. With
    // 0 nothing is printed, not even "a" and "c", which are not marked optional.
    struct Case {
        int show_optional;
        const AVTextFormatDef *fmt;
        const char *expected;
    } cases[] = {
        {1, &record_fmt_noopt, "a=1\nb=2\nc=x\n"},
        {-1, &record_fmt_noopt, "a=1\nc=x\n"},
        {-1, &record_fmt, "a=1\nb=2\nc=x\n"},
        {0, &record_fmt, ""},
    };
    for (const Case &k : cases) {
        AVTextContextSettings s = make_settings(0, 0, 0, 0);
        s.show_optional_fields = k.show_optional;
        BufferedContext c(k.fmt, nullptr, &s);
        c.begin(T_STREAM);
        c.num("a", 1);
        c.num("b", 2, PRINT_FLAG_OPTIONAL);
        c.str("c", "x");
        // The level is the index of the innermost open section: 0 for the first, and -1 again once
        // it is closed.
        EXPECT_EQ(c.tctx->level, 0);
        c.end();
        EXPECT_EQ(c.tctx->level, -1);
        EXPECT_EQ(c.text(), k.expected) << k.show_optional;
    }

    AVTextContextSettings s = make_settings(0, 0, 0, 0);
    // A result of 0 drops the entry; 1 keeps it.
    s.key_filter = [](AVTextContext *, const char *key) { return strcmp(key, "hidden") ? 1 : 0; };
    BufferedContext c(&record_fmt, nullptr, &s);
    c.begin(T_STREAMS);
    c.begin(T_STREAM);
    c.str("hidden", "no");
    c.str("shown", "yes");
    // Two entries were offered, but the filtered one does not count.
    EXPECT_EQ(c.tctx->item_count[1], 1u);
    c.end();
    c.begin(T_STREAM);
    c.end();
    // A nested section counts as an item of the section around it, even the second one here, which
    // has no entries. The count by section id tells these apart from other items.
    EXPECT_EQ(c.tctx->item_count[0], 2u);
    EXPECT_EQ(c.tctx->item_count_by_section[0][T_STREAM], 2u);
    c.end();
    EXPECT_EQ(c.text(), "shown=yes\n");
}

TEST(TextContextValidation, ReplaceIgnoreAndFail)
{
    LogCapture cap;
    {
        BufferedContext c(&record_fmt);
        c.begin(T_STREAM);
        // The escape \xFF ends at the 'o' because that is no hex digit. With a letter from a to f
        // in its place, the compiler would read a longer escape.
        EXPECT_EQ(avtextformat_print_string(c.tctx, "k", "f\xFFo", PRINT_FLAG_VALIDATE), 0);
        c.end();
        EXPECT_EQ(c.text(), "k=f\xEF\xBF\xBDo\n");
    }
    EXPECT_TRUE(cap.contains("1 invalid UTF-8 sequence(s) found in string 'f\xFFo', replaced with '\xEF\xBF\xBD'",
                             AV_LOG_WARNING)) << cap.dump();
    EXPECT_TRUE(cap.contains("Invalid UTF-8 sequence '0XFF' found in string 'f\xFFo'", AV_LOG_DEBUG)) << cap.dump();

    {
        BufferedContext c(&record_fmt, "sv=ignore");
        c.begin(T_STREAM);
        c.str("k", "f\xFFo", PRINT_FLAG_VALIDATE);
        c.end();
        EXPECT_EQ(c.text(), "k=f\xFFo\n");
    }
    // Drops the messages of the first two contexts, so the checks below can only be met by the
    // third.
    cap.clear();
    {
        BufferedContext c(&record_fmt, "string_validation=fail");
        c.begin(T_TAGS);
        EXPECT_EQ(avtextformat_print_string(c.tctx, "k", "f\xFFo", PRINT_FLAG_VALIDATE), AVERROR_INVALIDDATA);
        // The rejected entry prints nothing but is still counted as an item.
        EXPECT_EQ(c.tctx->item_count[0], 1u);
        c.str("plain", "f\xFFo"); // not validated: passed as it is
        c.end();
        EXPECT_EQ(c.text(), "plain=f\xFFo\n");
    }
    EXPECT_TRUE(cap.contains("Invalid UTF-8 sequence found in string 'f\xFFo'", AV_LOG_ERROR));
    EXPECT_TRUE(cap.contains("Invalid key=value string combination k=f\xFFo in section stream_tags", AV_LOG_ERROR))
        << cap.dump();

    BufferedContext c(&record_fmt, "svr=<bad>");
    char *out = nullptr;
    // \xC3\xA9 is a complete sequence and stays. \xE2\x82 lacks its third byte, so its two bytes
    // are replaced one at a time. The result is newly allocated and is released with av_free.
    EXPECT_EQ(avtextformat_validate_utf8(c.tctx, &out, "a\xC3\xA9\xE2\x82"), 0);
    EXPECT_STREQ(out, "a\xC3\xA9<bad><bad>"); // a cut sequence is read byte by byte
    av_free(out);
}

TEST(TextContextOpen, FailuresAreLoggedAndLeaveNothing)
{
    LogCapture cap;
    // One more than the limit; the same array with a count of 100 must open.
    AVTextSection many[101];
    for (int i = 0; i < 101; i++)
        many[i] = AVTextSection{i, "s", 0, {-1}};
    {
        BufferedContext c(&record_fmt, nullptr, nullptr, nullptr, many, 101);
        EXPECT_EQ(c.open_ret, AVERROR(EINVAL));
        EXPECT_EQ(c.tctx, nullptr);
    }
    EXPECT_TRUE(cap.contains("The number of section definitions (101) is larger than the maximum allowed (100)",
                             AV_LOG_ERROR));
    {
        BufferedContext c(&record_fmt, nullptr, nullptr, nullptr, many, 100);
        EXPECT_EQ(c.open_ret, 0);
    }
    // Each case fails for a different reason: an unknown option, a bad value, a missing '=', a
    // replacement that is not valid UTF-8, and an unknown hash.
    struct Case {
        const char *args;
        const char *hash;
        const char *message;
    } cases[] = {
        {"nosuch=1", nullptr, "Failed to set option 'nosuch' with value '1' provided to textformat context"},
        {"sv=bogus", nullptr, "Failed to set option 'sv' with value 'bogus' provided to textformat context"},
        {"sv", nullptr, "Failed to parse option string 'sv' provided to textformat context"},
        {"svr=\xFF", nullptr, "Invalid UTF8 sequence 0XFF found in string validation replace '\xFF'"},
        {nullptr, "nosuch", "Unknown hash algorithm 'nosuch'"},
    };
    for (const Case &k : cases) {
        cap.clear();
        // This formatter has private options of its own, so the failing opens also run with a
        // formatter that carries private data.
        BufferedContext c(&avtextformatter_json, k.args, nullptr, k.hash);
        EXPECT_LT(c.open_ret, 0) << k.message;
        EXPECT_EQ(c.tctx, nullptr);
        EXPECT_TRUE(cap.contains(k.message, AV_LOG_ERROR)) << k.message << "\n" << cap.dump();
    }
    // The log is cleared at the start of each round, so it still holds the messages of the last
    // case. The unknown hash must therefore stay last in the table.
    EXPECT_TRUE(cap.contains("Known algorithms: MD5 murmur3", AV_LOG_ERROR)) << cap.dump();

    // Both a null argument and a pointer to a null context are refused with an error, not a crash.
    EXPECT_EQ(avtextformat_close(nullptr), AVERROR(EINVAL));
    AVTextContext *none = nullptr;
    EXPECT_EQ(avtextformat_close(&none), AVERROR(EINVAL));
}

TEST(TextContextOpen, FormatterOptionsReachPrivateData)
{
    // One option string serves two owners: "c" belongs to the JSON formatter, "sv" and "svr" to
    // the context.
    BufferedContext c(&avtextformatter_json, "c=1:sv=fail:svr=?");
    ASSERT_EQ(c.open_ret, 0);
    EXPECT_EQ(c.tctx->string_validation, STRING_VALIDATION_FAIL);
    EXPECT_STREQ(c.tctx->string_validation_replacement, "?");
    EXPECT_STREQ(text_context_item_name(c.tctx), "json");
    // Walking the children gives the formatter's private data once and then ends.
    EXPECT_EQ(text_context_child_next(c.tctx, nullptr), c.tctx->priv);
    EXPECT_EQ(text_context_child_next(c.tctx, c.tctx->priv), nullptr);
    // Opened without options, to pin the defaults: invalid bytes are replaced, with U+FFFD.
    BufferedContext d(&avtextformatter_json);
    EXPECT_STREQ(d.tctx->string_validation_replacement, "\xEF\xBF\xBD");
    EXPECT_EQ(d.tctx->string_validation, STRING_VALIDATION_REPLACE);
}

TEST(TextContextSections, BadIdsAndLevelsAreLoggedAndIgnored)
{
    LogCapture cap;
    BufferedContext c(&record_fmt);
    // T_COUNT is one past the last valid id and -1 is below the first. The message checked below
    // contains 9, so adding a section to the test table changes that text.
    c.begin(T_COUNT);
    c.begin(-1);
    EXPECT_EQ(c.tctx->level, -1);
    // Neither call opened a section, so this end has nothing to close and must leave the level at
    // -1.
    c.end();
    EXPECT_EQ(c.tctx->level, -1);
    EXPECT_TRUE(cap.contains("Invalid section_id for section_header: 9", AV_LOG_ERROR));
    EXPECT_TRUE(cap.contains("Invalid section_id for section_header: -1", AV_LOG_ERROR));
    EXPECT_TRUE(cap.contains("Invalid level for section_footer: -1", AV_LOG_ERROR));
}

TEST(TextContextDeathTest, BrokenRulesAbort)
{
    // In this style the child process runs the test binary again from the start, which is slower
    // but does not depend on the state of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Twelve nested sections use the levels 0 to 11; the thirteenth would need level 12.
    EXPECT_DEATH(
        {
            BufferedContext c(&record_fmt);
            for (int i = 0; i < 13; i++)
                c.begin(T_STREAM);
        },
        "Assertion tctx->level < 12 failed at zqtools/textformat/avtextformat:");
    EXPECT_DEATH(
        {
            BufferedContext c(&record_fmt);
            c.begin(T_STREAM);
            c.num(nullptr, 1);
        },
        "Assertion key && val && tctx->level >= 0 && tctx->level < 12 failed at zqtools/textformat/avtextformat:");
    // No section is open, so the level is -1 and the same condition fails with a valid key and
    // value.
    EXPECT_DEATH(
        {
            BufferedContext c(&record_fmt);
            c.str("outside any section", "x");
        },
        "Assertion key && val");
    // This case and the next rely on the order of the format values. The integer printer takes
    // those before AV_TEXTFORMAT_VALUE_FMT_DOUBLE, the other printer takes that one and those
    // after it.
    EXPECT_DEATH(
        {
            BufferedContext c(&record_fmt);
            c.begin(T_STREAM);
            avtextformat_print_unit_int(c.tctx, "k", 1, AV_TEXTFORMAT_VALUE_FMT_DOUBLE, nullptr);
        },
        "Assertion fmt < AV_TEXTFORMAT_VALUE_FMT_DOUBLE failed");
    EXPECT_DEATH(
        {
            BufferedContext c(&record_fmt);
            c.begin(T_STREAM);
            avtextformat_print_unit_double(c.tctx, "k", 1, AV_TEXTFORMAT_VALUE_FMT_BYTES, nullptr);
        },
        "Assertion fmt >= AV_TEXTFORMAT_VALUE_FMT_DOUBLE failed");
    EXPECT_DEATH(
        {
            AVTextContext *t = nullptr;
            avtextformat_open(&t, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
        },
        "Assertion ptctx && formatter failed");
}

TEST(TextFormatLookup, NameFollowedByEndOrEquals)
{
    // A null found means that no formatter may match. A name must match in full and in case, up to
    // the end or an '='. So "js" and "jsonx" fail, and "mermaidhtml" is not taken for "mermaid",
    // which it begins with.
    struct Case {
        const char *text;
        const char *found;
    } cases[] = {
        {"default", "default"}, {"compact", "compact"}, {"csv", "csv"}, {"flat=s=_", "flat"},
        {"ini", "ini"}, {"json=compact=1", "json"}, {"xml=", "xml"}, {"mermaid", "mermaid"},
        {"mermaid=link_coloring=0", "mermaid"}, {"mermaidhtml", "mermaidhtml"}, {"jsonx", nullptr},
        {"js", nullptr}, {"", nullptr}, {"=json", nullptr}, {"JSON", nullptr},
    };
    for (const Case &k : cases) {
        const AVTextFormatDef *f = avtextformat_find_formatter(k.text);
        if (k.found) {
            // ASSERT, because the next line reads through the pointer.
            ASSERT_NE(f, nullptr) << k.text;
            EXPECT_STREQ(f->name, k.found);
        } else {
            EXPECT_EQ(f, nullptr) << k.text;
        }
    }
    EXPECT_EQ(avtextformat_find_formatter(nullptr), nullptr);
    // Pins the flags that the context consults, such as the one that lets optional entries through
    // when the setting is -1.
    EXPECT_EQ(avtextformatter_flat.flags, FMT_FLAG_OPTIONAL_FIELDS | FMT_FLAG_MIXED_ARRAYS);
    EXPECT_EQ(avtextformatter_json.flags, FMT_FLAG_MIXED_ARRAYS);
    EXPECT_EQ(avtextformatter_mermaidhtml.flags, FMT_FLAG_DIAGRAM);
}
