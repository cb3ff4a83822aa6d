/*
 * Lays the clips and gaps of each track end to end, finds clip starts for navigation and renders a
 * frame by asking the clip that covers it. The refresh step turns entry lengths into start
 * positions, and both lookup and rendering rely on those, so it has to run again after entries
 * change. Lookup also reads the owner's transport position, while rendering depends on the frame
 * number passed in.
 */
#include "zorv_multitrack.h"

#include <algorithm>

#include "zorv_producer.h"

void zorv_multitrack_refresh(zorv_multitrack mt)
{
    mt->cuts.clear();
    mt->length = 0;
    for (zorv_multitrack_track &t : mt->tracks) {
        int at = 0;
        for (zorv_multitrack_entry &e : t.entries) {
            e.start = at;
            mt->cuts.push_back(at);
            at += e.length;
        }
        t.length = at;
        mt->length = std::max(mt->length, at);
    }
    std::sort(mt->cuts.begin(), mt->cuts.end());
    mt->cuts.erase(std::unique(mt->cuts.begin(), mt->cuts.end()), mt->cuts.end());
    // A cut at the very end is the end, not a clip.
    while (!mt->cuts.empty() && mt->cuts.back() >= mt->length && mt->length > 0)
        mt->cuts.pop_back();
}

int zorv_multitrack_clip(zorv_multitrack mt, int whence, int index)
{
    if (!mt || mt->cuts.empty())
        return 0;
    long j = index;
    if (whence == 1) {
        int position = zorv_producer_position(mt->owner) + zorv_producer_get_in(mt->owner);
        // With cuts 0, 50 and 120 and position 50, the bound points at 120, so the current clip is
        // number 1 and an index of 1 leads to 120.
        auto it = std::upper_bound(mt->cuts.begin(), mt->cuts.end(), position);
        long current = (long)(it - mt->cuts.begin()) - 1;
        j = std::max(current, 0L) + index;
    }
    if (j < 0)
        return 0;
    if (j >= (long)mt->cuts.size())
        return mt->length;
    return mt->cuts[j];
}

int zorv_multitrack_render(zorv_multitrack mt, int frame, int width, int height, int samples,
                           zorv_frame *out)
{
    // Later tracks lie on top, so the search runs from the last one down; an entry of length 0
    // matches no frame.
    for (auto t = mt->tracks.rbegin(); t != mt->tracks.rend(); ++t) {
        for (const zorv_multitrack_entry &e : t->entries) {
            if (frame < e.start || frame >= e.start + e.length)
                continue;
            if (!e.clip)
                break;  // a gap on this track: look below
            return zorv_producer_get_frame(e.clip, e.in + frame - e.start, width, height, samples, out);
        }
    }
    zorv_frame_alloc_video(out, width, height);
    zorv_frame_fill_rgb(out, 0, 0, 0);
    zorv_frame_silence(out, samples);
    return 0;
}

void zorv_multitrack_close(void *multitrack)
{
    auto *mt = static_cast<zorv_multitrack>(multitrack);
    if (!mt)
        return;
    for (zorv_multitrack_track &t : mt->tracks)
        for (zorv_multitrack_entry &e : t.entries)
            zorv_producer_close(e.clip);
    delete mt;
}
