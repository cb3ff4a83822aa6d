// "multi": several outputs fed from one pull thread. Each output is
// described by a nested property set stored under "0", "1", ... holding
// "zorv_service" (the consumer id), "target" and that consumer's properties.
#include <string>
#include <vector>

#include "zorv_consumer.h"
#include "zorv_log.h"
#include "zorv_repository.h"
#include "zorv_services.h"

namespace {

// Owns the consumers in it; they are closed only through close_outputs.
struct MultiState {
    std::vector<zorv_consumer> outputs;
};

void close_outputs(MultiState *s)
{
    for (zorv_consumer c : s->outputs)
        zorv_consumer_close(c);
    s->outputs.clear();
}

// Builds the outputs afresh from the numbered descriptions, after closing those of an earlier run.
int multi_open(zorv_consumer self)
{
    auto *s = static_cast<MultiState *>(self->state);
    close_outputs(s);
    for (int i = 0;; i++) {
        auto *desc = static_cast<zorv_properties>(
            zorv_properties_get_data(self->properties, std::to_string(i).c_str(), nullptr));
        // The first missing number ends the list: with "0", "1" and "3" set, only two outputs are
        // made.
        if (!desc)
            break;
        const char *service = zorv_properties_get(desc, "zorv_service");
        const char *target = zorv_properties_get(desc, "target");
        zorv_consumer out = zorv_factory_consumer(self->profile, service, target);
        if (!out) {
            zorv_log(ZORV_LOG_ERROR, "multi: cannot make consumer %s\n", service ? service : "(none)");
            return -1;
        }
        // Must come before the output is opened, because a consumer reads its settings from its
        // own properties, as avformat_open does with "f" and "vcodec".
        zorv_properties_inherit(out->properties, desc);
        // Stored before opening, so that an output whose open fails is still closed by the next
        // close_outputs.
        s->outputs.push_back(out);
        // A preview among the outputs sets the pace for all of them.
        if (!zorv_properties_get(self->properties, "real_time") && out->kind->real_time &&
            !zorv_properties_get(desc, "real_time"))
            zorv_properties_set_int(self->properties, "real_time", 1);
        int rc = zorv_consumer_open_output(out);
        if (rc < 0)
            return -1;
    }
    if (s->outputs.empty()) {
        zorv_log(ZORV_LOG_ERROR, "multi: no outputs\n");
        return -1;
    }
    return 0;
}

// Outputs get the frame in list order. The first failure ends the call, and the outputs after it
// do not see that frame.
int multi_write(zorv_consumer self, const zorv_frame *frame)
{
    auto *s = static_cast<MultiState *>(self->state);
    for (zorv_consumer out : s->outputs) {
        if (zorv_consumer_write_output(out, frame) < 0)
            return -1;
        // The frames are pulled by this consumer, so each output's position is set by hand.
        out->position = frame->position;
    }
    return 0;
}

// Finishes the outputs but keeps them in the list; they are closed on the next multi_open or in
// multi_destroy.
void multi_finish(zorv_consumer self)
{
    for (zorv_consumer out : static_cast<MultiState *>(self->state)->outputs)
        zorv_consumer_finish_output(out);
}

void multi_purge(zorv_consumer self)
{
    for (zorv_consumer out : static_cast<MultiState *>(self->state)->outputs)
        zorv_consumer_purge(out);
}

void multi_destroy(zorv_consumer self)
{
    auto *s = static_cast<MultiState *>(self->state);
    close_outputs(s);
    delete s;
}

const zorv_consumer_kind multi_kind = {"multi", 0, multi_open, multi_write, multi_finish, multi_purge,
                                       multi_destroy};

}  // namespace

zorv_consumer zorv_consumer_multi_create(zorv_profile profile, const char *arg)
{
    return zorv_consumer_new(profile, &multi_kind, new MultiState, arg);
}
