/* Run once when the build is configured: prints the media libraries' own
 * configuration text as the body of a C string literal. The programs use it
 * as their build configuration, so the banner warns about a configuration
 * mismatch only when they run against different library builds. */
#include <stdio.h>

#include <libavutil/avutil.h>

int main(void)
{
    for (const unsigned char *p = (const unsigned char *)avutil_configuration(); *p; p++) {
        if (*p == '\\' || *p == '"')
            printf("\\%c", *p);
        else if (*p < 32 || *p > 126)
            printf("\\%03o", *p);
        else
            putchar(*p);
    }
    return 0;
}
