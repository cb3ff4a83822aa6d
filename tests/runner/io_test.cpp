// The runner's console helpers that take text: chomp, trim, strip_quotes,
// get_int, beep and wait_for_any_key (its key read from a non-terminal).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "io.h"

namespace {

// The text is copied into a writable buffer because the helpers take a plain char *. Their result
// is turned into a std::string before buf goes out of scope. A null result can't pass through
// here, so the null cases call the helpers directly.
std::string apply(char *(*fn)(char *), const char *text)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%s", text);
    return fn(buf);
}

TEST(Io, TextHelpers)
{
    // chomp takes off one line ending, so "two\n\n" keeps its first newline. strip_quotes drops a
    // quote at the very start but cuts the text at its last quote, wherever that is.
    struct { char *(*fn)(char *); const char *in, *out; } cases[] = {
        {chomp, "line\n", "line"},     {chomp, "dos\r\n", "dos"},     {chomp, "two\n\n", "two\n"},
        {chomp, "\r\n", ""},           {chomp, "none", "none"},       {chomp, "", ""},
        {trim, "  both ends \t\n", "both ends"}, {trim, "   ", ""},    {trim, "inner  space", "inner  space"},
        {strip_quotes, "\"quoted\"", "quoted"},  {strip_quotes, "say \"hi\" there", "say \"hi"},
        {strip_quotes, "plain", "plain"},
    };
    for (auto &c : cases)
        EXPECT_EQ(apply(c.fn, c.in), c.out) << c.in;
    EXPECT_EQ(chomp(nullptr), nullptr);
    EXPECT_EQ(trim(nullptr), nullptr);
}

// Runs fn with standard input reading `input` and standard output captured.
template <typename Fn>
std::string with_stdio(const char *input, Fn fn)
{
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(write(in[1], input, strlen(input)), (ssize_t)strlen(input));
    close(in[1]);
    // Text still buffered from earlier must leave before descriptor 1 is redirected, or it would
    // show up in the capture.
    fflush(stdout);
    int saved_in = dup(0), saved_out = dup(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // End of file is sticky on stdin, so a previous run would otherwise leave this one without
    // input.
    clearerr(stdin);
    fn();
    fflush(stdout);
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    close(in[0]);
    // This is the last write end, and the read loop below ends only once it is closed.
    close(out[1]);
    clearerr(stdin);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(out[0]);
    return text;
}

TEST(Io, GetInt)
{
    // expect_ptr only tells null from non-null and is never dereferenced. An empty line gives the
    // default 7 with a valid pointer, while end of input gives 7 with null.
    struct { const char *input; int *expect_ptr; int value; } cases[] = {
        {" 42 \n", (int *)1, 42}, {"\n", (int *)1, 7}, {"-3\r\n", (int *)1, -3}, {"", nullptr, 7},
    };
    for (auto &c : cases) {
        int value = 0;
        int *got = nullptr;
        with_stdio(c.input, [&] { got = get_int(&value, 7); });
        EXPECT_EQ(got != nullptr, c.expect_ptr != nullptr) << c.input;
        EXPECT_EQ(value, c.value) << c.input;
    }
}

TEST(Io, BeepAndWaitForAnyKey)
{
    EXPECT_EQ(with_stdio("", [] { beep(); }), "\a");
    // Not a terminal: the key wait ends after 40 ms without one.
    EXPECT_EQ(with_stdio("", [] { wait_for_any_key(nullptr); }), "Press any key to continue: \n");
    EXPECT_EQ(with_stdio("", [] { wait_for_any_key("Ready? "); }), "Ready? \n");
    EXPECT_EQ(with_stdio("", [] { EXPECT_EQ(get_keypress(), 0); }), "");
    EXPECT_EQ(mode, 0);
}

}  // namespace
