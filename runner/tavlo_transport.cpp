// The run of a composition: transport keys, progress lines, signals and the
// console.
#include <SDL.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "io.h"
#include "tavlo.h"
#include "zorv_filter.h"
#include "zorv_multitrack.h"
#include "zorv_repository.h"

namespace {

// Gives the properties of the filter that attach_jack stored on the consumer; the transport keys
// fire their JACK events on these. Without -jack nothing was stored there, which is why
// transport_action tests the result before it leaves a start to JACK.
zorv_properties filter_of(zorv_consumer consumer)
{
    auto *jack = static_cast<zorv_filter>(
        zorv_properties_get_data(zorv_consumer_properties(consumer), "jack_filter", nullptr));
    return zorv_filter_properties(jack);
}

void fire(zorv_properties jack, const char *name)
{
    zorv_events_fire(jack, name, zorv_event_data_none());
}

void fire_seek(zorv_properties jack, int position)
{
    zorv_events_fire(jack, "jack-seek", zorv_event_data_from_int(position));
}

void sleep_40ms(void)
{
    // 40,000,000 ns is 40 ms, so the loop makes at most 25 turns a second. A nap cut short by a
    // signal needs no handling, because the run loop looks at stop_signum on its next turn.
    struct timespec ts = {0, 40000000};
    nanosleep(&ts, nullptr);
}

const char *const key_table =
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n"
    "|1=-10| |2= -5| |3= -2| |4= -1| |5=  0| |6=  1| |7=  2| |8=  5| |9= 10|\n"
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n"
    "+---------------------------------------------------------------------+\n"
    "|               H = back 1 minute,  L = forward 1 minute              |\n"
    "|                 h = previous frame,  l = next frame                 |\n"
    "|           g = start of clip, j = next clip, k = previous clip       |\n"
    "|                0 = restart, q = quit, space = play                  |\n"
    "+---------------------------------------------------------------------+\n";

}  // namespace

