/* A module a user's session names to GTK, GIO and GdkPixbuf: loaded into a
   process, it appends that process's uid, effective uid and program to
   RECORD_FILE, so a test sees every process that loaded it. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

__attribute__((constructor)) static void record(void) {
    char exe[512] = "";
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    int fd = open(RECORD_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    fchmod(fd, 0666);
    char line[640];
    int len = snprintf(line, sizeof line, "%u %u %s\n", (unsigned)getuid(), (unsigned)geteuid(), exe);
    if (len > 0) (void)!write(fd, line, (size_t)len);
    close(fd);
}

/* What GTK and GIO look for in a module; nothing to do. */
void gtk_module_init(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
}
void g_io_module_load(void* module) { (void)module; }
void g_io_module_unload(void* module) { (void)module; }
