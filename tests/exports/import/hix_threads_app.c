/* Two threads of an application of hix_burst, one on each instance, built
   as an application is (Windows only: the threads are the platform's). Each
   runs the calls of a burst many times: set_param_int, init (there is no
   board: the open fails), arm, loop, trigger, fini. Run with an empty
   kvdiag.log in the working folder, the library's log takes the lines of
   both; the run on wine64 then checks that each line is whole. Prints one
   line and exits 0 when both threads have ended. */
#ifdef KV_BUILT_IN
#error "an application imports the library's functions: it is built without KV_BUILT_IN"
#endif

#include <stdio.h>
#include <windows.h>

#include "hix_burst.h"

enum { cRounds = 200 };

static DWORD WINAPI run(LPVOID pv)
{
    int i = (int)(INT_PTR)pv;
    for (int k = 0; k < cRounds; ++k) {
        hix_burst_set_param_int(i, "CCH", 1);
        hix_burst_init(i, 0);
        hix_burst_arm(i);
        hix_burst_loop(i);
        hix_burst_trigger(i);
        hix_burst_fini(i);
    }
    return 0;
}

int main(void)
{
    HANDLE mph[2];
    DWORD c = 0;
    int rc = 0;
    for (; c < 2; ++c) {
        mph[c] = CreateThread(NULL, 0, run, (LPVOID)(INT_PTR)c, 0, NULL);
        if (!mph[c]) {
            printf("thread %lu not started (error %lu)\n", (unsigned long)c, (unsigned long)GetLastError());
            rc = 1;
            break;
        }
    }
    /* The threads started are waited for also when the other did not start. */
    if (c != 0 && WaitForMultipleObjects(c, mph, TRUE, INFINITE) != WAIT_OBJECT_0) {
        printf("the threads were not waited for (error %lu)\n", (unsigned long)GetLastError());
        rc = 1;
    }
    for (DWORD i = 0; i < c; ++i)
        CloseHandle(mph[i]);
    if (rc == 0)
        printf("two threads, %d rounds each, ended\n", cRounds);
    return rc;
}