// Finds the tracks, the consumer and the JACK filter through the producer's properties on each
// call. Speeds and seeks go to the producer, purges to the consumer and the matching event to
// JACK. A text of any other length, the empty one included, leaves speed and position as they are.
void transport_action(zorv_producer producer, const char *text)
{
    zorv_properties props = zorv_producer_properties(producer);
    auto *multitrack = static_cast<zorv_multitrack>(zorv_properties_get_data(props, "multitrack", nullptr));
    auto *consumer = static_cast<zorv_consumer>(zorv_properties_get_data(props, "transport_consumer", nullptr));
    zorv_properties cprops = zorv_consumer_properties(consumer);
    zorv_properties jack = filter_of(consumer);
    // Read once before the key acts, so the frame and minute steps below count from where the
    // producer stood when the key arrived.
    int position = producer ? zorv_producer_position(producer) : 0;
    zorv_properties_set_int(props, "stats_off", 1);

    if (text && strlen(text) == 1) {
        switch (text[0]) {
        case ' ':
        case '6':
            // With a JACK filter and the producer at rest, the speed is left alone here and
            // "jack-start" is sent. Without JACK, or when already moving, say at -5, the speed
            // becomes 1 at once.
            if (!jack || zorv_producer_get_speed(producer) != 0)
                zorv_producer_set_speed(producer, 1);
            zorv_consumer_purge(consumer);
            fire(jack, "jack-start");
            break;
        case '0':
            zorv_producer_set_speed(producer, 1);
            zorv_producer_seek(producer, 0);
            zorv_consumer_purge(consumer);
            fire_seek(jack, 0);
            break;
        case '1': zorv_producer_set_speed(producer, -10); break;
        case '2': zorv_producer_set_speed(producer, -5); break;
        case '3': zorv_producer_set_speed(producer, -2); break;
        case '4': zorv_producer_set_speed(producer, -1); break;
        case '5':
            zorv_producer_set_speed(producer, 0);
            zorv_consumer_purge(consumer);
            // The producer may be ahead of what was shown. If frame 100 was written last, 101 to
            // 103 are queued and the producer stands at 104, the purge drops the queue and the
            // seek goes back to 101, so no frame is lost.
            zorv_producer_seek(producer, zorv_consumer_position(consumer) + 1);
            fire(jack, "jack-stop");
            break;
        case '7': zorv_producer_set_speed(producer, 2); break;
        case '8': zorv_producer_set_speed(producer, 5); break;
        case '9': zorv_producer_set_speed(producer, 10); break;
        case 'H':
        case 'L':
            if (producer) {
                // At 25 frames a second a minute is 1500 frames, so L takes 4000 to 5500 and H
                // takes it to 2500. The sum is done in double and cut to a whole frame last, since
                // rates such as 30000/1001 give 1798.2 frames a minute.
                double minute = zorv_producer_get_fps(producer) * 60;
                position = (int)(text[0] == 'H' ? position - minute : position + minute);
                zorv_consumer_purge(consumer);
                zorv_producer_seek(producer, position);
                fire_seek(jack, position);
            }
            break;
        case 'q':
        case 'Q':
            zorv_properties_set_int(props, "done", 1);
            fire(jack, "jack-stop");
            break;
        case 'd':
            if (multitrack) {
                fprintf(stderr, "\n");
                int previous = -1;
                for (int i = 0;; i++) {
                    // Mode 0 asks by clip index, and no count is at hand: the list ends at the
                    // first index that gives the same start as the one before it.
                    int start = zorv_multitrack_clip(multitrack, 0, i);
                    if (start == previous)
                        break;
                    fprintf(stderr, "%d: %d\n", i, start);
                    previous = start;
                }
            }
            break;
        case 'g':
            if (multitrack) {
                // Mode 1 counts clips from the current one: 0 is its own start, and j and k below
                // pass 1 and -1 for the next and the previous clip.
                position = zorv_multitrack_clip(multitrack, 1, 0);
                zorv_producer_seek(producer, position);
                zorv_consumer_purge(consumer);
                fire_seek(jack, position);
            }
            break;
        case 'h':
            if (producer) {
                zorv_producer_set_speed(producer, 0);
                zorv_consumer_purge(consumer);
                zorv_producer_seek(producer, position - 1);
                fire(jack, "jack-stop");
                fire_seek(jack, position - 1);
            }
            break;
        case 'j':
        case 'k':
            if (multitrack) {
                position = zorv_multitrack_clip(multitrack, 1, text[0] == 'j' ? 1 : -1);
                zorv_consumer_purge(consumer);
                zorv_producer_seek(producer, position);
                fire_seek(jack, position);
            }
            break;
        case 'l':
            if (producer) {
                zorv_consumer_purge(consumer);
                // A moving producer is just stopped by the first press; the step of one frame
                // comes with the next press, once the speed is 0.
                if (zorv_producer_get_speed(producer) != 0) {
                    zorv_producer_set_speed(producer, 0);
                    fire(jack, "jack-stop");
                } else {
                    zorv_producer_seek(producer, position + 1);
                    fire_seek(jack, position + 1);
                }
            }
            break;
        default:
            break;
        }
        // Set after keys without a meaning too, as the switch falls through to here in each case.
        zorv_properties_set_int(cprops, "refresh", 1);
    }
    zorv_properties_set_int(props, "stats_off", 0);
}

void report_progress(zorv_producer producer, int progress_mode, int *last_position, zorv_consumer consumer)
{
    if (progress_mode == 1 || progress_mode == 2) {
        int position = zorv_producer_position(producer);
        // Modes 1 and 2 print only when the position passes the highest one reported, so pauses
        // and rewinds are silent. Frame 0 gets no line, because transport_run starts last_position
        // at 0.
        if (position > *last_position) {
            int playtime = zorv_producer_get_playtime(producer);
            // An empty or inverted range has no meaningful percentage.
            int percentage = playtime < 1 ? 0 : (int)((long long)position * 100 / playtime);
            // The product is formed in long long, since a position above 21,474,836 times 100
            // would not fit an int. Position 50 of 200 gives 25. Mode 1 ends with a carriage
            // return and rewrites one line; mode 2 leaves a line per report.
            fprintf(stderr, "Current Frame: %10d, percentage: %10d%c", position, percentage,
                    progress_mode == 2 ? '\n' : '\r');
            *last_position = position;
        }
    } else {
        fprintf(stderr, "Current Position: %10d\r", zorv_consumer_position(consumer));
    }
    fflush(stderr);
}

