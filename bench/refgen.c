/* The yardstick for bench/loadgen: the plainest REGISTER flood there is. One
 * UDP socket, a window of requests in flight, one blocking recvfrom and one
 * sendto per reply, nothing parsed. loadgen runs it against the reflector in
 * the same run as its own flood, so that a reader can see whether loadgen is
 * at least as fast as this.
 *
 * Usage: refgen -p PORT [-i 127.0.0.1] [-u NUMBER] [-n COUNT] [-w WINDOW] [-t SECONDS]
 * NUMBER (default 1000) re-registers from the socket's port; the server
 * answers a number at the address it was first registered from, so a second
 * run against the same server takes another number.
 * Prints one line: replies=N lost=N seconds=S rps=R cpu_ms=C (its own
 * utime+stime). A second without a reply counts the window as lost and
 * refills it; the run ends after COUNT requests or SECONDS, whichever first. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    const char* ip = "127.0.0.1";
    const char* user = "1000";
    int port = 0, window = 64;
    long count = 300000;
    double seconds = 30;
    for (int c; (c = getopt(argc, argv, "i:p:u:n:w:t:")) != -1;) {
        if (c == 'i') ip = optarg;
        else if (c == 'p') port = atoi(optarg);
        else if (c == 'u') user = optarg;
        else if (c == 'n') count = atol(optarg);
        else if (c == 'w') window = atoi(optarg);
        else if (c == 't') seconds = atof(optarg);
        else return 2;
    }
    if (port <= 0 || port > 65535 || window < 1 || count < 1) {
        fprintf(stderr, "usage: refgen -p PORT [-i IP] [-u NUMBER] [-n COUNT] [-w WINDOW] [-t SECONDS]\n");
        return 2;
    }

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {0}, local = {0};
    to.sin_family = local.sin_family = AF_INET;
    to.sin_addr.s_addr = local.sin_addr.s_addr = inet_addr(ip);
    to.sin_port = htons((unsigned short)port);
    socklen_t len = sizeof(local);
    if (fd < 0 || bind(fd, (struct sockaddr*)&local, sizeof(local)) < 0 ||
        getsockname(fd, (struct sockaddr*)&local, &len) < 0) {
        perror("refgen: socket");
        return 1;
    }
    struct timeval second = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof(second));

    /* One number re-registering from this socket's port. */
    char text[1024];
    const int lp = ntohs(local.sin_port);
    const int n = snprintf(text, sizeof(text),
                           "REGISTER sip:%s SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP %s:%d;rport;branch=z9hG4bK-refgen\r\n"
                           "Max-Forwards: 70\r\n"
                           "From: <sip:%s@%s>;tag=refgen\r\n"
                           "To: <sip:%s@%s>\r\n"
                           "Call-ID: refgen-%s@%s\r\n"
                           "CSeq: 1 REGISTER\r\n"
                           "Contact: <sip:%s@%s:%d>;expires=3600\r\n"
                           "Expires: 3600\r\n"
                           "Content-Length: 0\r\n\r\n",
                           ip, ip, lp, user, ip, user, ip, user, ip, user, ip, lp);

    char reply[4096];
    long sent = 0, replies = 0, lost = 0, inflight = 0;
    const double start = now();
    while (sent < count || inflight > 0) {
        const int late = now() - start > seconds;
        while (!late && inflight < window && sent < count) {
            if (sendto(fd, text, (size_t)n, 0, (struct sockaddr*)&to, sizeof(to)) != n) break;
            ++sent;
            ++inflight;
        }
        if (inflight == 0) break;
        if (recvfrom(fd, reply, sizeof(reply), 0, NULL, NULL) > 0) {
            ++replies;
            --inflight;
        } else {
            lost += inflight;
            inflight = 0;
        }
    }
    const double elapsed = now() - start;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                       (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    printf("replies=%ld lost=%ld seconds=%.6f rps=%.0f cpu_ms=%.1f\n", replies, lost, elapsed,
           (double)replies / elapsed, cpu);
    close(fd);
    return 0;
}
