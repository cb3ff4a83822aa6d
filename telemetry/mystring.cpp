#include "mystring.h"

#include <cstring>

char *strrpbrk(const char *text, const char *set)
{
    if (!text || !set || !*text || !*set)
        return nullptr;
    for (size_t i = strlen(text); i > 0; i--)
        if (strchr(set, text[i - 1]))
            return const_cast<char *>(text + i - 1);
    return nullptr;
}

size_t strrspn(const char *text, const char *set)
{
    if (!text || !set || !*text || !*set)
        return 0;
    size_t len = strlen(text), n = 0;
    while (n < len && strchr(set, text[len - 1 - n]))
        n++;
    return n;
}

size_t strrcspn(const char *text, const char *set)
{
    if (!text || !set || !*text || !*set)
        return 0;
    size_t len = strlen(text), n = 0;
    while (n < len && !strchr(set, text[len - 1 - n]))
        n++;
    return n;
}

static char *strrtok_text = nullptr;

char *strrtok(char *text, const char *delimiters)
{
    if (text)
        strrtok_text = text;
    text = strrtok_text;
    if (!text || !*text || !delimiters)
        return nullptr;
    size_t len = strlen(text);
    // Cut trailing delimiters.
    while (len > 0 && strchr(delimiters, text[len - 1]))
        len--;
    if (len == 0)
        return nullptr;
    text[len] = '\0';
    for (size_t i = len; i > 0; i--) {
        if (strchr(delimiters, text[i - 1])) {
            text[i - 1] = '\0';
            return text + i;
        }
    }
    return text;
}
