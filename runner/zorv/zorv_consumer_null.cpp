// "null": takes every frame and keeps nothing; for headless runs and tests.
// "frames" counts the frames it was given.
#include "zorv_consumer.h"
#include "zorv_services.h"

namespace {

int null_write(zorv_consumer self, const zorv_frame *frame)
{
    auto *count = static_cast<std::atomic<int> *>(self->state);
    ++*count;
    return 0;
}

void null_finish(zorv_consumer self)
{
    zorv_properties_set_int(zorv_consumer_properties(self), "frames",
                            static_cast<std::atomic<int> *>(self->state)->load());
}

void null_destroy(zorv_consumer self)
{
    delete static_cast<std::atomic<int> *>(self->state);
}

const zorv_consumer_kind null_kind = {"null", 0, nullptr, null_write, null_finish, nullptr, null_destroy};

}  // namespace

zorv_consumer zorv_consumer_null_create(zorv_profile profile, const char *arg)
{
    return zorv_consumer_new(profile, &null_kind, new std::atomic<int>(0), arg);
}