// Both flags go on the consumer's properties, while transport_run reads "done" from the
// producer's. The run loop ends after a fatal error because the consumer then reports itself
// stopped.
void on_fatal_error(void *owner, void *consumer, zorv_event_data data)
{
    zorv_properties props = zorv_consumer_properties(static_cast<zorv_consumer>(consumer));
    zorv_properties_set_int(props, "done", 1);
    zorv_properties_set_int(props, "tavlo_error", 1);
}

namespace {

zorv_producer transport_producer(zorv_consumer c)
{
    return static_cast<zorv_producer>(zorv_properties_get_data(zorv_consumer_properties(c), "transport_producer", nullptr));
}

// Follows the JACK transport: the speed, and the frame it is at.
void follow_jack(zorv_consumer c, zorv_producer producer, double speed, zorv_event_data data)
{
    // Moves the producer without firing a JACK event from here, so a change that came from JACK is
    // not sent back to it. The purge drops frames rendered at the old position.
    zorv_producer_set_speed(producer, speed);
    zorv_consumer_purge(c);
    zorv_producer_seek(producer, zorv_event_data_to_int(data));
    zorv_properties_set_int(zorv_consumer_properties(c), "refresh", 1);
}

}  // namespace

void on_jack_stopped(void *owner, void *consumer, zorv_event_data data)
{
    zorv_consumer c = static_cast<zorv_consumer>(owner);
    if (zorv_producer producer = transport_producer(c))
        follow_jack(c, producer, 0, data);
}

void on_jack_started(void *owner, void *consumer, zorv_event_data data)
{
    zorv_consumer c = static_cast<zorv_consumer>(owner);
    zorv_producer producer = transport_producer(c);
    if (!producer)
        return;
    // A start that finds the producer already moving is answered with "jack-stop"; one at rest
    // takes up JACK's frame at speed 1.
    if (zorv_producer_get_speed(producer) != 0)
        fire(filter_of(c), "jack-stop");
    else
        follow_jack(c, producer, 1, data);
}

// Only records the signal: the property sets take locks that a consumer
// thread may hold, so "done" is set by the run loop, which looks every turn.
void stop_handler(int signum)
{
    stop_signum = signum;
}

void abnormal_exit_handler(int signum)
{
    term_exit();
    // The default action must be back before the raise, or the signal would come to this handler
    // again. The process then ends by the signal itself, and its parent sees that in the status.
    signal(signum, SIG_DFL);
    raise(signum);
}

void attach_jack(zorv_consumer consumer, zorv_profile profile, int argc, char **argv)
{
    bool warned = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-jack")) {
            zorv_filter jack = zorv_factory_filter(profile, "jackrack", nullptr);
            if (!jack) {
                // No JACK filter exists here; the run goes on without it.
                if (!warned)
                    fprintf(stderr, "JACK transport is not available; -jack ignored\n");
                warned = true;
                continue;
            }
            zorv_properties cp = zorv_consumer_properties(consumer);
            zorv_service_attach(consumer, jack);
            zorv_properties_set_int(cp, "audio_off", 1);
            // The filter gets two owners: the consumer closes its attached filters when destroyed,
            // and the "jack_filter" entry has zorv_filter_close as destructor. The extra reference
            // lets both close it.
            zorv_properties_inc_ref(zorv_filter_properties(jack));
            zorv_properties_set_data(cp, "jack_filter", jack, 0, (zorv_destructor)zorv_filter_close);
            zorv_events_listen(zorv_filter_properties(jack), consumer, "jack-started", on_jack_started);
            zorv_events_listen(zorv_filter_properties(jack), consumer, "jack-stopped", on_jack_stopped);
        } else if (!strcmp(argv[i], "-serialise")) {
            // The argument after -serialise is skipped whatever it looks like, so in "-serialise
            // -jack" the second word is a value and attaches nothing.
            i++;
        } else {
            // Values without a leading dash are passed over; a -jack cannot be lost here, since it
            // starts with one.
            while (i + 1 < argc && argv[i + 1][0] != '-')
                i++;
        }
    }
}

