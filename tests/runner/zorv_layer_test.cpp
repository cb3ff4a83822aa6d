// Unit tests of the composition layer: property sets, events, YAML, profiles,
// the composition producer and the consumers' pull thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zorv_consumer.h"
#include "zorv_events.h"
#include "zorv_log.h"
#include "zorv_multitrack.h"
#include "zorv_producer.h"
#include "zorv_profile.h"
#include "zorv_properties.h"
#include "zorv_repository.h"

namespace {

// Lets a unique_ptr hold a property set and drop its reference even when an assertion leaves the
// test early.
struct PropertiesCloser {
    void operator()(zorv_properties_s *p) const { zorv_properties_close(p); }
};
using Props = std::unique_ptr<zorv_properties_s, PropertiesCloser>;

// Counts the calls of count_destroy across tests, so a test sets it to 0 before it starts
// counting.
int destroyed = 0;

// Property names such as "k0", "t1".
std::string key(const char *prefix, int i)
{
    char name[32];
    snprintf(name, sizeof name, "%s%d", prefix, i);
    return name;
}
void count_destroy(void *) { destroyed++; }

TEST(Properties, TextNumbersAndData)
{
    Props p(zorv_properties_new());
    zorv_properties_set(p.get(), "name", "value");
    zorv_properties_set_int(p.get(), "count", -42);
    zorv_properties_set_double(p.get(), "scale", 0.5);
    zorv_properties_set(p.get(), "hex", "0x1F");
    EXPECT_STREQ(zorv_properties_get(p.get(), "name"), "value");
    EXPECT_EQ(zorv_properties_get_int(p.get(), "count"), -42);
    EXPECT_DOUBLE_EQ(zorv_properties_get_double(p.get(), "scale"), 0.5);
    EXPECT_EQ(zorv_properties_get_int(p.get(), "hex"), 31);
    EXPECT_EQ(zorv_properties_get_int(p.get(), "missing"), 0);
    EXPECT_EQ(zorv_properties_get(p.get(), "missing"), nullptr);
    // Looking up "missing" added no entry. Entries keep the order in which they were set, which
    // puts "count" at index 1, and index 4 is just past the end.
    EXPECT_EQ(zorv_properties_count(p.get()), 4);
    EXPECT_STREQ(zorv_properties_get_name(p.get(), 1), "count");
    EXPECT_STREQ(zorv_properties_get_value(p.get(), 1), "-42");
    EXPECT_EQ(zorv_properties_get_name(p.get(), 4), nullptr);

    destroyed = 0;
    int a = 1, b = 2;
    // The destructor handed over with the pointer runs when the entry is replaced. The objects are
    // local variables, so count_destroy only counts and frees nothing.
    zorv_properties_set_data(p.get(), "data", &a, 4, count_destroy);
    int size = 0;
    EXPECT_EQ(zorv_properties_get_data(p.get(), "data", &size), &a);
    EXPECT_EQ(size, 4);
    zorv_properties_set_data(p.get(), "data", &b, 0, count_destroy);  // replaces: old one released
    EXPECT_EQ(destroyed, 1);
    zorv_properties_set(p.get(), "data", "text now");  // text replaces data too
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(zorv_properties_get_data(p.get(), "data", nullptr), nullptr);
}

TEST(Properties, ParseInheritAndReferences)
{
    Props p(zorv_properties_new());
    // The text is split at its first equals sign, so "a=b=c" gives the name "a" and the value
    // "b=c". Surrounding quotes are dropped and an empty value is valid. Without an equals sign or
    // a name, parsing returns 1 and sets nothing.
    struct { const char *text; int rc; const char *name; const char *value; } cases[] = {
        {"vcodec=libx264", 0, "vcodec", "libx264"},
        {"title=\"two words\"", 0, "title", "two words"},
        {"empty=", 0, "empty", ""},
        {"a=b=c", 0, "a", "b=c"},
        {"novalue", 1, "novalue", nullptr},
        {"=x", 1, "", nullptr},
    };
    for (auto &c : cases) {
        EXPECT_EQ(zorv_properties_parse(p.get(), c.text), c.rc) << c.text;
        if (c.value)
            EXPECT_STREQ(zorv_properties_get(p.get(), c.name), c.value) << c.text;
        else
            EXPECT_EQ(zorv_properties_get(p.get(), c.name), nullptr) << c.text;
    }
    Props q(zorv_properties_new());
    // Set beforehand to show that inheriting overwrites a name already present: "ffv1" gives way
    // to "libx264".
    zorv_properties_set(q.get(), "vcodec", "ffv1");
    zorv_properties_inherit(q.get(), p.get());
    EXPECT_STREQ(zorv_properties_get(q.get(), "vcodec"), "libx264");
    EXPECT_STREQ(zorv_properties_get(q.get(), "title"), "two words");

    destroyed = 0;
    zorv_properties r = zorv_properties_new();
    static int owner;
    zorv_properties_set_owner(r, &owner, count_destroy);
    // A new set starts with one reference. The first close brings the count from 2 back to 1 and
    // leaves the owner alone; the second reaches 0 and runs the owner's destructor.
    EXPECT_EQ(zorv_properties_inc_ref(r), 2);
    zorv_properties_close(r);
    EXPECT_EQ(destroyed, 0);
    zorv_properties_close(r);
    EXPECT_EQ(destroyed, 1);
}

// Each set has its own lock: writers on several threads lose nothing.
TEST(Properties, ConcurrentWriters)
{
    Props p(zorv_properties_new());
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. Each thread writes a name of its own, "k0" to "k3", and all of them read "k0",
    // so reads and writes overlap. The last value written under each name is 499.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                zorv_properties_set_int(p.get(), key("k", t).c_str(), i);
                zorv_properties_get_int(p.get(), "k0");
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(zorv_properties_get_int(p.get(), key("k", t).c_str()), 499);
}

// Records what a listener received. It is registered as the listener's owner, which is how
// remember finds its way back to it.
struct Seen {
    std::vector<std::string> names;
    std::vector<int> values;
    void *object = nullptr;
};

void remember(void *owner, void *object, zorv_event_data data)
{
    auto *s = static_cast<Seen *>(owner);
    // An event without data is noted as -1, so that it still leaves a trace in the list.
    s->values.push_back(data.has_value ? zorv_event_data_to_int(data) : -1);
    s->object = object;
}

// Firing returns the number of listeners called. That is two for "jack-seek", one for "jack-stop",
// and zero for a name nobody listens to or for a null set. So b sees 25 and then -1, while a sees
// only 25.
TEST(Events, FireInOrderOnlyToThatName)
{
    Props p(zorv_properties_new());
    Seen a, b;
    EXPECT_EQ(zorv_events_listen(p.get(), &a, "jack-seek", remember), 0);
    EXPECT_EQ(zorv_events_listen(p.get(), &b, "jack-seek", remember), 0);
    EXPECT_EQ(zorv_events_listen(p.get(), &b, "jack-stop", remember), 0);
    EXPECT_EQ(zorv_events_fire(p.get(), "jack-seek", zorv_event_data_from_int(25)), 2);
    EXPECT_EQ(zorv_events_fire(p.get(), "jack-stop", zorv_event_data_none()), 1);
    EXPECT_EQ(zorv_events_fire(p.get(), "nobody", zorv_event_data_none()), 0);
    EXPECT_EQ(zorv_events_fire(nullptr, "jack-seek", zorv_event_data_none()), 0);
    EXPECT_EQ(a.values, (std::vector<int>{25}));
    EXPECT_EQ(b.values, (std::vector<int>{25, -1}));
    EXPECT_EQ(a.object, p.get());  // a set without owner is the object itself
}

// Returns the path of a new file, which the caller must unlink. The stream takes over the
// descriptor, so fclose closes both.
std::string write_temp(const std::string &text)
{
    char path[] = "/tmp/zorv-yaml-XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// Loads the YAML with python3's parser and prints the expression over it (d).
std::string python_yaml(const std::string &yaml, const std::string &expr)
{
    std::string data = write_temp(yaml);
    std::string script = write_temp("import yaml, sys\nd = yaml.safe_load(open(sys.argv[1]))\nprint(" + expr + ")\n");
    std::string out;
    FILE *pipe = popen(("python3 " + script + " " + data).c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, pipe))
        out += buf;
    pclose(pipe);
    unlink(data.c_str());
    unlink(script.c_str());
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The serialiser's output read back by an outside YAML parser: awkward
// texts survive, nested sets become mappings and 0, 1, ... sets sequences.
TEST(Yaml, RoundTripsThroughOutsideParser)
{
    Props p(zorv_properties_new());
    // Written without quotes, many of these would change their meaning in YAML: "yes" can be read
    // as a boolean, "#hash" as a comment, "a: b" as a mapping, "- dash" as a list item and the
    // empty text as null.
    const char *awkward[] = {"plain", "a: b", "#hash", "- dash", "yes", "", " lead", "quote\"s", "back\\slash",
                             "line\nend", "tab\there", "trail:"};
    for (int i = 0; i < (int)(sizeof awkward / sizeof *awkward); i++)
        zorv_properties_set(p.get(), key("t", i).c_str(), awkward[i]);
    zorv_properties child = zorv_properties_new();
    zorv_properties_set_int(child, "width", 320);
    // The close function given as destructor hands the child over to p, so the test must not close
    // it as well. The same goes for item and list below.
    zorv_properties_set_data(p.get(), "child", child, 0, zorv_properties_close);
    zorv_properties list = zorv_properties_new();
    // The names "0" and "1" make this set come out as a sequence. It mixes a text and a nested
    // mapping to cover both kinds of entry.
    zorv_properties_set(list, "0", "Video");
    zorv_properties item = zorv_properties_new();
    zorv_properties_set(item, "identifier", "x");
    zorv_properties_set(item, "title", "y: z");
    zorv_properties_set_data(list, "1", item, 0, zorv_properties_close);
    zorv_properties_set_data(p.get(), "list", list, 0, zorv_properties_close);
    char *yaml = zorv_properties_serialise_yaml(p.get());
    std::string text = yaml;
    // The serialiser returns a heap block that belongs to the caller, so it is copied and freed at
    // once.
    free(yaml);
    EXPECT_EQ(text.rfind("---\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 4), "...\n");
    // Builds the list Python prints when every text survived, "[True, True, ...]" with one entry
    // per text. A False in the output then shows by its position which text was damaged.
    std::string expected = "[";
    for (size_t i = 0; i < sizeof awkward / sizeof *awkward; i++)
        expected += std::string(i ? ", " : "") + "True";
    expected += "]";
    // Escapes pass through two languages here. The four backslashes in 'back\\\\slash' reach
    // Python as two, which it reads as one, matching the C++ text above.
    std::string expr = "[d['t%d' % i] == v for i, v in enumerate(['plain', 'a: b', '#hash', '- dash', 'yes', '', "
                       "' lead', 'quote\"s', 'back\\\\slash', 'line\\nend', 'tab\\there', 'trail:'])]";
    EXPECT_EQ(python_yaml(text, expr), expected) << text;
    EXPECT_EQ(python_yaml(text, "d['child']['width'], d['list'][0], d['list'][1]['title']"),
              "320 Video y: z")
        << text;
}

TEST(Profiles, ByNameEnvironmentAndFile)
{
    zorv_profile p = zorv_profile_init("hd720p25");
    EXPECT_EQ(p->width, 1280);
    EXPECT_EQ(p->height, 720);
    EXPECT_EQ(p->frame_rate_num, 25);
    EXPECT_EQ(p->is_explicit, 0);
    zorv_profile c = zorv_profile_clone(p);
    // A clone is a separate copy, so changing its width must leave the original at 1280. Both have
    // to be closed.
    c->width = 2;
    EXPECT_EQ(p->width, 1280);
    zorv_profile_close(c);
    zorv_profile_close(p);

    char path[] = "/tmp/zorv-profile-XXXXXX";
    int fd = mkstemp(path);
    // The unknown name "bogus" is there to show that it doesn't stop the other lines from being
    // used.
    dprintf(fd, "width=640\nheight=360\nframe_rate_num=30000\nframe_rate_den=1001\nbogus=1\n");
    close(fd);
    // With a null name the profile comes from this variable, which may hold the path of a file. It
    // is cleared right after the call so that the last part of the test gets the built-in default.
    setenv("ZORV_PROFILE", path, 1);
    p = zorv_profile_init(nullptr);
    unsetenv("ZORV_PROFILE");
    unlink(path);
    EXPECT_EQ(p->width, 640);
    EXPECT_EQ(p->height, 360);
    EXPECT_EQ(p->frame_rate_num, 30000);
    EXPECT_EQ(p->frame_rate_den, 1001);
    zorv_profile_close(p);

    p = zorv_profile_init(nullptr);  // the default
    EXPECT_EQ(p->width, 720);
    EXPECT_EQ(p->height, 576);
    zorv_profile_close(p);
}

// At 30000/1001 frames per second, 48000 Hz gives 1601.6 samples a frame, so the frames can't all
// have the same count. The sum over frames 0 to n-1 must still equal the first sample of frame n,
// or sound and picture would drift apart.
TEST(Frames, SoundAddsUpToWholeSeconds)
{
    for (auto rate : {std::pair{25, 1}, std::pair{30000, 1001}, std::pair{24, 1}}) {
        long total = 0;
        // The integer division makes 29 out of 30000/1001, so this is 290. Multiplied by 1001
        // below, it gives 290290 frames, which end on a whole sample.
        int frames = rate.first / rate.second * 10;
        for (int i = 0; i < frames * rate.second; i++)
            total += zorv_frame_samples(i, rate.first, rate.second);
        EXPECT_EQ(total, zorv_frame_first_sample(frames * rate.second, rate.first, rate.second));
    }
    EXPECT_EQ(zorv_frame_samples(0, 25, 1), 1920);
}

struct ProducerCloser {
    void operator()(zorv_producer_s *p) const { zorv_producer_close(p); }
};
using Producer = std::unique_ptr<zorv_producer_s, ProducerCloser>;

// Builds a "tavlo" producer from command-line style arguments. They are taken by value because
// argv needs writable strings, and the list ends with a null pointer. The result is empty when the
// arguments are refused.
Producer composition(zorv_profile profile, std::vector<std::string> args)
{
    zorv_factory_init(nullptr);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return Producer(zorv_factory_producer(profile, "tavlo", argv.data()));
}

// Gives each test a quiet log and a "qvga25" profile of its own. Producers and consumers are
// locals of the test body, so they are gone before TearDown closes the profile they were made
// with.
class Composition : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorv_log_set_level(ZORV_LOG_QUIET);
        profile = zorv_profile_init("qvga25");
    }
    void TearDown() override
    {
        zorv_profile_close(profile);
        zorv_log_set_level(ZORV_LOG_INFO);
    }
    zorv_profile profile = nullptr;
};

// The out point is included, so red lasts 25 frames and blue, from 10 to 34, another 25. The
// second track has 30 blank frames and 40 of green, which makes 70. The arguments from -consumer
// on add nothing to the length.
TEST_F(Composition, TracksBlanksAndClipStarts)
{
    Producer p = composition(profile, {"color:red", "out=24", "color:blue", "in=10", "out=34", "-track", "-blank",
                                       "30", "color:green", "out=39", "-consumer", "null", "real_time=0",
                                       "-progress", "-serialise", "x.tavlo"});
    ASSERT_TRUE(p);
    EXPECT_EQ(zorv_producer_get_length(p.get()), 70);  // the longer track: 30 + 40
    auto *mt = static_cast<zorv_multitrack>(zorv_properties_get_data(zorv_producer_properties(p.get()), "multitrack", nullptr));
    ASSERT_TRUE(mt);
    std::vector<int> starts;
    // Mode 0 counts from the beginning. The starts of both tracks are merged: red at 0, blue at
    // 25, green at 30. Higher numbers give the end, 70.
    for (int i = 0; i < 5; i++)
        starts.push_back(zorv_multitrack_clip(mt, 0, i));
    EXPECT_EQ(starts, (std::vector<int>{0, 25, 30, 70, 70}));
    // Mode 1 counts from the current position. Frame 27 lies in the clip starting at 25, so 0
    // gives 25, 1 gives 30 and -1 gives 0. Going back further than the first clip stays at 0.
    zorv_producer_seek(p.get(), 27);
    EXPECT_EQ(zorv_multitrack_clip(mt, 1, 0), 25);
    EXPECT_EQ(zorv_multitrack_clip(mt, 1, 1), 30);
    EXPECT_EQ(zorv_multitrack_clip(mt, 1, -1), 0);
    EXPECT_EQ(zorv_multitrack_clip(mt, 1, -5), 0);

    // The upper track covers the lower one where it has a clip.
    zorv_frame f;
    // Frame 5 falls in the blank of the upper track, so red shows through from below. At frame 35
    // green hides blue, which runs from 25 to 49 on the lower track.
    ASSERT_EQ(zorv_producer_render(p.get(), 5, 16, 16, 0, &f), 0);
    EXPECT_GT(f.planes[2][0], 200);  // red: V high
    ASSERT_EQ(zorv_producer_render(p.get(), 35, 16, 16, 1920, &f), 0);
    EXPECT_LT(f.planes[1][0], 100);  // green: U and V low
    EXPECT_LT(f.planes[2][0], 100);
    EXPECT_EQ(f.samples, 1920);
    // Seeks stay inside the composition.
    zorv_producer_seek(p.get(), -5);
    EXPECT_EQ(zorv_producer_position(p.get()), 0);
    zorv_producer_seek(p.get(), 1000);
    EXPECT_EQ(zorv_producer_position(p.get()), 69);
}

TEST_F(Composition, RefusesWhatItCannotDo)
{
    // Each row must yield no producer at all: options that aren't supported, a blank without a
    // usable length, a property before any clip it could apply to, an unknown colour, and a file
    // that can't be opened.
    struct { std::vector<std::string> args; } cases[] = {
        {{"color", "-mix", "10", "color"}},
        {{"color", "-filter", "x"}},
        {{"color", "-attach-clip", "x"}},
        {{"-blank"}},
        {{"-blank", "ten"}},
        {{"out=5", "color"}},
        {{"color:nosuchcolour"}},
        {{"/nonexistent/file.mkv"}},
    };
    for (auto &c : cases)
        EXPECT_FALSE(composition(profile, c.args)) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
}

TEST_F(Composition, ArgumentFilesNestAndMayNotIncludeThemselves)
{
    char dir[] = "/tmp/zorv-args-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string inner = std::string(dir) + "/inner.tavlo", self = std::string(dir) + "/self.tavlo",
                a = std::string(dir) + "/a.tavlo", b = std::string(dir) + "/b.tavlo";
    // An argument file holds one argument per line and counts as a single clip as long as its
    // longest track, here 10 frames against 5. With the 5 blue frames after it the whole is 15.
    std::ofstream(inner) << "color:red\nout=9\n-consumer\navformat:x.nut\n-track\ncolor\nout=4\n";
    // One file names itself and the next two name each other, so a check against the direct parent
    // alone would miss the second loop.
    std::ofstream(self) << "color\n" << self << "\n";
    std::ofstream(a) << b << "\n";
    std::ofstream(b) << a << "\n";
    Producer p = composition(profile, {inner, "color:blue", "out=4"});
    ASSERT_TRUE(p);
    EXPECT_EQ(zorv_producer_get_length(p.get()), 15);
    EXPECT_FALSE(composition(profile, {self}));
    EXPECT_FALSE(composition(profile, {a}));
    for (auto &f : {inner, self, a, b})
        unlink(f.c_str());
    rmdir(dir);
}

struct ConsumerCloser {
    void operator()(zorv_consumer_s *c) const { zorv_consumer_close(c); }
};
using Consumer = std::unique_ptr<zorv_consumer_s, ConsumerCloser>;

// Polls every 10 ms for about 10 seconds at most, so a consumer that hangs fails the test instead
// of blocking it.
bool wait_stopped(zorv_consumer c)
{
    for (int i = 0; i < 1000 && !zorv_consumer_is_stopped(c); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return zorv_consumer_is_stopped(c);
}

TEST_F(Composition, ConsumerPlaysToTheEndAndStopsItself)
{
    // The producer is declared before the consumer in these tests, so the consumer is closed first
    // and never outlives what it pulls from.
    Producer p = composition(profile, {"color", "out=29"});
    Consumer c(zorv_factory_consumer(profile, "null", nullptr));
    ASSERT_TRUE(p && c);
    zorv_consumer_connect(c.get(), p.get());
    ASSERT_EQ(zorv_consumer_start(c.get()), 0);
    ASSERT_TRUE(wait_stopped(c.get()));
    zorv_consumer_stop(c.get());
    EXPECT_EQ(zorv_properties_get_int(zorv_consumer_properties(c.get()), "frames"), 30);
    // The position is that of the last frame played, 29, not the number of frames, 30.
    EXPECT_EQ(zorv_consumer_position(c.get()), 29);
}

// A negative speed plays backwards and rests at the first frame.
TEST_F(Composition, BackwardsStopsAtTheStart)
{
    Producer p = composition(profile, {"color", "out=29"});
    Consumer c(zorv_factory_consumer(profile, "null", nullptr));
    zorv_consumer_connect(c.get(), p.get());
    zorv_producer_seek(p.get(), 20);
    zorv_producer_set_speed(p.get(), -5);
    ASSERT_EQ(zorv_consumer_start(c.get()), 0);
    // Waits on the speed and not on the consumer, because reaching the first frame only pauses
    // play. The consumer keeps running until it is stopped explicitly.
    for (int i = 0; i < 500 && zorv_producer_get_speed(p.get()) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zorv_producer_get_speed(p.get()), 0);
    EXPECT_EQ(zorv_producer_position(p.get()), 0);
    EXPECT_FALSE(zorv_consumer_is_stopped(c.get()));  // paused, not finished
    zorv_consumer_stop(c.get());
    EXPECT_TRUE(zorv_consumer_is_stopped(c.get()));
}

// The owner is the int counter of the test that registered the listener.
void count_fatal(void *owner, void *object, zorv_event_data)
{
    ++*static_cast<int *>(owner);
}

TEST_F(Composition, FailedOutputFiresFatalErrorAndStops)
{
    // Three ways for the output to fail: a directory that doesn't exist, an unknown encoder, and
    // no target at all. For each, start must return an error, fire the event exactly once and
    // leave the consumer stopped.
    struct { const char *arg; const char *prop; const char *value; } cases[] = {
        {"/nonexistent/dir/x.nut", nullptr, nullptr},
        {"x.nut", "vcodec", "nosuchencoder"},
        {nullptr, nullptr, nullptr},
    };
    for (auto &cs : cases) {
        Producer p = composition(profile, {"color", "out=9"});
        Consumer c(zorv_factory_consumer(profile, "avformat", cs.arg));
        if (cs.prop)
            zorv_properties_set(zorv_consumer_properties(c.get()), cs.prop, cs.value);
        int fatal = 0;
        // Registered before the start, since the event has already been counted by the time start
        // returns.
        zorv_events_listen(zorv_consumer_properties(c.get()), &fatal, "consumer-fatal-error", count_fatal);
        zorv_consumer_connect(c.get(), p.get());
        EXPECT_NE(zorv_consumer_start(c.get()), 0) << (cs.arg ? cs.arg : "(no target)");
        EXPECT_EQ(fatal, 1);
        EXPECT_TRUE(zorv_consumer_is_stopped(c.get()));
    }
    unlink("x.nut");
}

// A valid size set on the consumer reaches the profile it was made with. The negative height is
// refused and leaves the 240 of "qvga25" in place. A clone is used so that the fixture's profile
// stays as it was.
TEST_F(Composition, ConsumerSizeWritesThroughToItsProfile)
{
    zorv_profile mine = zorv_profile_clone(profile);
    Consumer c(zorv_factory_consumer(mine, "null", nullptr));
    zorv_properties_parse(zorv_consumer_properties(c.get()), "width=200");
    zorv_properties_parse(zorv_consumer_properties(c.get()), "height=-4");
    EXPECT_EQ(mine->width, 200);
    EXPECT_EQ(mine->height, 240);
    // The consumer goes first because it still refers to the profile closed on the next line.
    c.reset();
    zorv_profile_close(mine);
}

TEST(Repository, ListsMetadataAndHiddenTag)
{
    zorv_repository r = zorv_factory_init(nullptr);
    zorv_properties producers = zorv_repository_producers(r);
    std::vector<std::string> names;
    for (int i = 0; i < zorv_properties_count(producers); i++)
        names.push_back(zorv_properties_get_name(producers, i));
    // Compares the order as well as the names, so a producer added or moved in the repository
    // means changing this list.
    EXPECT_EQ(names, (std::vector<std::string>{"color", "avformat", "tavlo"}));
    zorv_properties m = zorv_repository_metadata(r, zorv_service_filter_type, "qtcrop");
    ASSERT_TRUE(m);
    auto *tags = static_cast<zorv_properties>(zorv_properties_get_data(m, "tags", nullptr));
    EXPECT_STREQ(zorv_properties_get(tags, "1"), "Hidden");
    EXPECT_EQ(zorv_repository_metadata(r, zorv_service_producer_type, "nope"), nullptr);
    // Services that aren't available give a null pointer, and so does the metadata of an unknown
    // name above.
    EXPECT_EQ(zorv_factory_consumer(nullptr, "qglsl", nullptr), nullptr);
    EXPECT_EQ(zorv_factory_filter(nullptr, "jackrack", nullptr), nullptr);
}

}  // namespace
