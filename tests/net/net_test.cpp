// Sockets against a python3 peer on 127.0.0.1, and ko.host_addr inside a network
// namespace of our own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ko_engine.h"
#include "ko_test_host.h"
#include "ko_util.h"

extern char **environ;

// Returns the last result as text, or "nil" when it is neither a string nor a number, so scripts
// wrap other values in tostring. The text is built from a C string and ends at the first NUL byte.
// Globals set by one call are still there in the next.
static std::string run(lua_State *L, const std::string &code) {
    if (luaL_dostring(L, code.c_str()) != 0) {
        std::string err = lua_tostring(L, -1);
        lua_settop(L, 0);
        return "error: " + err;
    }
    const char *s = lua_tostring(L, -1);
    std::string r = s ? s : "nil";
    lua_settop(L, 0);
    return r;
}

// A port nobody listens on right now (the kernel's pick for port 0).
static int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the kernel picks a free one; getsockname reads the choice
    // back, and closing the socket releases it for the test to bind.
    bind(fd, (struct sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (struct sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Runs code with the port as sys.argv[1] and returns the process id, or -1 when the start fails.
// The caller has to collect the child with wait_status.
static pid_t spawn_python(const char *code, int port) {
    std::string p = std::to_string(port);
    const char *argv[] = {"python3", "-c", code, p.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, (char **)argv, environ) != 0) return -1;
    return pid;
}

static int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, so signal 9 gives 137 and cannot be
    // taken for a clean exit 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct NetTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    void SetUp() override {
        // A peer that never comes would block accept or recv for ever.
        alarm(60);
        e = ko_init_engine(true, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
    }
    void TearDown() override {
        ko_destroy_engine(e);
        // Cancels the pending alarm, which would otherwise end the whole test process during a
        // later test.
        alarm(0);
    }
};

// The peer connects, sends 3000 bytes in three writes with pauses, reads the 700
// bytes we send back and closes.
static const char *tcp_peer = R"PY(
import socket, sys, time
port = int(sys.argv[1])
for _ in range(100):
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        break
    except OSError:
        time.sleep(0.05)
data = bytes(i % 251 for i in range(3000))
for i in range(0, 3000, 1000):
    c.sendall(data[i:i + 1000])
    time.sleep(0.05)
got = b""
while len(got) < 700:
    chunk = c.recv(4096)
    if not chunk:
        break
    got += chunk
c.close()
sys.exit(0 if got == bytes(range(100)) * 7 else 1)
)PY";

TEST_F(NetTest, TcpWithAPeer) {
    int port = free_port(SOCK_STREAM);
    // The server listens before the peer starts, so the connection can wait in the queue until
    // accept runs. server is a Lua global because the next script uses it.
    run(L, "server = ko.socket('inet', 'stream', 'tcp') server:bind(" + std::to_string(port) + ") server:listen(1)");
    pid_t peer = spawn_python(tcp_peer, port);
    ASSERT_GT(peer, 0);
    // With at most 1024 bytes per recv, 3000 bytes need at least three calls. The byte pattern
    // repeats every 251, which fits neither 1000 nor 1024, so a lost or swapped piece shows up.
    // The empty send must add nothing to the 700 bytes. After the peer has closed, the first sends
    // may still succeed until its refusal arrives, hence the loop. The gsub cuts the position off
    // the message, and its extra parentheses drop the match count.
    std::string r = run(L, R"(
        local c = server:accept()
        local parts, calls = {}, 0
        local total = 0
        while total < 3000 do
            local s = c:recv()
            if not s then return "closed early" end
            calls = calls + 1
            if #s > 1024 then return "more than 1024 bytes in one recv" end
            parts[#parts + 1] = s
            total = total + #s
        end
        local data = table.concat(parts)
        for i = 1, 3000 do
            if string.byte(data, i) ~= (i - 1) % 251 then return "byte " .. i end
        end
        if calls < 3 then return "only " .. calls .. " recv calls" end
        -- A buffer goes out whole.
        local b = ko.buffer(700)
        local v = b:view("ubyte")
        for i = 1, 700 do v[i] = (i - 1) % 100 end
        c:send(b)
        c:send("")
        -- The peer closes: recv gives nil, then sending fails with a message.
        if c:recv() ~= nil then return "recv after close gave data" end
        local ok, err
        for _ = 1, 50 do
            ok, err = pcall(c.send, c, string.rep("z", 100000))
            if not ok then break end
        end
        c:close()
        server:close()
        if ok then return "sending to a closed peer kept working" end
        return (string.gsub(err, "^[^:]*:%d+: ", "")))");
    EXPECT_EQ(r, "error sending");
    // The peer exits with 0 only if it got exactly the 700 bytes, 0 to 99 seven times over.
    EXPECT_EQ(wait_status(peer), 0);
    // The process lives on: no broken-pipe signal ended it.
    EXPECT_EQ(run(L, "return 'alive'"), "alive");
}

TEST_F(NetTest, UdpAfterBind) {
    int port = free_port(SOCK_DGRAM);
    // Bound before the peer starts, because a datagram sent to an unbound port is lost and the
    // peer sends just one.
    run(L, "udp = ko.socket('inet', 'dgram', 'udp') udp:bind(" + std::to_string(port) + ")");
    pid_t peer = spawn_python(R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"hello \x00 udp", ("127.0.0.1", int(sys.argv[1])))
)PY", port);
    ASSERT_GT(peer, 0);
    // The comparison is made in Lua because run would cut the text at its NUL byte.
    EXPECT_EQ(run(L, "local m = udp:recv() udp:close() return m == 'hello \\0 udp' and 'ok' or m"), "ok");
    EXPECT_EQ(wait_status(peer), 0);
}

