// String functions that search from the end of a text.
#pragma once

#include <cstddef>

char *strrpbrk(const char *text, const char *set);
size_t strrspn(const char *text, const char *set);
size_t strrcspn(const char *text, const char *set);
// Reverse tokenizer: cuts the last token off the text and returns it; keeps
// the text between calls (pass none to go on with it).
char *strrtok(char *text, const char *delimiters);
