#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Spawn.hpp"

namespace {

std::string inodeOf(int fd, const char* kind) {
  struct stat st {};
  fstat(fd, &st);
  return std::string(kind) + ":[" + std::to_string(st.st_ino) + "]";
}

}  // namespace

// A watch process started with a socket as its descriptor 3: its standard input, output and
// error are /dev/null, the socket is its fd 3 whether it was fd 3 here already (its close-on-exec
// flag must not end it) or another, nothing else of ours reaches it (not even a descriptor without
// close-on-exec), and it leads a session of its own.
TEST(Spawn, AChildWithDescriptorThreeGetsNullStdioNothingElseAndItsOwnSession) {
  for (const int movedTo : {-1, 20}) {
    SCOPED_TRACE(movedTo < 0 ? "the socket where it was made" : "the socket moved to fd 20");
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    if (movedTo >= 0) {
      const int moved = fcntl(sockets[0], F_DUPFD_CLOEXEC, movedTo);
      close(sockets[0]);
      sockets[0] = moved;
    }
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);  // inheritable: only the closing of the rest keeps it out
    const std::string handed = inodeOf(sockets[0], "socket");

    platform::SpawnOptions options;
    options.nullStdio = true;
    options.fd3 = sockets[0];
    options.newSession = true;
    const pid_t pid = platform::spawnProcess(
        {"/bin/sh", "-c",
         // Listed before anything is redirected (a redirection moves descriptors about).
         "out=; for f in /proc/$$/fd/*; do out=\"$out${f##*/} $(readlink \"$f\")\\n\"; done; "
         "printf \"${out}session $(cut -d' ' -f6 /proc/$$/stat)\\n\" >&3"},
        options);
    close(sockets[0]);
    ASSERT_GT(pid, 0);
    std::string said;
    char chunk[512];
    ssize_t n;
    while ((n = read(sockets[1], chunk, sizeof chunk)) > 0) said.append(chunk, size_t(n));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

    for (const char* line : {"0 /dev/null\n", "1 /dev/null\n", "2 /dev/null\n"})
      EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_NE(said.find("3 " + handed + "\n"), std::string::npos) << said;
    EXPECT_EQ(said.find(inodeOf(leaked[0], "pipe")), std::string::npos) << said;
    EXPECT_NE(said.find("session " + std::to_string(pid) + "\n"), std::string::npos) << said;
    close(sockets[1]);
    close(leaked[0]);
    close(leaked[1]);
  }
}
