/* Preloaded into a driver run by a test, it moves the process's wall clock
 * (time()) by the seconds written in the file that QZR_TEST_CLOCK_SHIFT
 * names, read at each call: the test sets the clock back or forth while the
 * driver runs, as an administrator or a time server's step would. The
 * steady clock is left alone. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

time_t time(time_t* out)
{
    struct timespec now = {0, 0};
    long shift = 0;
    const char* path = getenv("QZR_TEST_CLOCK_SHIFT");
    FILE* f = path ? fopen(path, "re") : NULL;
    clock_gettime(CLOCK_REALTIME, &now);
    if (f) {
        if (fscanf(f, "%ld", &shift) != 1) shift = 0;
        fclose(f);
    }
    now.tv_sec += shift;
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
