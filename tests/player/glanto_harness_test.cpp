// The whole player run in process with SDL's dummy drivers: a script thread
// waits for the first picture (the window width is set), pushes key and
// mouse events as a user would, reports what it saw on standard error and
// quits with q. Each run is a death test, since the player ends the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "glanto.h"
#include "glanto_events.h"
#include "glanto_render.h"
#include "glanto_state.h"
#include "glanto_testgen.h"

namespace {

// The name is built once and kept in the static, so a child forked later goes on using the
// parent's directory although its own pid differs. The pid, as in /tmp/glanto_harness_4242, keeps
// test processes that run at the same time apart.
std::string work_dir()
{
    static std::string dir;
    if (dir.empty()) {
        const char *t = getenv("TMPDIR");
        dir = std::string(t ? t : "/tmp") + "/glanto_harness_" + std::to_string(getpid());
        mkdir(dir.c_str(), 0755);
    }
    return dir;
}

// Test media, written once per test process.
std::string media(const char *name, const TestMediaSpec &spec)
{
    // A file that is already there is taken by its name alone and the spec is not compared, so one
    // name must go with one spec. av120.mkv is used by two tests, both with av_spec(120).
    std::string path = work_dir() + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && glanto_testgen_write(path, spec) < 0)
        ADD_FAILURE() << "cannot write " << path;
    return path;
}

// The pause test leans on the 8000 Hz: a 30 s file has 240000 mono samples per audio stream, next
// to 150 pictures.
TestMediaSpec av_spec(double seconds, int audio_streams = 1)
{
    TestMediaSpec s;
    s.video_width = 32;
    s.video_height = 24;
    s.video_fps = 5;
    s.seconds = seconds;
    s.audio_streams = audio_streams;
    s.audio_rate = 8000;
    return s;
}

// Polls about 500 times a second, so the default allows 15000 tries. The limit counts tries, not
// time, and a predicate that sleeps stretches it. Callers that drop the result go on after a
// timeout and leave the verdict to the checks that follow.
template <class F> bool wait_for(F pred, double seconds = 30)
{
    for (int i = 0; i < seconds * 500; i++) {
        if (pred())
            return true;
        SDL_Delay(2);
    }
    return false;
}

// SDL copies the event into its queue and lets any thread push, so a local event from the script
// thread is enough. Clearing it leaves the modifiers at zero.
void push_key(SDL_Keycode key)
{
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.keysym.sym = key;
    SDL_PushEvent(&ev);
}

void push_button(int button, int x, int y)
{
    SDL_Event ev{};
    ev.type = SDL_MOUSEBUTTONDOWN;
    ev.button.button = (Uint8)button;
    ev.button.x = x;
    ev.button.y = y;
    SDL_PushEvent(&ev);
}

double audio_time(VideoState *is)
{
    return clock_time(&is->audclk);
}

// Runs the player with the arguments; the script runs once the first
// picture is shown, then q is pressed. Never returns.
[[noreturn]] void run_player(std::vector<std::string> args, std::function<void(VideoState *)> script,
                             bool quit_after = true)
{
    // This runs in the forked child of the death test, so the parent's environment stays as it
    // was. It must come before glanto_main, because SDL picks its drivers when it starts up. An
    // audio driver chosen earlier wins, as with disk in the pause test.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!getenv("SDL_AUDIODRIVER"))
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    static std::vector<std::string> keep;
    keep = args;
    keep.insert(keep.begin(), {"glanto", "-hide_banner"});
    static std::vector<char *> argv;
    // The pointers are taken only after the insert, which moves the strings and would leave
    // earlier pointers dangling. With -an as the one argument, argc is 3 and argv has four
    // entries, the last one null.
    for (auto &a : keep)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The thread has to start first, because glanto_main keeps this one busy until the process
    // ends. It holds its own copies of the script and the flag.
    std::thread([script, quit_after] {
        VideoState *is = nullptr;
        // active_state may still be null while the player starts, so it is loaded afresh at each
        // poll and tested before width is read. On a timeout, exit code 3 differs from the codes
        // the tests expect, so the test fails instead of hanging.
        if (!wait_for([&] { return (is = active_state.load()) && is->width > 0; })) {
            fprintf(stderr, "HARNESS: no picture\n");
            _exit(3);
        }
        script(is);
        // Scripts that test how the process ends pass false, so that this q cannot be what ended
        // it.
        if (quit_after)
            push_key(SDLK_q);
    }).detach();
    glanto_main((int)keep.size(), argv.data());
    _exit(4); // glanto_main returns only for early exits
}

