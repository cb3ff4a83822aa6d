#include "zorv_filter.h"

#include "zorv_services.h"

namespace {

void destroy_filter(void *owner)
{
    delete static_cast<zorv_filter>(owner);
}

}  // namespace

zorv_filter zorv_filter_new(const char *id)
{
    auto *f = new zorv_filter_s;
    f->properties = zorv_properties_new();
    zorv_properties_set_owner(f->properties, f, destroy_filter);
    zorv_properties_set(f->properties, "zorv_service", id);
    return f;
}

// "qtcrop" only exists to be made and closed: the runner probes it before
// building a composition, and it changes no picture.
zorv_filter zorv_filter_qtcrop_create(zorv_profile profile, const char *arg)
{
    return zorv_filter_new("qtcrop");
}

extern "C" {

zorv_properties zorv_filter_properties(zorv_filter f)
{
    return f ? f->properties : nullptr;
}

void zorv_filter_close(zorv_filter f)
{
    if (f)
        zorv_properties_close(f->properties);
}

}