int transport_run(zorv_consumer consumer, int consumer_given, int argc, char **argv)
{
    zorv_properties pp = zorv_producer_properties(tavlo);
    zorv_properties cp = zorv_consumer_properties(consumer);
    if (consumer_given) {
        auto *group = static_cast<zorv_properties>(zorv_properties_get_data(pp, "group", nullptr));
        if (group)
            zorv_properties_inherit(cp, group);
    }
    int in = zorv_properties_get_int(cp, "in");
    int out = zorv_properties_get_int(cp, "out");
    // An out of 0 counts as not given and becomes the last frame: with a length of 250, in=100
    // alone gives 100 to 249. The seek puts the producer at the start of the new range.
    if (in > 0 || out > 0) {
        if (out == 0)
            out = zorv_producer_get_length(tavlo) - 1;
        zorv_producer_set_in_and_out(tavlo, in, out);
        zorv_producer_seek(tavlo, 0);
    }
    zorv_consumer_connect(consumer, tavlo);
    // Listening comes before the start, because a failed open fires this event from within
    // zorv_consumer_start.
    zorv_events_listen(cp, consumer, "consumer-fatal-error", on_fatal_error);
    if (zorv_consumer_start(consumer) != 0)
        return 0;

    // The flags stay zero, without SA_RESTART, so a signal also breaks a blocking read: getc then
    // gives EOF, which the loop turns into q.
    struct sigaction stop = {};
    stop.sa_handler = stop_handler;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    int silent = zorv_properties_get_int(cp, "silent");
    int progress = zorv_properties_get_int(cp, "progress");
    int use_getc = zorv_properties_get_int(cp, "tavlo_getc");
    int last_position = 0;
    bool interactive = !progress && !silent;

    // A start that returned 0 may still leave the consumer stopped, when its open found nothing to
    // run. The key table and the loop are then skipped.
    if (!zorv_properties_get_int(pp, "done") && !zorv_consumer_is_stopped(consumer)) {
        if (interactive) {
            if (!use_getc)
                term_init();
            fputs(key_table, stderr);
        }
        while (!zorv_properties_get_int(pp, "done") && !zorv_consumer_is_stopped(consumer)) {
            // Leaving by way of the loop lets the final report and zorv_consumer_stop still run,
            // so the output is finished after a signal too.
            if (stop_signum) {
                zorv_properties_set_int(pp, "done", 1);
                break;
            }
            if (use_getc) {
                // This waits for a byte, so window events and progress lines get one turn per
                // character. The end of the input acts as q.
                int c = getc(stdin);
                char key[2] = {(char)(c == EOF ? 'q' : c), 0};
                transport_action(tavlo, key);
            } else if (interactive) {
                int c = term_read();
                char key[2] = {(char)c, 0};
                transport_action(tavlo, key);
            }
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                if (event.type == SDL_WINDOWEVENT) {
                    if (event.window.event == SDL_WINDOWEVENT_RESIZED ||
                        event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                        const char *service = zorv_properties_get(cp, "zorv_service");
                        if (service && !strcmp(service, "sdl2")) {
                            // These are not "width" and "height", which the consumer writes
                            // through to its profile: resizing the window leaves the size of the
                            // rendered frames alone.
                            zorv_properties_set_int(cp, "window_width", event.window.data1);
                            zorv_properties_set_int(cp, "window_height", event.window.data2);
                        }
                    }
                } else if (event.type == SDL_KEYDOWN) {
                    int sym = event.key.keysym.sym;
                    // Arrow and function keys have codes far above 127 and are left out. SDL gives
                    // the unshifted key, so Shift with h (104) becomes 72, which is H.
                    if (sym > 0 && sym < 128) {
                        if (event.key.keysym.mod & (KMOD_LSHIFT | KMOD_RSHIFT))
                            sym -= 32;
                        char key[2] = {(char)sym, 0};
                        transport_action(tavlo, key);
                    }
                } else if (event.type == SDL_QUIT) {
                    zorv_properties_set_int(pp, "done", 1);
                }
            }
            if (!silent && !zorv_properties_get_int(pp, "stats_off"))
                report_progress(tavlo, progress, &last_position, consumer);
            // With the terminal not being read, nothing else here need block, and the loop would
            // spin without this nap.
            if (progress || silent)
                sleep_40ms();
        }
    }
    if (!silent) {
        if (!zorv_properties_get_int(pp, "stats_off"))
            report_progress(tavlo, progress, &last_position, consumer);
        fprintf(stderr, "\n");
    }
    // Joins the pull thread, which reads the producer for each frame, so the composition must stay
    // open until this returns.
    zorv_consumer_stop(consumer);
    return 0;
}