int count_bmps(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d))
        n += std::string(e->d_name).find(".bmp") != std::string::npos;
    closedir(d);
    return n;
}

class Harness : public testing::Test {
protected:
    // Fast style forks the child straight from the running test, so it shares the work directory
    // and the media already made. The threadsafe style would start the program anew with another
    // pid, hence another directory, and the parent would not find the recording that the pause
    // test reads back.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

} // namespace

TEST_F(Harness, QuitKeysAndExitOnAnyInput)
{
    // The source lasts 60 s, far longer than a script, and no q is pushed afterwards, so exit code
    // 0 has to come from the event under test.
    const char *src = "color=c=red:s=32x24:d=60";
    for (SDL_Keycode key : {SDLK_q, SDLK_ESCAPE}) {
        EXPECT_EXIT(run_player({"-an", "-f", "lavfi", src},
                               [key](VideoState *) { push_key(key); }, false),
                    testing::ExitedWithCode(0), "");
    }
    EXPECT_EXIT(run_player({"-an", "-exitonkeydown", "-f", "lavfi", src},
                           [](VideoState *) { push_key(SDLK_x); }, false),
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_player({"-an", "-exitonmousedown", "-f", "lavfi", src},
                           [](VideoState *) { push_button(SDL_BUTTON_LEFT, 3, 3); }, false),
                testing::ExitedWithCode(0), "");
}

TEST_F(Harness, VideoGraphFailureExitsWithOne)
{
    EXPECT_EXIT(run_player({"-an", "-vf", "nosuchfilter", "-f", "lavfi", "color=d=5"},
                           [](VideoState *) {}, false),
                testing::ExitedWithCode(1), "");
}

