/* The least a client can do to follow the agent's state: one connection to
 * the control socket, one `state` long poll after another with `after` the
 * last serial seen, the reply read to its line end and only its serial
 * taken. A failed exchange drops the connection; the next one starts again
 * from serial 0 after half a second, as the window's poller does.
 * bench/window_rest.py runs it beside a window at rest: the floor under the
 * window's poller.
 *
 *     long_poll_floor SOCKET-PATH [RESIDENT-KIB]
 *
 * With RESIDENT-KIB it first fills that much memory and keeps it resident,
 * for the part of a wake-up's cost that grows with the memory of the
 * process woken (on a machine whose hypervisor keeps shadow page tables).
 *
 * Prints "ready" once it takes signals, then runs until SIGTERM. At SIGUSR1
 * and at its end it prints the number of replies it has read so far, one
 * line each. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t ended = 0;
static volatile sig_atomic_t asked = 0;
static void on_signal(int signal_number) {
    if (signal_number == SIGTERM) ended = 1;
    if (signal_number == SIGUSR1) asked = 1;
}

static unsigned long long replies = 0;
/* Kept where the compiler cannot prove it unused. */
static char* volatile resident;
static void report_if_asked(void) {
    if (!asked) return;
    asked = 0;
    printf("%llu\n", replies);
    fflush(stdout);
}

static int connect_to(const char* path) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) return -1;
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    /* The same five seconds for a reply that the window allows. */
    struct timeval limit = {5, 0};
    if (connect(fd, (struct sockaddr*)&address, sizeof address) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One exchange; the reply's serial in `serial`. 0 on success. */
static int long_poll(int fd, unsigned long long after, unsigned long long* serial) {
    static char reply[1 << 16];
    char request[64];
    int size = snprintf(request, sizeof request, "{\"after\":%llu,\"cmd\":\"state\"}\n", after);
    if (send(fd, request, (size_t)size, MSG_NOSIGNAL) != size) return -1;
    size_t have = 0;
    for (;;) {
        if (have == sizeof reply) return -1;
        ssize_t n = read(fd, reply + have, sizeof reply - have);
        if (n < 0 && errno == EINTR && !ended) {
            report_if_asked();
            continue;
        }
        if (n <= 0) return -1;
        have += (size_t)n;
        if (memchr(reply + have - (size_t)n, '\n', (size_t)n) != NULL) break;
    }
    reply[have - 1] = '\0';
    const char* found = strstr(reply, "\"serial\":");
    *serial = found != NULL ? strtoull(found + 9, NULL, 10) : 0;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fputs("usage: long_poll_floor SOCKET-PATH [RESIDENT-KIB]\n", stderr);
        return 2;
    }
    if (argc == 3) {
        size_t bytes = (size_t)strtoull(argv[2], NULL, 10) * 1024;
        resident = malloc(bytes);
        if (resident == NULL && bytes > 0) return 1;
        memset(resident, 1, bytes); /* touched, so resident; never freed */
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGUSR1, &action, NULL);
    signal(SIGPIPE, SIG_IGN);
    puts("ready");
    fflush(stdout);
    int fd = -1;
    unsigned long long after = 0;
    while (!ended) {
        report_if_asked();
        if (fd < 0) {
            fd = connect_to(argv[1]);
            after = 0;
        }
        unsigned long long serial = 0;
        if (fd >= 0 && long_poll(fd, after, &serial) == 0) {
            ++replies;
            after = serial;
            continue;
        }
        if (fd >= 0) close(fd);
        fd = -1;
        struct timespec pause = {0, 500000000};
        nanosleep(&pause, NULL);
        report_if_asked();
    }
    printf("%llu\n", replies);
    return 0;
}