// In a fresh network namespace only a loopback exists; then a veth pair named like
// an ethernet card and one named en0/en1: only the en one counts.
TEST(HostAddr, OnlyEnInterfacesCount) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The child moves into the new namespace, so the network of the test process stays as it was.
    // It must leave through report, or it would carry on with the parent's tests.
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // Sends the text to the parent and ends the child at once; _exit skips the exit handlers
        // and the buffered output copied from the parent. Code 77 asks the parent to skip the
        // test.
        auto report = [&](const std::string &msg, int code) {
            (void)!write(pipefd[1], msg.data(), msg.size());
            _exit(code);
        };
        // A new network namespace needs a privilege that the test may not have.
        if (unshare(CLONE_NEWNET) != 0) report(std::string("unshare -n refused: ") + strerror(errno), 77);
        ko_engine *e = ko_init_engine(true, 0, nullptr);
        if (!e) report("no engine", 1);
        // First reading: nothing but a loopback that is still down.
        std::string out = run(e->L, "return tostring(ko.host_addr())");
        // Unused places in a row are null, which ends the argument list. The longest row fills all
        // ten places, its null included, so a longer command needs a larger bound.
        const char *const steps[][10] = {
            {"ip", "link", "set", "lo", "up", nullptr},
            {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1", nullptr},
            {"ip", "addr", "add", "10.9.9.9/24", "dev", "eth0", nullptr},
            {"ip", "link", "set", "eth0", "up", nullptr},
            {"ip", "link", "set", "eth1", "up", nullptr},
        };
        for (auto &s : steps)
            if (!ko_execute_shell_cmd(s)) report("ip failed", 1);
        // Second reading: the loopback and eth0 are up and eth0 has an address, yet neither name
        // starts with "en".
        out += " " + run(e->L, "return tostring(ko.host_addr())");
        const char *const en_steps[][10] = {
            {"ip", "link", "add", "en0", "type", "veth", "peer", "name", "en1", nullptr},
            {"ip", "addr", "add", "10.11.12.13/24", "dev", "en0", nullptr},
            {"ip", "link", "set", "en0", "up", nullptr},
        };
        for (auto &s : en_steps)
            if (!ko_execute_shell_cmd(s)) report("ip failed", 1);
        // en0 is up but not running until its peer is up too.
        out += " " + run(e->L, "return tostring(ko.host_addr())");
        const char *const up[] = {"ip", "link", "set", "en1", "up", nullptr};
        if (!ko_execute_shell_cmd(up)) report("ip failed", 1);
        // The link takes a moment to come up, so this polls for up to 50 times 20 ms, about a
        // second. If that runs out, the reading below is "nil" and the final comparison fails.
        for (int i = 0; i < 50 && run(e->L, "return tostring(ko.host_addr())") == "nil"; i++) usleep(20000);
        out += " " + run(e->L, "return tostring(ko.host_addr())");
        ko_destroy_engine(e);
        report(out, 0);
    }
    // The parent's own write end must be closed, or the read loop would never see the end of the
    // pipe after the child exits.
    close(pipefd[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) msg.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = wait_status(pid);
    if (status == 77) GTEST_SKIP() << msg;
    ASSERT_EQ(status, 0) << msg;
    // The four readings in order: fresh namespace, eth0 up, en0 with its peer down, en0 running.
    // The address comes without the /24.
    EXPECT_EQ(msg, "nil nil nil 10.11.12.13");
}