TEST_F(Harness, PauseHoldsTheClockAndPlaysSilence)
{
    std::string file = media("av30.mkv", av_spec(30));
    // SDL's disk audio driver writes to this file what would be played. The child records, and
    // after its exit the parent compares the file with samples it generates again.
    std::string raw = work_dir() + "/pause.raw";
    EXPECT_EXIT(
        {
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
            run_player({"-nostats", file}, [](VideoState *is) {
                // Half a second is 4000 samples at 8 kHz, well above the 2000 that must match
                // before the pause.
                wait_for([&] { return audio_time(is) > 0.5; });
                push_key(SDLK_SPACE);
                wait_for([&] { return is->paused.load() == 1; });
                // The sound callback may re-set the held time once more, for
                // the part of a block that was queued when the pause came;
                // from then on the clock must not move. A running clock never
                // reads the same twice, so it still fails below.
                double t1 = audio_time(is);
                wait_for([&] {
                    double before = t1;
                    SDL_Delay(50);
                    t1 = audio_time(is);
                    return t1 == before;
                });
                SDL_Delay(400); // the length of the pause is the test's choice
                double t2 = audio_time(is);
                fprintf(stderr, "HARNESS: paused clock %s\n", t1 == t2 ? "held" : "moved");
                push_key(SDLK_SPACE);
                wait_for([&] { return audio_time(is) > t2 + 0.5; });
            });
        },
        testing::ExitedWithCode(0), "HARNESS: paused clock held");

    // The samples the test writer made for the one audio stream.
    std::vector<int16_t> pcm;
    // Same generator, seed and order as in glanto_testgen_write, so a change to one copy has to be
    // made in the other. The first step gives 3554416254, whose upper half is 54236; masked to 14
    // bits that is 5084, and less 8192 the sample is -3108.
    uint32_t seed = 12345;
    for (int i = 0; i < 8000 * 30; i++) {
        seed = seed * 1103515245u + 12345u;
        pcm.push_back((int16_t)(((seed >> 16) & 0x3fff) - 0x2000));
    }
    FILE *f = fopen(raw.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> out;
    int16_t v;
    while (fread(&v, 2, 1, f) == 1)
        out.push_back(v);
    fclose(f);
    // Silence may come before the first decoded sound. Skipping zeros lands exactly on pcm[0],
    // because that sample is -3108 and not zero.
    size_t start = 0;
    while (start < out.size() && out[start] == 0)
        start++;
    ASSERT_LT(start + 4000, out.size());
    size_t k = 0;
    while (start + k < out.size() && k < pcm.size() && out[start + k] == pcm[k])
        k++;
    ASSERT_GT(k, 2000u); // played before the pause
    size_t z = start + k;
    while (z < out.size() && out[z] == 0)
        z++;
    EXPECT_GT(z - (start + k), 8000u * 3 / 10); // one run of silence of at least 0.3 s
    // After the silence the PCM goes on where it stopped: no gap, no repeat
    // (zero samples at the edge of the run may belong to either side).
    size_t p = k;
    while (p < pcm.size() && pcm[p] == 0)
        p++;
    // m counts matching samples after the silence; a lost or repeated sample would shift the
    // noise-like sequence and end the match early.
    size_t m = 0;
    while (z + m < out.size() && p + m < pcm.size() && out[z + m] == pcm[p + m])
        m++;
    EXPECT_GT(m, 2000u);
}

TEST_F(Harness, SeekKeysAndMouse)
{
    std::string file = media("av120.mkv", av_spec(120));
    // lo and hi bound the jump relative to the clock just before the key: about 10 s for right,
    // also with an interval of 0, about 20 s with -seek_interval 20, and about 60 s for up. From
    // 1.1 the first case accepts readings between 9.1 and 14.1.
    struct { std::vector<std::string> opts; SDL_Keycode key; double lo, hi; } cases[] = {
        {{}, SDLK_RIGHT, 8, 13},
        {{"-seek_interval", "0"}, SDLK_RIGHT, 8, 13},
        {{"-seek_interval", "20"}, SDLK_RIGHT, 18, 23},
        {{}, SDLK_UP, 58, 63},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.opts;
        args.push_back("-nostats");
        args.push_back(file);
        double lo = c.lo, hi = c.hi;
        SDL_Keycode key = c.key;
        EXPECT_EXIT(run_player(args,
                               [key, lo, hi](VideoState *is) {
                                   wait_for([&] { return audio_time(is) > 1.0; });
                                   double t0 = audio_time(is);
                                   push_key(key);
                                   bool jumped = wait_for([&] {
                                       double t = audio_time(is);
                                       return t > t0 + lo && t < t0 + hi;
                                   });
                                   fprintf(stderr, "HARNESS: %s\n", jumped ? "jumped" : "stayed");
                               }),
                    testing::ExitedWithCode(0), "HARNESS: jumped")
            << c.key;
    }
    EXPECT_EXIT(run_player({"-nostats", file},
                           [](VideoState *is) {
                               wait_for([&] { return audio_time(is) > 1.0; });
                               // Half the window width asks for half of the 120 s file, hence the
                               // 50% and 0:01:00 in the expected message.
                               push_button(SDL_BUTTON_RIGHT, is->width / 2, 2);
                               bool jumped = wait_for([&] {
                                   double t = audio_time(is);
                                   return t > 58 && t < 64;
                               });
                               fprintf(stderr, "HARNESS: %s\n", jumped ? "jumped" : "stayed");
                           }),
                testing::ExitedWithCode(0),
                "Seek to 50% \\( 0:01:00\\) of total duration \\( 0:02:00\\)(.|\n)*HARNESS: jumped");
}

TEST_F(Harness, StreamCycling)
{
    TestMediaSpec spec = av_spec(30, 2);
    spec.dvdsub = true;
    spec.subrip = true;
    std::string file = media("cycle.mkv", spec);
    // #0 video, #1 and #2 audio, #3 dvdsub, #4 subrip.
    EXPECT_EXIT(run_player({"-nostats", file},
                           [](VideoState *) {
                               // The keys need no waits between them, since the queue keeps their
                               // order and q comes last. Three presses of t go from #3 to #4, then
                               // to -1 for no subtitles, and back to #3.
                               push_key(SDLK_a);
                               push_key(SDLK_t);
                               push_key(SDLK_t);
                               push_key(SDLK_t);
                           }),
                testing::ExitedWithCode(0),
                "Switch audio stream from #1 to #2(.|\n)*"
                "Switch subtitle stream from #3 to #4(.|\n)*"
                "Switch subtitle stream from #4 to #-1(.|\n)*"
                "Switch subtitle stream from #-1 to #3");
}

TEST_F(Harness, ChapterKeys)
{
    // Three chapters in 30 s start at 0, 10 and 20 s, so after page up the clock should pass 9.5,
    // just under the start of chapter index 1.
    TestMediaSpec three = av_spec(30);
    three.chapters = 3;
    std::string file3 = media("chapters3.mkv", three);
    EXPECT_EXIT(run_player({"-nostats", "-v", "verbose", file3},
                           [](VideoState *is) {
                               wait_for([&] { return audio_time(is) > 0.5; });
                               push_key(SDLK_PAGEUP);
                               bool jumped = wait_for([&] { return audio_time(is) > 9.5; });
                               fprintf(stderr, "HARNESS: %s\n", jumped ? "jumped" : "stayed");
                           }),
                testing::ExitedWithCode(0), "Seeking to chapter 1\\.(.|\n)*HARNESS: jumped");

    // The chapter message must be absent this time, which a plain pattern cannot ask for, so
    // matchers check the output.
    TestMediaSpec one = av_spec(30);
    one.chapters = 1;
    std::string file1 = media("chapters1.mkv", one);
    // One chapter: page up seeks by 10 minutes (here: to the end).
    EXPECT_EXIT(run_player({"-nostats", "-v", "verbose", file1},
                           [](VideoState *is) {
                               wait_for([&] { return audio_time(is) > 0.5; });
                               push_key(SDLK_PAGEUP);
                               bool jumped = wait_for([&] { return audio_time(is) > 20; });
                               fprintf(stderr, "HARNESS: %s\n", jumped ? "jumped" : "stayed");
                           }),
                testing::ExitedWithCode(0),
                testing::AllOf(testing::HasSubstr("HARNESS: jumped"),
                               testing::Not(testing::HasSubstr("Seeking to chapter"))));
}

TEST_F(Harness, DoubleClickTogglesFullScreenOnce)
{
    EXPECT_EXIT(run_player({"-an", "-nostats", "-f", "lavfi", "color=s=32x24:d=60"},
                           [](VideoState *) {
                               push_button(SDL_BUTTON_LEFT, 3, 3);
                               push_button(SDL_BUTTON_LEFT, 3, 3);
                               // SDL_WINDOW_FULLSCREEN_DESKTOP includes the SDL_WINDOW_FULLSCREEN
                               // bit, so the masked value is compared with the whole constant; a
                               // test for non-zero would accept the other full screen mode too.
                               bool full = wait_for([] {
                                   return (SDL_GetWindowFlags(window) &
                                           SDL_WINDOW_FULLSCREEN_DESKTOP) ==
                                          SDL_WINDOW_FULLSCREEN_DESKTOP;
                               }, 10);
                               // A third click starts a new pair.
                               push_button(SDL_BUTTON_LEFT, 3, 3);
                               SDL_Delay(100);
                               bool still = (SDL_GetWindowFlags(window) &
                                             SDL_WINDOW_FULLSCREEN_DESKTOP) ==
                                            SDL_WINDOW_FULLSCREEN_DESKTOP;
                               fprintf(stderr, "HARNESS: full=%d still=%d\n", full, still);
                           }),
                testing::ExitedWithCode(0), "HARNESS: full=1 still=1");
}

TEST_F(Harness, SeekWhilePausedAndFrameStepShowOneFrame)
{
    std::string file = media("av120.mkv", av_spec(120));
    // The dummy video driver saves its pictures to the current directory, so the child changes
    // into this one and the parent stays where it was. Paths are used after that change, so TMPDIR
    // has to be absolute.
    std::string dir = work_dir() + "/frames";
    mkdir(dir.c_str(), 0755);
    // Each run numbers its frames from the start again, so frames left by an
    // earlier run would be overwritten rather than counted.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).find(".bmp") != std::string::npos)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                _exit(5);
            setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
            run_player({"-nostats", file}, [dir](VideoState *is) {
                wait_for([&] { return audio_time(is) > 1.0; });
                push_key(SDLK_p);
                wait_for([&] { return is->paused.load() == 1; });
                SDL_Delay(300);
                int n0 = count_bmps(dir);
                push_key(SDLK_RIGHT);
                wait_for([&] { return count_bmps(dir) > n0; });
                // The wait above ends at the first new picture; this delay gives a surplus one
                // time to appear, so that +1 means exactly one.
                SDL_Delay(500);
                int n1 = count_bmps(dir);
                int paused1 = is->paused;
                push_key(SDLK_s);
                wait_for([&] { return count_bmps(dir) > n1; });
                SDL_Delay(500);
                int n2 = count_bmps(dir);
                fprintf(stderr, "HARNESS: seek +%d paused=%d step +%d paused=%d\n", n1 - n0,
                        paused1, n2 - n1, is->paused.load());
            });
        },
        testing::ExitedWithCode(0), "HARNESS: seek \\+1 paused=1 step \\+1 paused=1");
}
