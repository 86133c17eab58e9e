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
    for (int i = 0; i < 2; ++i) {
        mph[i] = CreateThread(NULL, 0, run, (LPVOID)(INT_PTR)i, 0, NULL);
        if (!mph[i]) {
            printf("thread %d not started (error %lu)\n", i, (unsigned long)GetLastError());
            return 1;
        }
    }
    if (WaitForMultipleObjects(2, mph, TRUE, INFINITE) != WAIT_OBJECT_0) {
        printf("the threads were not waited for (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    CloseHandle(mph[0]);
    CloseHandle(mph[1]);
    printf("two threads, %d rounds each, ended\n", cRounds);
    return 0;
}
